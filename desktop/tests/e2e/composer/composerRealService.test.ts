// The composer by keyboard against the real mail API service on Dovecot, as
// b@ whose Sent folder holds mail to c@: a new message to a@ with c@ taken
// from the suggestions goes out through the SMTP sink, a saved draft is
// listed when the Drafts folder is opened from the service, and a reply from
// the message detail reaches its sender and c@.
import { appendFileSync, existsSync, readdirSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { applyLook, looksFor } from '../../support/a11y'
import { expectAnnounced, expectNoSilencedAnnouncements } from '../../support/announcements'
import { FAKE_MEDIA_ARGS } from '../../support/browser'
import { realMailMissing, useRealMailPage } from '../../support/realMailPage'
import { focusedId, HARNESS, inboxReady, tabUntil } from '../inbox/inboxPages'
import { checkEveryState, STATES } from './composerStates'

const A = 'a@example.test'
const B = 'b@example.test'
const C = 'c@example.test'

interface SinkRecord {
  mail_from: string
  rcpt_tos: string[]
  auth_user?: string
}

describe.skipIf(realMailMissing)(realMailMissing ? `SKIPPED, ${realMailMissing}` : 'the composer on Dovecot and the SMTP sink', () => {
  // b@ first: its mailbox is the one open, and it sends.
  const walk = useRealMailPage({ users: [B, A], seed: { inbox: 5 }, sent: { [B]: 2 }, launch: { args: FAKE_MEDIA_ARGS } })
  let page: Page

  function newestSent(): { record: SinkRecord; eml: string } | null {
    const out = walk.fixtures().smtp_out
    const names = existsSync(out) ? readdirSync(out).filter((n) => /^\d{4}\.json$/.test(n)).sort() : []
    const newest = names.at(-1)
    if (!newest) return null
    const base = join(out, newest.slice(0, 4))
    return { record: JSON.parse(readFileSync(`${base}.json`, 'utf8')), eml: readFileSync(`${base}.eml`, 'utf8') }
  }

  async function openFolderByKey(page: Page, key: string, title: string): Promise<void> {
    await page.keyboard.press(`Control+${key}`)
    await expect.poll(() => page.locator('#current-folder-title').textContent(), { timeout: 15_000 }).toContain(title)
    await page.waitForFunction(() => !document.querySelector('#message-list-region[aria-busy="true"]'))
  }

  async function newMessage(page: Page): Promise<void> {
    await page.locator('#message-list-region').focus()
    await page.keyboard.press('Control+n')
    await expect.poll(() => focusedId(page)).toBe('compose-to')
    await expectAnnounced(page, 'Composer opened.')
  }

  /** From the To field: opens CC by keyboard and takes c@ from its suggestions. */
  async function addSuggestedCc(page: Page): Promise<void> {
    await tabUntil(page, (el) => el.text === '+ CC')
    await page.keyboard.press('Enter')
    await expect.poll(() => focusedId(page)).toBe('compose-cc')
    await page.keyboard.type('c')
    await page.getByRole('listbox', { name: 'CC recipients suggestions' }).waitFor()
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await expectAnnounced(page, `Inserted ${C}`)
  }

  it('sends to a@ with c@ suggested in CC, and saves a draft that the Drafts folder then lists', async () => {
    page = await walk.open(HARNESS)
    await inboxReady(page)
    // The suggestions come from the Sent pages the page has seen.
    await openFolderByKey(page, '2', 'Sent')
    await page.locator('[role="row"]').first().waitFor()

    const subject = `Plans for Friday ${Date.now()}`
    await newMessage(page)
    await page.keyboard.type(A)
    await addSuggestedCc(page)
    expect(await page.locator('#compose-cc').inputValue()).toBe(C)
    await tabUntil(page, (el) => el.id === 'compose-subject')
    await page.keyboard.type(subject)
    await page.keyboard.press('Control+Enter')
    await expectAnnounced(page, 'Email sent successfully')
    await page.locator('.email-composer').waitFor({ state: 'detached' })
    const sent = newestSent()
    expect(sent?.record).toMatchObject({ auth_user: B })
    expect([...(sent?.record.rcpt_tos ?? [])].sort()).toEqual([A, C])
    expect(sent?.eml).toContain(`Subject: ${subject}`)

    const draft = `Draft for a ${Date.now()}`
    await newMessage(page)
    await page.keyboard.type(A)
    await tabUntil(page, (el) => el.id === 'compose-subject')
    await page.keyboard.type(draft)
    await page.keyboard.press('Control+s')
    await expectAnnounced(page, 'Draft saved')
    await page.keyboard.press('Escape')
    await expect.poll(() => page.locator('.accessible-dialog h2').textContent()).toBe('Discard unsaved draft?')
    await tabUntil(page, (el) => el.text === 'Discard draft')
    await page.keyboard.press('Enter')
    await page.locator('.email-composer').waitFor({ state: 'detached' })
    // The folders were preloaded at sign-in: Control+R asks the service again.
    await openFolderByKey(page, '3', 'Draft')
    await page.keyboard.press('Control+r')
    await expect
      .poll(async () => (await page.locator('[role="row"]').evaluateAll((rows) => rows.map((r) => r.getAttribute('aria-label') ?? ''))).join('\n'), {
        timeout: 15_000,
      })
      .toContain(draft)
    await expectNoSilencedAnnouncements(page)
    if (process.env.CHECK_REPORT) appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ composerSent: true, composerDraft: true })}\n`)
  })

  it('replies to a seeded message from its detail with c@ in CC, by keyboard', async () => {
    await openFolderByKey(page, '1', 'Inbox')
    await tabUntil(page, (el) => el.id === 'email-search', true)
    await page.keyboard.type('Seeded message 3')
    await expectAnnounced(page, 'Showing results for Seeded message 3 in Inbox. 1 matching message. 1 shown on this page.')
    await tabUntil(page, (el) => el.role === 'row')
    await page.keyboard.press('Home')
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.activeElement?.id === 'message-detail-heading')
    const original = await page.evaluate(() => {
      const message = window.__inbox.stores.messageActions.currentMessage!
      return { subject: message.subject, from: message.from }
    })
    const sender = original.from.match(/<([^>]+)>/)?.[1] ?? original.from

    await tabUntil(page, (el) => el.label === 'Reply to this email')
    await page.keyboard.press('Enter')
    await expect.poll(() => focusedId(page)).toBe('compose-to')
    expect(await page.locator('#compose-to').inputValue()).toBe(sender)
    expect(await page.locator('#compose-subject').inputValue()).toBe(`Re: ${original.subject}`)
    await addSuggestedCc(page)
    const before = newestSent()?.eml
    await page.keyboard.press('Control+Enter')
    await expectAnnounced(page, 'Email sent successfully')
    await page.locator('.email-composer').waitFor({ state: 'detached' })
    const sent = newestSent()
    expect(sent?.eml).not.toBe(before)
    expect(sent?.record).toMatchObject({ auth_user: B })
    expect([...(sent?.record.rcpt_tos ?? [])].sort()).toEqual([sender, C].sort())
    expect(sent?.eml).toContain(`Subject: Re: ${original.subject}`)
    // Replying closed the detail (the composer takes its place): focus is back in the mailbox, not on the body.
    expect(await focusedId(page)).toBe('main-content')
    await expectNoSilencedAnnouncements(page)
    if (process.env.CHECK_REPORT) appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ composerReply: true })}\n`)
  })

  // The check's accessibility pass runs here, on the page already signed in,
  // rather than on a second page over the stand-in; make test has the looks file.
  it.runIf(process.env.CHECK === '1')('every composer state passes axe on the real service', async () => {
    const [look] = looksFor({ firstState: false })
    await applyLook(page, look!)
    await inboxReady(page)
    const checked = await checkEveryState(page, look!.name, true)
    expect(checked).toBe(STATES.length)
    if (process.env.CHECK_REPORT) {
      appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ composerLooks: { states: checked, serious: 0 } })}\n`)
    }
  })
})
