// The inbox by keyboard against the real mail API service signed in to two
// Dovecot mailboxes of 60 messages: the opened inbox is announced, paging,
// a search for a seeded subject, and the switch to the second mailbox.
import { appendFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { announcements, expectAnnounced, expectNoSilencedAnnouncements } from '../../support/announcements'
import { realMailMissing, useRealMailPage } from '../../support/realMailPage'
import { HARNESS, inboxReady, tabUntil } from './inboxPages'

const A = 'a@example.test'
const B = 'b@example.test'

describe.skipIf(realMailMissing)(realMailMissing ? `SKIPPED, ${realMailMissing}` : 'the inbox on two Dovecot mailboxes', () => {
  const walk = useRealMailPage({ users: [A, B], seed: { inbox: 60 } })

  it('opens, pages, searches and switches mailboxes, each step spoken', async () => {
    const page = await walk.open(HARNESS)
    await inboxReady(page)
    await expectAnnounced(page, '25 messages shown in Inbox.')

    await tabUntil(page, (el) => el.role === 'row')
    await page.keyboard.press('End')
    await page.keyboard.press('ArrowDown')
    await expectAnnounced(page, 'Moved to page 2.')
    await expect.poll(() => page.locator('.inbox-pagination').textContent()).toContain('Page 2 of 3')

    await tabUntil(page, (el) => el.id === 'email-search', true)
    await page.keyboard.type('Seeded message 42')
    await expectAnnounced(page, 'Showing results for Seeded message 42 in Inbox. 1 matching message. 1 shown on this page.')
    await tabUntil(page, (el) => el.role === 'row')
    await page.keyboard.press('Home')
    const found = await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? '')
    expect(found).toContain('subject: Seeded message 42')
    await expectAnnounced(page, found)

    const heard = (await announcements(page)).length
    await tabUntil(page, (el) => el.label === `${B}. Other account.`)
    await page.keyboard.press('Enter')
    await expect
      .poll(async () => (await announcements(page)).slice(heard).map((a) => a.text), { timeout: 15_000 })
      .toContain('25 messages shown in Inbox.')
    expect(await page.locator('.sidebar-mailbox-label').textContent()).toContain(B)
    // The pressed entry kept focus through the switch.
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe(`${B}. Other account.`)
    await expectNoSilencedAnnouncements(page)
    if (process.env.CHECK_REPORT) appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ inboxRealWalk: true })}\n`)
  })
})
