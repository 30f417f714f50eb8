// The message detail and the All Files list in chromium over the stand-in:
// links go to the shell's opener, "double" doubles the mail text, a preview
// is fetched once and a failed fetch can be retried, and the All Files keys.
import { describe, expect, it } from 'vitest'
import { applyLook } from '../../support/a11y'
import { expectAnnounced } from '../../support/announcements'
import { makeMessage } from '../../support/mailApiStandIn'
import { focusedId, inboxReady, useInboxPages } from '../inbox/inboxPages'
import { NEWS, PREVIEW, frameLoaded, openMessage, seedDetailMail } from './detailMail'

const openInbox = useInboxPages()

describe('opening, links and Back in the desktop application', () => {
  it('focuses and speaks the subject, hands a web link to the shell and returns focus to the row', async () => {
    const opened: string[] = []
    const { page } = await openInbox.desktop({
      prepare: seedDetailMail,
      commands: {
        open_external_url: (args) => {
          opened.push(String(args.url))
          return null
        },
      },
    })
    const row = page.locator(`#message-row-${NEWS.id}`)
    await row.focus()
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.activeElement?.id === 'message-detail-heading')
    await expectAnnounced(page, 'Reading message from Ada Example. Weekly news.')
    await expect.poll(() => page.getByRole('button', { name: 'Reply to all recipients' }).count()).toBe(1)

    await frameLoaded(page)
    await page.frameLocator('.mail-frame').locator('#more').click()
    await expect.poll(() => opened).toEqual(['https://example.test/news'])

    await page.getByRole('button', { name: 'Back to message list' }).click()
    await expectAnnounced(page, 'Returned to message list.')
    await expect.poll(() => focusedId(page)).toBe(`message-row-${NEWS.id}`)
  })
})

describe('reading settings in the frame', () => {
  it('"double" shows the mail text at twice its size', async () => {
    const { page } = await openInbox({ prepare: seedDetailMail })
    // The text's height on screen: its height in the frame times the scale at which the page draws the frame.
    const shownHeight = async () => {
      await openMessage(page, NEWS)
      await frameLoaded(page)
      return page.evaluate(() => {
        const frame = document.querySelector<HTMLIFrameElement>('.mail-frame')!
        const drawn = frame.getBoundingClientRect().width / frame.contentWindow!.innerWidth
        return frame.contentDocument!.getElementById('lead')!.getBoundingClientRect().height * drawn
      })
    }
    await applyLook(page, { name: 'light 100%', palette: 'light', fontSize: 'normal', solvista: false })
    await inboxReady(page)
    const normal = await shownHeight()
    await applyLook(page, { name: 'light 200%', palette: 'light', fontSize: 'double', solvista: false })
    await inboxReady(page)
    expect((await shownHeight()) / normal).toBeCloseTo(2, 1)
    // The mail's CSS on the root gives way to the reader's colours too.
    const rootColours = await page.evaluate(() => {
      const doc = document.querySelector<HTMLIFrameElement>('.mail-frame')!.contentDocument!
      const style = getComputedStyle(doc.documentElement)
      return [style.color, style.backgroundColor]
    })
    expect(rootColours).toEqual(['rgb(17, 17, 17)', 'rgb(255, 255, 255)'])
    // The frame is as tall as its content: the panel scrolls as one.
    const fits = await page.evaluate(() => {
      const frame = document.querySelector<HTMLIFrameElement>('.mail-frame')!
      return frame.contentDocument!.documentElement.scrollHeight <= frame.contentWindow!.innerHeight + 1
    })
    expect(fits).toBe(true)
  })
})

describe('loading the full message', () => {
  it('fetches a preview once, keeps it with the failure and Retry, and the retry brings the body', async () => {
    const route = `GET /api/sidecar/mailbox/messages/${PREVIEW.id}`
    const { page, standIn } = await openInbox({
      prepare: (s) => {
        seedDetailMail(s)
        s.script(route, { status: 500, body: { detail: 'The mailbox is busy.' } })
      },
    })
    const asked = () => standIn.requestsTo(`/api/sidecar/mailbox/messages/${PREVIEW.id}`).length
    await openMessage(page, PREVIEW)
    const placeholder = page.locator('.mail-placeholder')
    await placeholder.getByRole('button', { name: 'Retry loading message' }).waitFor()
    expect(await placeholder.textContent()).toContain('The first words of the message')
    expect(await placeholder.textContent()).toContain('The mailbox is busy.')
    // One fetch: the service is asked with the folder, then once more without it.
    expect(asked()).toBe(2)

    standIn.clearScripts()
    await placeholder.getByRole('button', { name: 'Retry loading message' }).click()
    await page.locator('.mail-html').waitFor()
    expect(asked()).toBe(3)
  })
})

describe('All Files', () => {
  it('pages with the arrow keys, opens a file\'s message, comes back to the same row and follows the search', async () => {
    const { page } = await openInbox({
      prepare: (standIn) => {
        const inbox = standIn.folders.get('inbox')!
        // 30 files over 15 messages: two pages of 25.
        inbox.splice(0, 15, ...inbox.slice(0, 15).map((m, i) => ({
          ...makeMessage('inbox', i, true),
          attachments: [0, 1].map((k) => ({ filename: `file-${i + 1}-${k + 1}.pdf`, mime_type: 'application/pdf', size: 1000 + i * 2 + k })),
        })) as never)
      },
    })
    await page.getByRole('button', { name: /^All files\./ }).click()
    const grid = page.locator('#all-files-attachment-listbox')
    await grid.waitFor()
    await page.locator('#all-files-sort-dir-btn').focus()
    await page.keyboard.press('Tab')
    expect(await page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('row')
    await page.keyboard.press('End')
    await page.keyboard.press('ArrowDown')
    await expectAnnounced(page, 'Attachments page 2 of 2.')
    expect(await grid.locator('[role="row"]').count()).toBe(5)
    const rowId = await focusedId(page)
    expect(rowId).toBe(await grid.locator('[role="row"]').first().getAttribute('id'))

    // The row says how to reach its buttons, and Enter on it goes to its e-mail as "Go to email" does.
    expect(await page.locator(`#${rowId}`).getAttribute('aria-keyshortcuts')).toBe('ArrowUp ArrowDown Home End Enter ArrowRight')
    expect(await page.locator('#all-files-list-help').textContent()).toMatch(/Press Enter.*Right Arrow.*Left Arrow/s)
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.activeElement?.id === 'message-detail-heading')
    await page.getByRole('button', { name: 'Back to message list' }).click()
    await expect.poll(() => focusedId(page)).toBe(rowId)

    await page.keyboard.press('ArrowRight')
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Go to email')
    await page.keyboard.press('Enter')
    await page.waitForFunction(() => document.activeElement?.id === 'message-detail-heading')
    await page.getByRole('button', { name: 'Back to message list' }).click()
    await expect.poll(() => focusedId(page)).toBe(rowId)
    await expect.poll(() => page.locator('.inbox-pagination').textContent()).toContain('Page 2 of 2')

    // The inbox's search narrows the files and is spoken as files; the list stays.
    await page.locator('#email-search').fill('Message 7 in')
    await expectAnnounced(page, '2 attachments in Inbox.')
    expect(await grid.locator('[role="row"]').count()).toBe(2)
    expect(await page.locator('#current-folder-title').textContent()).toBe(' All Files ')
  })
})
