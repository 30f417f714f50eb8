// The settings window on the real page by keyboard alone, against the real
// mail API service signed in to two Dovecot mailboxes: from the message list
// to the sidebar's Settings button, the second inbox made the default, Reduce
// Motion switched on and heard, Escape back to the button, and after a reload
// the second inbox opens first.
import { appendFileSync } from 'node:fs'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { expectAnnounced, expectNoSilencedAnnouncements } from '../../support/announcements'
import { realMailMissing, useRealMailPage } from '../../support/realMailPage'

const A = 'a@example.test'
const B = 'b@example.test'

/** The focused element's name as a screen reader reads it: labelled-by texts, else its label, else its text. */
const focusedName = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null
    if (!el) return ''
    const by = el.getAttribute('aria-labelledby')
    if (by) return by.split(/\s+/).map((id) => document.getElementById(id)?.textContent?.trim() ?? '').join(' ')
    const label = el.id ? document.querySelector(`label[for="${CSS.escape(el.id)}"]`) : null
    return el.getAttribute('aria-label') ?? label?.textContent?.trim() ?? el.textContent?.trim() ?? ''
  })

/** Presses Tab (or Shift+Tab) until the focused element has `name` (or that id); at most 80 presses. */
async function tabTo(page: Page, name: string, shift = false): Promise<void> {
  for (let i = 0; i < 80; i++) {
    await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab')
    if ((await focusedName(page)) === name || (await page.evaluate(() => document.activeElement?.id)) === name) return
  }
  expect.fail(`Tab never reached "${name}"`)
}

const listShown = (page: Page) =>
  page.waitForFunction(
    () =>
      !document.querySelector('.app-loading-dialog') &&
      document.querySelector('#message-list-region [role="row"]') !== null &&
      !document.querySelector('#message-list-region[aria-busy="true"]'),
  )

describe.skipIf(realMailMissing)(realMailMissing ? `SKIPPED, ${realMailMissing}` : 'the settings window on two Dovecot mailboxes', () => {
  const walk = useRealMailPage({ users: [A, B], seed: { inbox: 3 } })

  it('makes the second inbox the default and turns on reduced motion, by keyboard, each step heard', async () => {
    const page = await walk.open('/')
    await listShown(page)
    expect(await page.locator('.sidebar-mailbox-label').textContent()).toContain(A)

    // From the list back to the sidebar's Settings button.
    await page.locator('#message-list-region [role="row"]').first().focus()
    await tabTo(page, 'Open general settings', true)
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.activeElement?.id === 'account-tab')
    await expectAnnounced(page, 'Settings opened.')

    await page.keyboard.press('ArrowDown')
    await tabTo(page, 'Default Mailbox')
    await page.keyboard.press('ArrowDown')
    await expectAnnounced(page, `Default mailbox set to ${B}.`)

    await tabTo(page, 'account-tab', true)
    await page.keyboard.press('ArrowRight')
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('accessibility-tab')
    await page.keyboard.press('ArrowDown')
    await tabTo(page, 'Reduce Motion')
    await page.keyboard.press('Space')
    await expectAnnounced(page, 'Reduce motion enabled.')

    await page.keyboard.press('Escape')
    await page.waitForFunction(() => document.querySelector('.settings-window') === null)
    expect(await focusedName(page)).toBe('Open general settings')
    await expectNoSilencedAnnouncements(page)

    await page.reload()
    await listShown(page)
    await expect.poll(() => page.locator('.sidebar-mailbox-label').textContent()).toContain(B)
    expect(await page.evaluate(() => JSON.parse(localStorage.getItem('accessibility-settings')!).reduceMotion)).toBe(true)
    if (process.env.CHECK_REPORT) appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ settingsRealWalk: true })}\n`)
  })
})
