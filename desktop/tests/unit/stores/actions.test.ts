import { describe, expect, it, vi } from 'vitest'
import { makeMessage, type Session } from '../../support/mailApiStandIn'
import { finish, holdProductAccount, startWithAccounts } from './accountKit'
import { installStoreHooks, settle, signIn, standIn, type Stores } from './storeKit'

vi.mock('../../../src/a11y/useAccessibility', async (original) => ({
  ...(await original<typeof import('../../../src/a11y/useAccessibility')>()),
  announceToScreenReader: vi.fn(),
  playSuccessSound: vi.fn(),
  playErrorSound: vi.fn(),
}))

installStoreHooks()

const NOT_CONFIRMED = 'The mail service did not confirm the change.'
const a11y = () => import('../../../src/a11y/useAccessibility')

/** A signed-in IMAP inbox ("other") with a product account, its folders preloaded. */
async function signedIn(): Promise<Stores> {
  const stores = await startWithAccounts()
  await holdProductAccount(stores)
  await signIn(stores, 'ada@example.test')
  await settle()
  return stores
}

async function enter(stores: Stores, session: Session) {
  await stores.accounts.handleLoginSuccess(session.token, session.user_email, session.provider, session.session_id, null)
  await settle()
}

const lastBody = (path: string) => JSON.parse(standIn.requestsTo(path).at(-1)!.body)

describe('opening a message', () => {
  it.each([
    ['the service fails', { status: 500, body: { detail: 'Server busy' } }, 'Server busy'],
    ['the service answers success false', { body: { success: false } }, NOT_CONFIRMED],
  ])('shows it read at once and unread again when %s', async (_case, refusal, reason) => {
    const stores = await signedIn()
    const before = stores.mailbox.unreadCount
    standIn.script('POST /api/imap/messages/mark-read', { ...refusal, delayMs: 100 })
    const opened = await finish(stores.messageActions.selectMessage('inbox-1'))
    expect(opened).toMatchObject({ id: 'inbox-1', is_unread: true, is_preview: false })
    expect(stores.mailbox.unreadCount).toBe(before - 1)
    expect(stores.messageActions.selectedMessagePreview).toMatchObject({ id: 'inbox-1', is_unread: false })
    await finish(new Promise((resolve) => setTimeout(resolve, 200)))
    expect(stores.mailbox.unreadCount).toBe(before)
    expect(stores.messageActions.selectedMessagePreview).toMatchObject({ id: 'inbox-1', is_unread: true })
    expect(stores.messageActions.selectedMessagePreview!.labels).toContain('UNREAD')
    expect(stores.status).toMatchObject({ statusMessage: `Failed to mark as read: ${reason}`, statusTone: 'error', error: `Failed to mark as read: ${reason}` })
  })

  it('keeps the read mark when the service agrees', async () => {
    const stores = await signedIn()
    const before = stores.mailbox.unreadCount
    await finish(stores.messageActions.selectMessage('inbox-1'))
    await settle()
    expect(stores.mailbox.unreadCount).toBe(before - 1)
    expect(standIn.folders.get('inbox')!.find((m) => m.id === 'inbox-1')!.is_unread).toBe(false)
    expect(stores.messageActions.currentMessage).toMatchObject({ id: 'inbox-1', is_unread: false })
    expect(stores.status.statusTone).not.toBe('error')
  })

  it('in All Inboxes, marks another inbox\'s message through that inbox\'s session and changes only its flag', async () => {
    const stores = await startWithAccounts()
    await holdProductAccount(stores)
    const inbox = (prefix: string) => Array.from({ length: 4 }, (_, i) => ({ ...makeMessage('inbox', i), id: `${prefix}-${i + 1}` }))
    const a = standIn.addSession('a@example.test', 'other', { folders: { inbox: inbox('a') } })
    const b = standIn.addSession('b@example.test', 'other', { folders: { inbox: inbox('b') } })
    await enter(stores, a)
    await enter(stores, b)
    await finish(stores.allInboxes.openAllInboxes())
    const shown = stores.mailbox.messages.map((m) => `${m.mailbox_account_id}/${m.id}`)
    expect(stores.accounts.activeAccountId).toBe('other:b@example.test')
    const target = stores.mailbox.messages.find((m) => m.id === 'a-1')!
    expect(target.is_unread).toBe(true)

    expect(await finish(stores.messageActions.markAsRead('a-1', { mailboxAccountId: 'other:a@example.test' }))).toBe(true)
    const request = standIn.requestsTo('/api/imap/messages/mark-read').at(-1)!
    expect(standIn.sessions.get(request.headers.authorization.slice(7))!.user_email).toBe('a@example.test')
    expect(JSON.parse(request.body).message_id).toBe('a-1')
    expect(stores.mailbox.messages.map((m) => `${m.mailbox_account_id}/${m.id}`)).toEqual(shown)
    expect(stores.mailbox.messages.find((m) => m.id === 'a-1')!.is_unread).toBe(false)
    expect(stores.mailbox.messages.find((m) => m.id === 'b-1')!.is_unread).toBe(true)
  })
})

describe('flag and move actions', () => {
  it.each([
    ['agrees', null, true, 'Message archived', 'playSuccessSound'],
    ['fails', { status: 500, body: { detail: 'Server busy' } }, false, 'Failed to archive message: Server busy', 'playErrorSound'],
    ['answers success false', { body: { success: false } }, false, `Failed to archive message: ${NOT_CONFIRMED}`, 'playErrorSound'],
  ] as const)('an archive the service %s returns its outcome, keeps the row only when refused, and says and sounds it once', async (_case, script, outcome, status, cue) => {
    const stores = await signedIn()
    if (script) standIn.script('POST /api/imap/messages/archive', script)
    const { announceToScreenReader, playErrorSound, playSuccessSound } = await a11y()
    vi.clearAllMocks()
    expect(await finish(stores.messageActions.archiveMessage('inbox-2'))).toBe(outcome)
    expect(stores.mailbox.messages.some((m) => m.id === 'inbox-2')).toBe(!outcome)
    expect(stores.status.statusMessage).toBe(status)
    expect(vi.mocked(announceToScreenReader).mock.calls.filter(([text]) => text === status)).toHaveLength(1)
    const cues = { playSuccessSound: vi.mocked(playSuccessSound).mock.calls.length, playErrorSound: vi.mocked(playErrorSound).mock.calls.length }
    expect(cues).toEqual({ playSuccessSound: 0, playErrorSound: 0, [cue]: 1 })
  })

  it.each([
    // inbox-1 is unread and starred in the inbox.
    ['archiveMessage', { inbox: -1, unread: 0, starred: 0, spam: 0 }],
    ['markAsSpam', { inbox: -1, unread: -1, starred: 0, spam: 1 }],
    ['deleteMessage', { inbox: -1, unread: -1, starred: -1, spam: 0 }],
  ] as const)('%s changes the counts of the folders the message was in', async (action, change) => {
    const stores = await signedIn()
    const before = { ...stores.mailbox.folderCounts }
    expect(await finish(stores.messageActions[action]('inbox-1'))).toBe(true)
    for (const [folder, delta] of Object.entries(change)) expect(stores.mailbox.folderCounts[folder], folder).toBe(Math.max(0, before[folder] + delta))
  })

  it.each([
    ['starred', 'starred-2', null],
    ['inbox', 'inbox-8', 'inbox-8'],
  ])('unstarring the open message in %s leaves it open only outside the starred folder', async (folder, id, open) => {
    const stores = await signedIn()
    await finish(stores.mailbox.openFolder(folder))
    await finish(stores.messageActions.selectMessage(id))
    expect(stores.messageActions.currentMessage).toMatchObject({ id, is_starred: true })
    expect(await finish(stores.messageActions.toggleStarred(id))).toBe(true)
    expect(stores.messageActions.selectedMessageId).toBe(open)
    expect(stores.messageActions.showMessageDetail).toBe(open !== null)
    expect(lastBody('/api/imap/messages/unstar')).toEqual({ message_id: id, folder })
  })
})

describe('compose', () => {
  const message = {
    ...makeMessage('inbox', 1, true),
    from: 'Ada Lovelace <ada@example.test>',
    cc: 'cy@example.test',
    body_text: 'if a < b && c > "d"\nthen go',
  }

  it.each([
    ['re: x', 'Re: re: x', 'Fwd: re: x'],
    ['Re: x', 'Re: x', 'Fwd: Re: x'],
    ['Fwd: x', 'Re: Fwd: x', 'Fwd: x'],
    ['fwd: x', 'Re: fwd: x', 'Fwd: fwd: x'],
  ])('"%s" is replied to as "%s" and forwarded as "%s"', async (subject, reply, forward) => {
    const stores = await signedIn()
    stores.compose.startReply({ ...message, subject })
    expect(stores.compose.currentDraft.subject).toBe(reply)
    stores.compose.startForward({ ...message, subject })
    expect(stores.compose.currentDraft.subject).toBe(forward)
  })

  it('quotes the original in plain text, with Cc on reply all', async () => {
    const stores = await signedIn()
    stores.compose.startReply({ ...message, subject: 'Plans' }, true)
    expect(stores.compose.currentDraft).toMatchObject({ to: 'ada@example.test', cc: 'cy@example.test', isHtml: false, fromAccountId: 'other:ada@example.test' })
    expect(stores.compose.currentDraft.body).toBe(
      `\n\n--- Original Message ---\nFrom: Ada Lovelace <ada@example.test>\nDate: ${stores.messageActions.formatDate(message.date)}\nSubject: Plans\n\nif a < b && c > "d"\nthen go`,
    )
    expect(stores.compose).toMatchObject({ isComposing: true })
    expect(stores.messageActions).toMatchObject({ showMessageDetail: false })
  })

  // A date as digits is a time since 1970, never quoted as the digits themselves.
  it.each([
    ['milliseconds as digits', String(Date.UTC(2026, 2, 4, 12))],
    ['seconds as digits', String(Date.UTC(2026, 2, 4, 12) / 1000)],
    ['a header date', 'Wed, 04 Mar 2026 12:00:00 +0000'],
  ])('a reply to a message dated with %s quotes a readable date', async (_name, date) => {
    const stores = await signedIn()
    stores.compose.startReply({ ...message, subject: 'Plans', date, timestamp: date })
    const sent = new Date(Date.UTC(2026, 2, 4, 12))
    expect(stores.compose.currentDraft.body.split('\n')).toContain(`Date: ${sent.toLocaleDateString()} ${sent.toLocaleTimeString()}`)
  })

  it('in formatting mode writes the quoted text as text', async () => {
    localStorage.setItem('accessibility-settings', JSON.stringify({ defaultComposeMode: 'formatting' }))
    const stores = await signedIn()
    stores.compose.startForward({ ...message, subject: 'Plans' })
    const body = stores.compose.currentDraft.body
    expect(stores.compose.currentDraft.isHtml).toBe(true)
    expect(body).toContain('From: Ada Lovelace &lt;ada@example.test&gt;<br>')
    expect(body).toContain('if a &lt; b &amp;&amp; c &gt; &quot;d&quot;<br>then go')
    expect(body).not.toMatch(/<(?!br>)/)
  })

  it('in formatting mode keeps markup in a given body as text, escaped once', async () => {
    localStorage.setItem('accessibility-settings', JSON.stringify({ defaultComposeMode: 'formatting' }))
    const stores = await signedIn()
    stores.compose.startComposing('', '', 'a <img src=x onerror="go()"> & b\nnext')
    expect(stores.compose.currentDraft.body).toBe('a &lt;img src=x onerror=&quot;go()&quot;&gt; &amp; b<br>next')
    stores.compose.startReply({ ...message, subject: 'Plans' })
    expect(stores.compose.currentDraft.body).toContain('if a &lt; b &amp;&amp; c')
  })
})

describe('sending and saving drafts', () => {
  it.each([
    ['', 'Hello', 'Recipient email is required'],
    ['bo@example.test', '  ', 'Subject is required'],
  ])('refuses to send to "%s" with subject "%s" before any request', async (to, subject, reason) => {
    const stores = await signedIn()
    stores.compose.startComposing(to, subject, 'Body')
    expect(await stores.compose.sendEmail()).toBe(false)
    expect(standIn.requestsTo('/api/imap/send')).toHaveLength(0)
    expect(stores.status).toMatchObject({ statusMessage: `Failed to send email: ${reason}`, statusTone: 'error' })
    expect(stores.compose).toMatchObject({ isComposing: true })
  })

  it('sends through the chosen inbox, closes the composer and keeps the recipients as suggestions', async () => {
    const stores = await signedIn()
    stores.compose.startComposing('Bo Builder <bo@example.test>', 'Hello', 'Hi Bo')
    stores.compose.updateDraft('cc', 'cy@example.test')
    const file = { filename: 'notes.txt', mime_type: 'text/plain', data: 'aGk=' }
    expect(await finish(stores.compose.sendEmail([file]))).toBe(true)
    expect(standIn.outbox.at(-1)).toEqual({
      kind: 'send',
      request: { to: 'Bo Builder <bo@example.test>', subject: 'Hello', body: 'Hi Bo', cc: 'cy@example.test', is_html: false, attachments: [file] },
    })
    expect(stores.compose).toMatchObject({ isComposing: false })
    expect(stores.status).toMatchObject({ statusMessage: 'Email sent successfully', statusTone: 'success' })
    expect(stores.compose.currentDraft).toMatchObject({ to: '', subject: '', body: '' })
    expect(stores.contacts.searchSentContactsForCompose('bo')).toEqual([{ email: 'bo@example.test', displayName: 'Bo Builder' }])
  })

  it('a send the service answers with success false keeps the composer open', async () => {
    const stores = await signedIn()
    standIn.script('POST /api/imap/send', { body: { success: false } })
    stores.compose.startComposing('bo@example.test', 'Hello', 'Hi')
    expect(await finish(stores.compose.sendEmail())).toBe(false)
    expect(stores.compose).toMatchObject({ isComposing: true })
    expect(stores.status).toMatchObject({ statusMessage: `Failed to send email: ${NOT_CONFIRMED}` })
    expect(stores.contacts.searchSentContactsForCompose('bo')).toEqual([])
  })

  it('saves a draft without subject as "(No subject)" and keeps the composer open', async () => {
    const stores = await signedIn()
    stores.compose.startComposing('', '', 'Half a thought')
    expect(await finish(stores.compose.saveDraft([]))).toBe(true)
    expect(standIn.outbox.at(-1)).toEqual({ kind: 'draft', request: { to: '', subject: '(No subject)', body: 'Half a thought', is_html: false } })
    expect(stores.compose).toMatchObject({ isComposing: true })
    expect(stores.status).toMatchObject({ statusMessage: 'Draft saved', statusTone: 'success' })
  })

  it('a Gmail inbox has no draft route: the save fails with the service\'s text and the composer stays open', async () => {
    const stores = await startWithAccounts()
    await holdProductAccount(stores)
    await enter(stores, standIn.addSession('gee@example.test', 'gmail'))
    stores.compose.startComposing('bo@example.test', 'Plans', 'Draft text')
    expect(await finish(stores.compose.saveDraft())).toBe(false)
    expect(standIn.requestsTo('/api/gmail/drafts/save')).toHaveLength(1)
    expect(stores.compose).toMatchObject({ isComposing: true })
    expect(stores.status).toMatchObject({ statusMessage: 'Failed to save draft: Not Found', statusTone: 'error' })
    expect(stores.compose.currentDraft).toMatchObject({ subject: 'Plans', body: 'Draft text' })
  })
})

describe('the status line', () => {
  it.each([
    ['info', 5_000, 'polite'],
    ['success', 5_000, 'polite'],
    ['warning', 5_000, 'polite'],
    ['error', 8_000, 'assertive'],
  ] as const)('a %s message stays %i ms, is announced %s at once, once, and plays no sound of its own', async (tone, ms, politeness) => {
    const stores = await startWithAccounts()
    const { announceToScreenReader, playErrorSound, playSuccessSound } = await a11y()
    vi.clearAllMocks()
    stores.status.showStatus('Something happened', tone)
    expect(vi.mocked(announceToScreenReader).mock.calls).toEqual([['Something happened', politeness, 0]])
    expect(vi.mocked(playSuccessSound).mock.calls.length + vi.mocked(playErrorSound).mock.calls.length).toBe(0)
    expect(stores.status.error).toBe(tone === 'error' ? 'Something happened' : null)
    vi.advanceTimersByTime(ms - 1)
    expect(stores.status.statusMessage).toBe('Something happened')
    vi.advanceTimersByTime(1)
    expect(stores.status).toMatchObject({ statusMessage: '', statusTone: 'info', error: null })
  })

  it.each([
    ['a success asked for its cue', 'success', { sound: true }, [['Done', 'polite', 0]], ['success']],
    ['an error asked for its cue', 'error', { sound: true }, [['Done', 'assertive', 0]], ['error']],
    ['a success spoken assertively', 'success', { announce: 'assertive' }, [['Done', 'assertive', 0]], []],
    ['an error its caller speaks', 'error', { announce: false }, [], []],
  ] as const)('%s: speaks and sounds as asked', async (_case, tone, options, spoken, sounds) => {
    const stores = await startWithAccounts()
    const { announceToScreenReader, playErrorSound, playSuccessSound } = await a11y()
    vi.clearAllMocks()
    stores.status.showStatus('Done', tone, undefined, options)
    expect(vi.mocked(announceToScreenReader).mock.calls).toEqual(spoken)
    const played = [
      ...vi.mocked(playSuccessSound).mock.calls.map(() => 'success'),
      ...vi.mocked(playErrorSound).mock.calls.map(() => 'error'),
    ]
    expect(played).toEqual(sounds)
    expect(stores.status).toMatchObject({ statusMessage: 'Done', statusTone: tone })
  })

  it('takes the messages of page modules that report through the status-line seam', async () => {
    const stores = await startWithAccounts()
    const seam = await import('../../../src/services/statusLine')
    seam.showStatus('Screenshot saved to Downloads.', 'success')
    expect(stores.status).toMatchObject({ statusMessage: 'Screenshot saved to Downloads.', statusTone: 'success' })
  })

  it('an older message\'s timer never clears a newer message', async () => {
    const stores = await startWithAccounts()
    stores.status.showStatus('First', 'error')
    vi.advanceTimersByTime(3_000)
    stores.status.showStatus('Second', 'info', 7_000)
    vi.advanceTimersByTime(5_000)
    expect(stores.status.statusMessage).toBe('Second')
    vi.advanceTimersByTime(2_000)
    expect(stores.status.statusMessage).toBe('')
  })
})
