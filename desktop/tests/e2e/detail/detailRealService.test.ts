// Reading a message by keyboard against the real mail API service on a
// Dovecot mailbox: open the report from the list, its subject is focused and
// spoken, the toolbar, the attachment list and its download (the saved bytes
// are the seeded PDF), then Back to the same row.
import { appendFileSync, readFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import { expectAnnounced, expectNoSilencedAnnouncements } from '../../support/announcements'
import { realMailMissing, useRealMailPage } from '../../support/realMailPage'
import { HARNESS, focusedId, inboxReady, tabUntil } from '../inbox/inboxPages'

const A = 'a@example.test'
// The PDF the fixture host attaches to each report.
const SEEDED_PDF =
  '%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n' +
  '3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 200 200]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n'

const focused = (page: import('playwright-core').Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null
    return { label: el?.getAttribute('aria-label') ?? '', text: el?.textContent?.trim() ?? '' }
  })

describe.skipIf(realMailMissing)(realMailMissing ? `SKIPPED, ${realMailMissing}` : 'reading a message on a Dovecot mailbox', () => {
  const walk = useRealMailPage({ users: [A], seed: { inbox: 5, attachments: 1 } })

  it('opens the report by keyboard, downloads its PDF and comes back to its row', async () => {
    const page = await walk.open(HARNESS)
    await inboxReady(page)

    await tabUntil(page, (el) => el.role === 'row')
    await page.keyboard.press('Home')
    // Down the list to the report, as a listener would.
    for (let i = 0; i < 8 && !(await focused(page)).label.includes('subject: Report 1 attached'); i++) await page.keyboard.press('ArrowDown')
    expect((await focused(page)).label).toContain('subject: Report 1 attached')
    const rowId = await focusedId(page)

    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.activeElement?.id === 'message-detail-heading')
    await expectAnnounced(page, 'Reading message from Reports. Report 1 attached.')

    // Opened in full, the message counts as read.
    await page.getByRole('button', { name: 'Mark as unread' }).waitFor()
    // The toolbar in order, one Tab each.
    const toolbar: string[] = []
    for (;;) {
      await page.keyboard.press('Tab')
      const { label } = await focused(page)
      toolbar.push(label)
      if (label === 'Back to message list') break
      expect(toolbar.length, toolbar.join(' | ')).toBeLessThan(12)
    }
    expect(toolbar.filter((l) => !/aloud/.test(l))).toEqual([
      'Star this message',
      'Mark as unread',
      'Reply to this email',
      'Forward this email',
      'Archive this message',
      'Mark this message as spam',
      'Delete this message',
      'Back to message list',
    ])

    await page.keyboard.press('Tab')
    expect((await focused(page)).text).toContain('1 attachment')
    await page.keyboard.press('Enter')
    await expect.poll(() => page.locator('.attachments-toggle').getAttribute('aria-expanded')).toBe('true')
    await page.keyboard.press('Tab')
    expect((await focused(page)).text).toBe('📥 Download')
    const download = page.waitForEvent('download')
    await page.keyboard.press('Enter')
    const saved = await download
    expect(saved.suggestedFilename()).toBe('report-1.pdf')
    expect(readFileSync((await saved.path())!, 'latin1')).toBe(SEEDED_PDF)
    await expectAnnounced(page, 'Downloaded report-1.pdf.')

    await tabUntil(page, (el) => el.label === 'Back to message list', true)
    await page.keyboard.press('Enter')
    await expectAnnounced(page, 'Returned to message list.')
    await expect.poll(() => focusedId(page)).toBe(rowId)
    await expectNoSilencedAnnouncements(page)
    if (process.env.CHECK_REPORT) appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ detailRealWalk: true })}\n`)
  })
})
