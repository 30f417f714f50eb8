// The inbox by keyboard alone against the mail API stand-in: the list's one
// tab stop, rows spoken as they are reached, paging at both ends, the delete
// question, the debounced search, the mailbox switch, row controls and
// Solvista; Control+5 with one inbox, by key and by the menu.
import { describe, expect, it } from 'vitest'
import { announcements, expectAnnounced, expectNoSilencedAnnouncements } from '../../support/announcements'
import { FOLDERS, makeMessage } from '../../support/mailApiStandIn'
import { ADA, focusedId, tabUntil, useInboxPages, type InboxPage } from './inboxPages'

const openInbox = useInboxPages()

const rowId = (n: number) => `message-row-inbox-${n}`
const rowLabelOf = (inbox: InboxPage, id: string) => inbox.page.locator(`#${id}`).getAttribute('aria-label')

/** From the start of the page: the skip link, then Tab into the list's one tab stop. */
async function enterList(inbox: InboxPage) {
  const { page } = inbox
  await tabUntil(page, (el) => el.text === 'Skip to message list')
  await page.keyboard.press('Enter')
  expect(await focusedId(page)).toBe('message-list-region')
  await tabUntil(page, (el) => el.role === 'row')
}

describe('the message list by keyboard', () => {
  it('moves through rows and pages, asks before deleting, searches after typing stops and switches mailboxes', async () => {
    const inbox = await openInbox({
      prepare: (standIn) => {
        const bob = [...standIn.sessions.values()].find((s) => s.user_email === 'bob@example.test')!
        const mail = Array.from({ length: 3 }, (_, i) => ({ ...makeMessage('inbox', i), id: `bob-${i + 1}`, subject: `Bob's note ${i + 1}` }))
        bob.folders = new Map(FOLDERS.map((folder) => [folder, folder === 'inbox' ? mail : []]))
      },
    })
    const { page, standIn } = inbox
    await expectAnnounced(page, '25 messages shown in Inbox.')
    await enterList(inbox)
    expect(await focusedId(page)).toBe(rowId(1))
    // One tab stop: every other row is out of the Tab order.
    expect(await page.locator('[role="row"][tabindex="0"]').count()).toBe(1)

    await page.keyboard.press('ArrowDown')
    expect(await focusedId(page)).toBe(rowId(2))
    await expectAnnounced(page, (await rowLabelOf(inbox, rowId(2)))!)

    await page.keyboard.press('End')
    expect(await focusedId(page)).toBe(rowId(25))
    await page.keyboard.press('ArrowDown')
    await expectAnnounced(page, 'Moved to page 2.')
    await expect.poll(() => focusedId(page)).toBe(rowId(26))
    expect(await page.locator('.inbox-pagination').textContent()).toContain('Page 2 of 3')

    await page.keyboard.press('ArrowUp')
    await expectAnnounced(page, 'Moved back to page 1.')
    await expect.poll(() => focusedId(page)).toBe(rowId(25))

    await page.keyboard.press('d')
    const dialog = page.locator('.accessible-dialog')
    await expect.poll(() => dialog.locator('h2').textContent()).toBe('Delete this message?')
    expect(await dialog.textContent()).toContain('The message from Sender 25 will be moved to trash.')
    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    expect(await focusedId(page)).toBe(rowId(25))
    expect(standIn.requests.filter((r) => r.method === 'DELETE')).toEqual([])

    // The search field narrows the list at once and searches once, after the last key.
    await tabUntil(page, (el) => el.id === 'email-search', true)
    // The page notes when each key's text arrived: a loaded machine may pause
    // between keys for longer than the search delay, and then an earlier
    // search is right.
    await page.evaluate(() => {
      const seen: Array<{ text: string; at: number }> = []
      ;(window as unknown as { typedAt: typeof seen }).typedAt = seen
      document.getElementById('email-search')!.addEventListener('input', (e) => {
        seen.push({ text: (e.target as HTMLInputElement).value, at: performance.now() })
      })
    })
    const typed = Date.now()
    await page.keyboard.type('Message 37')
    const lastKey = Date.now()
    await expect.poll(() => page.locator('[role="row"]').count()).toBeLessThan(25)
    const summary = 'Showing results for Message 37 in Inbox. 1 matching message. 1 shown on this page.'
    const heard = await expectAnnounced(page, summary)
    expect(heard.time - lastKey).toBeGreaterThanOrEqual(250)
    const keys = await page.evaluate(() => (window as unknown as { typedAt: Array<{ text: string; at: number }> }).typedAt)
    expect(keys.map((k) => k.text).at(-1)).toBe('Message 37')
    const searched = standIn.requests.filter((r) => r.query.query && r.at >= typed).map((r) => r.query.query)
    expect(searched.at(-1)).toBe('Message 37')
    expect(searched.filter((q) => q === 'Message 37')).toHaveLength(1)
    // A text typed on is never searched when the next key came within the delay.
    for (const [i, key] of keys.slice(0, -1).entries()) {
      const pause = keys[i + 1].at - key.at
      if (pause < 250) expect(searched, `searched "${key.text}" ${Math.round(pause)} ms before the next key`).not.toContain(key.text)
    }
    expect(await page.locator('.search-results-banner').textContent()).toContain('1 matching message')

    await page.keyboard.press('Tab')
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Clear email search')
    await page.keyboard.press('Enter')
    expect(await focusedId(page)).toBe('email-search')
    expect(await page.inputValue('#email-search')).toBe('')
    await expectAnnounced(page, '25 messages shown in Inbox.')
    await expect.poll(() => page.locator('[role="row"]').count()).toBe(25)

    // The Mailboxes section: Bob's inbox opens and is announced.
    const before = (await announcements(page)).length
    await tabUntil(page, (el) => el.label === 'bob@example.test. Other account.')
    await page.keyboard.press('Enter')
    await expect
      .poll(async () => (await announcements(page)).slice(before).map((a) => a.text))
      .toContain('3 messages shown in Inbox.')
    expect(await page.locator('.sidebar-mailbox-label').textContent()).toContain('bob@example.test')
    expect(await page.locator(`#${'message-row-bob-1'}`).getAttribute('aria-label')).toContain("subject: Bob's note 1")
    await expectNoSilencedAnnouncements(page)
    expect(inbox.consoleErrors).toEqual([])
  })
})

describe('the end of the list', () => {
  it('offers Back to top after the last row of the last page, and ArrowUp there returns to that row', async () => {
    const inbox = await openInbox()
    const { page } = inbox
    await enterList(inbox)
    for (const page2or3 of ['Moved to page 2.', 'Moved to page 3.']) {
      await page.keyboard.press('End')
      await page.keyboard.press('ArrowDown')
      await expectAnnounced(page, page2or3)
    }
    await page.keyboard.press('End')
    expect(await focusedId(page)).toBe(rowId(60))
    await page.keyboard.press('ArrowDown')
    await expectAnnounced(page, 'End of list. Back to top button.')
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Back to top')
    await page.keyboard.press('ArrowUp')
    expect(await focusedId(page)).toBe(rowId(60))
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await expectAnnounced(page, `Back to top. ${await rowLabelOf(inbox, rowId(51))}`)
    expect(await focusedId(page)).toBe(rowId(51))
  })
})

describe('controls inside a row', () => {
  it('are reached with ArrowRight, keep arrow keys to themselves and lead back with ArrowLeft', async () => {
    const inbox = await openInbox()
    const { page } = inbox
    await enterList(inbox)
    // Said to the user: on the row and in the list's help.
    expect(await page.locator(`#${rowId(1)}`).getAttribute('aria-keyshortcuts')).toBe('Enter Space ArrowRight Control+S D')
    expect(await page.locator('#message-list-help').textContent()).toMatch(/Right Arrow to reach the row's own controls.*Left Arrow to come back/)
    await page.keyboard.press('ArrowRight')
    const checkbox = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))
    expect(await checkbox()).toBe('Select message from Sender 1 with subject Message 1 in inbox')
    const heard = (await announcements(page)).length
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('ArrowUp')
    expect(await checkbox()).toBe('Select message from Sender 1 with subject Message 1 in inbox')
    const rowsSpoken = (await announcements(page)).slice(heard).filter((a) => /^(Unread|Read) message, /.test(a.text))
    expect(rowsSpoken).toEqual([])
    await page.keyboard.press('Space')
    await page.keyboard.press('ArrowRight')
    expect(await checkbox()).toBe('Remove star from message')
    await page.keyboard.press('ArrowLeft')
    await page.keyboard.press('ArrowLeft')
    expect(await focusedId(page)).toBe(rowId(1))
    expect(await page.locator('.bulk-bar').textContent()).toContain('1 message selected')

    // Shift+D is not the delete key: no question, and the next key still moves the rows.
    await page.keyboard.press('Shift+D')
    await page.keyboard.press('ArrowDown')
    await expect.poll(() => focusedId(page)).toBe(rowId(2))
    expect(await page.locator('.accessible-dialog').count()).toBe(0)
  })

  it('stars with Control+S and confirms only what the service did', async () => {
    const inbox = await openInbox()
    const { page, standIn } = inbox
    await enterList(inbox)
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Control+s')
    await expectAnnounced(page, 'Starred message from Sender 2.')
    expect(await page.locator(`#${rowId(2)}`).getAttribute('aria-label')).toContain('starred')

    standIn.script('POST /api/imap/messages/star', { status: 503, body: { detail: 'Mail server busy' } })
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Control+s')
    await expectAnnounced(page, 'Failed to star message: Mail server busy', 'assertive')
    const texts = (await announcements(page)).map((a) => a.text)
    expect(texts).not.toContain('Starred message from Sender 3.')
    expect(await focusedId(page)).toBe(rowId(3))
  })
})

describe('bulk actions', () => {
  it('count what the service did, keep the refused messages selected, and keep focus in the list', async () => {
    const inbox = await openInbox()
    const { page, standIn } = inbox
    for (const n of [2, 3, 4]) await page.locator(`#${rowId(n)} input[type="checkbox"]`).check()
    expect(await page.locator('.bulk-bar').textContent()).toContain('3 messages selected')
    standIn.script('POST /api/imap/messages/archive', { status: 500, body: { detail: 'Folder locked' }, times: 1 })
    await page.locator('.bulk-bar').getByRole('button', { name: 'Archive' }).click()
    await expectAnnounced(page, 'Archived 2 messages.')
    expect(await page.locator('.bulk-bar').textContent()).toContain('1 message selected')
    expect(await page.locator('[role="row"] input:checked').count()).toBe(1)
    expect(await page.locator('[role="row"]').count()).toBe(23)

    await page.locator('.bulk-bar').getByRole('button', { name: 'Clear' }).click()
    await expectAnnounced(page, 'Selection cleared.')
    expect(await page.locator('.bulk-bar').count()).toBe(0)
    expect(await page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('row')
  })

  it('in Spam offer no Spam button, and in Trash neither Spam nor Delete', async () => {
    const inbox = await openInbox()
    const { page } = inbox
    const buttons = () => page.locator('.bulk-bar button').allTextContents()
    for (const [folder, expected] of [
      ['Spam', ['Mark as Read', 'Mark as Unread', 'Archive', 'Delete', 'Clear']],
      ['Trash', ['Mark as Read', 'Mark as Unread', 'Archive', 'Clear']],
    ] as const) {
      // Named with their count once the folder counts are known.
      await page.getByRole('button', { name: new RegExp(`^${folder}(, \\d+)? messages$`) }).click()
      await expectAnnounced(page, `25 messages shown in ${folder}.`)
      await page.locator('[role="row"] input[type="checkbox"]').first().check()
      expect((await buttons()).map((t) => t.trim())).toEqual(expected)
    }
  })
})

describe('Solvista', () => {
  it('removes the checkboxes and the selection', async () => {
    const inbox = await openInbox()
    const { page } = inbox
    await page.locator(`#${rowId(1)} input[type="checkbox"]`).check()
    await page.locator('.solvista-toggle').click()
    await page.waitForFunction(() => document.documentElement.classList.contains('solvista-mode'))
    expect(await page.locator('[role="row"] input[type="checkbox"]').count()).toBe(0)
    expect(await page.locator('.bulk-bar').count()).toBe(0)
    await page.locator('.solvista-toggle').click()
    expect(await page.locator('[role="row"] input:checked').count()).toBe(0)
  })
})

describe('in the Linux desktop shell', () => {
  it('stars the row with focus on the menu save command, which takes Control+S before the page', async () => {
    const { page } = await openInbox.desktop()
    await page.locator(`#${rowId(2)}`).focus()
    const emitMenu = (action: string) =>
      page.evaluate((name) => {
        const shell = (globalThis as unknown as { __ostrafenFakeShell: { current: { emit(e: string, p: unknown): number } } }).__ostrafenFakeShell
        return shell.current.emit('ostrafen:menu-action', { action: name })
      }, action)
    await emitMenu('file.save-draft')
    await expectAnnounced(page, 'Starred message from Sender 2.')
    expect(await page.locator(`#${rowId(2)}`).getAttribute('aria-label')).toContain('starred')

    // Elsewhere than on a row, the command is the composer's, which is not open.
    await page.locator('#email-search').focus()
    await emitMenu('file.save-draft')
    await expectAnnounced(page, 'Open a new message first to use composer actions.')
  })
})

describe('Control+5 with one inbox', () => {
  const REFUSAL = 'Connect more than one inbox to use All Inboxes.'

  it('by key, in a browser, says why All Inboxes is refused, as the menu item does', async () => {
    const { page } = await openInbox({ users: [ADA] })
    await page.locator(`#${rowId(1)}`).focus()
    await page.keyboard.press('Control+5')
    await expectAnnounced(page, REFUSAL)
    // Shown on the status line too, not only spoken.
    await page.locator('#app').getByText(REFUSAL, { exact: true }).waitFor()
    expect(await focusedId(page)).toBe(rowId(1))
  })

  it('by the menu, in the Linux desktop shell, says the same', async () => {
    const { page } = await openInbox.desktop()
    await page.evaluate(() => {
      const shell = (globalThis as unknown as { __ostrafenFakeShell: { current: { emit(e: string, p: unknown): number } } }).__ostrafenFakeShell
      shell.current.emit('ostrafen:menu-action', { action: 'view.folder-all-inboxes' })
    })
    await expectAnnounced(page, REFUSAL)
  })
})

describe('closing each layer', () => {
  it('gives focus back to the control that opened it', async () => {
    const { page } = await openInbox()
    const row = rowId(3)
    const settingsButton = page.getByRole('button', { name: 'Open general settings' })
    const focusRow = () => page.locator(`#${row}`).focus()
    /** Waits (up to the page's hang limit) until `selector` holds focus. */
    const focusOn = (selector: string) => () => page.waitForFunction((s) => document.activeElement?.matches(s) === true, selector)
    // The layer; how the keyboard user opens it from where focus is; what shows it open; where focus must go back to.
    const ROWS: Array<[string, () => Promise<unknown>, () => Promise<unknown>, string]> = [
      ['the delete question', () => focusRow().then(() => page.keyboard.press('d')), focusOn('.accessible-dialog button'), `#${row}`],
      ['the shortcut help', () => focusRow().then(() => page.keyboard.press('F1')), focusOn('#accessible-dialog-search'), `#${row}`],
      ['the composer', () => focusRow().then(() => page.keyboard.press('Control+n')), focusOn('#compose-to'), `#${row}`],
      [
        'the add-inbox dialog',
        () => focusRow().then(() => page.evaluate(() => window.__inbox.stores.accounts.startAddInboxFlow())),
        focusOn('.add-inbox-overlay #login-region, .add-inbox-overlay #login-region *'),
        `#${row}`,
      ],
      [
        'the settings window',
        () => settingsButton.focus().then(() => page.keyboard.press('Enter')),
        focusOn('.settings-dialog *'),
        '[aria-label="Open general settings"]',
      ],
    ]
    for (const [, openIt, opened, back] of ROWS) {
      await openIt()
      await opened()
      await page.keyboard.press('Escape')
      await focusOn(back)()
    }
    await expectNoSilencedAnnouncements(page)
  })
})
