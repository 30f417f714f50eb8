// The reader's place through refreshes, searches that belong to their inbox,
// and new-mail notifications judged by the inbox's first page only.
import { describe, expect, it, vi } from 'vitest'
import { makeMessage, type Session } from '../../support/mailApiStandIn'
import { installFakeShell, type FakeShell } from '../../support/shell'
import { ids, installStoreHooks, mailboxSession, runFor, settle, standIn, startStores, type Stores } from './storeKit'

installStoreHooks()

async function enter(stores: Stores, session: Session) {
  await stores.accounts.handleLoginSuccess(session.token, session.user_email, session.provider, session.session_id, null)
  await settle()
}

/** New mail at the top of a session's inbox, newer than all it holds. */
function deliver(session: Session, prefix: string, count: number) {
  const inbox = session.folders!.get('inbox')!
  const fresh = Array.from({ length: count }, (_, i) => {
    const time = new Date(Date.UTC(2026, 0, 1, 1) + (count - i) * 60_000)
    return { ...makeMessage('inbox', i), id: `${prefix}-new-${i + 1}`, subject: `${prefix} news ${i + 1}`, date: time.toUTCString(), timestamp: time.toISOString() }
  })
  inbox.unshift(...fresh)
}

async function toPage(stores: Stores, page: number) {
  for (let p = 2; p <= page; p++) await stores.mailbox.goToPage(p)
  await settle()
}

/** A refresh, with the time it stays visible let pass. */
async function refresh(stores: Stores) {
  const run = stores.mailbox.refreshMessages()
  await runFor(600)
  await run
}

const spoken = async () => vi.mocked((await import('../../../src/a11y/useAccessibility')).announceToScreenReader)

vi.mock('../../../src/a11y/useAccessibility', async (original) => ({
  ...(await original<typeof import('../../../src/a11y/useAccessibility')>()),
  announceToScreenReader: vi.fn(),
}))

describe('a refresh keeps the reader\'s place', () => {
  it('one inbox: message 12 of page 3 stays open on page 3, the new mail lands on page 1, said once', async () => {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 80)
    await enter(stores, a)
    await toPage(stores, 3)
    await stores.messageActions.selectMessage('a-62')
    deliver(a, 'a', 2)
    const announce = await spoken()
    announce.mockClear()
    await refresh(stores)
    expect(stores.mailbox).toMatchObject({ currentPage: 3 })
    expect(stores.messageActions).toMatchObject({ selectedMessageId: 'a-62', showMessageDetail: true })
    expect(stores.messageActions.currentMessage?.id).toBe('a-62')
    expect(stores.mailbox.messages.map((m) => m.id)).toContain('a-62')
    const said = announce.mock.calls.map(([text]) => text).filter((text) => text.startsWith('Mailbox updated'))
    expect(said).toEqual(['Mailbox updated. 2 new messages.'])
    await stores.mailbox.goToPage(1)
    expect(ids(stores.mailbox.messages).slice(0, 3)).toEqual(['a-new-1', 'a-new-2', 'a-1'])
  })

  it('a search on screen stays searched, on its page, with the new match on top of page 1', async () => {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 80)
    await enter(stores, a)
    await stores.mailbox.searchMessages('message')
    await toPage(stores, 2)
    const shown = ids(stores.mailbox.filteredMessages)
    deliver(a, 'a', 1)
    a.folders!.get('inbox')![0].subject = 'a message new'
    await refresh(stores)
    expect(stores.mailbox).toMatchObject({ searchQuery: 'message', currentPage: 2 })
    expect(stores.status).toMatchObject({ statusMessage: 'Mailbox updated. 1 new message.' })
    expect(ids(stores.mailbox.filteredMessages)).toContain(shown[5])
    await stores.mailbox.goToPage(1)
    expect(stores.mailbox.filteredMessages[0].id).toBe('a-new-1')
  })

  it('All Inboxes: the page and the open message stay, the new mail is merged on top', async () => {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 30, 'other', 2)
    const b = mailboxSession('b@example.test', 'b', 30, 'other', 2)
    await enter(stores, a)
    await enter(stores, b)
    await stores.allInboxes.openAllInboxes()
    await settle()
    await stores.mailbox.goToPage(2)
    const open = stores.mailbox.messages[3]
    await stores.messageActions.selectMessage(open.id, { mailboxAccountId: open.mailbox_account_id })
    deliver(b, 'b', 1)
    await refresh(stores)
    expect(stores.mailbox).toMatchObject({ currentPage: 2 })
    expect(stores.messageActions).toMatchObject({ selectedMessageId: open.id, showMessageDetail: true })
    expect(stores.status.statusMessage).toBe('Mailbox updated. 1 new message.')
    await stores.mailbox.goToPage(1)
    expect(stores.mailbox.messages[0].id).toBe('b-new-1')
  })

  it('a background refresh of a stale folder never moves a user who paged on', async () => {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 80)
    const b = mailboxSession('b@example.test', 'b', 5)
    await enter(stores, a)
    await toPage(stores, 2)
    await enter(stores, b)
    // Back to a after its snapshot went stale: shown from the cache, refreshed behind the user's back.
    vi.setSystemTime(Date.now() + 20 * 60_000)
    deliver(a, 'a', 1)
    standIn.script('POST /api/sidecar/auth/bootstrap', { delayMs: 1_000 })
    await stores.mailbox.switchToAccount('other:a@example.test', { folder: 'inbox' })
    expect(stores.mailbox.currentPage).toBe(2)
    await stores.mailbox.goToPage(3)
    await stores.messageActions.selectMessage('a-55')
    await runFor(1_500)
    expect(stores.mailbox).toMatchObject({ currentPage: 3 })
    expect(stores.messageActions).toMatchObject({ selectedMessageId: 'a-55', showMessageDetail: true })
    expect(stores.messageActions.currentMessage?.id).toBe('a-55')
    await stores.mailbox.goToPage(1)
    expect(stores.mailbox.messages[0].id).toBe('a-new-1')
  })
})

describe('a search belongs to its inbox', () => {
  it('the same words searched in another inbox show that inbox\'s results only', async () => {
    const stores = await startStores()
    // Both inboxes number their messages alike, as IMAP folders do.
    const invoices = (who: string) =>
      Array.from({ length: 4 }, (_, i) => ({ ...makeMessage('inbox', i), id: String(i + 1), subject: i % 2 ? `Lunch ${who}` : `Invoice ${who} ${i + 1}` }))
    const a = standIn.addSession('a@example.test', 'other', { folders: { inbox: invoices('A') } })
    const b = standIn.addSession('b@example.test', 'other', { folders: { inbox: invoices('B') } })
    await enter(stores, a)
    await enter(stores, b)
    await stores.mailbox.switchToAccount('other:a@example.test', { folder: 'inbox' })
    await stores.mailbox.searchMessages('invoice')
    expect(stores.mailbox.filteredMessages.map((m) => m.subject)).toEqual(['Invoice A 1', 'Invoice A 3'])
    await stores.mailbox.switchToAccount('other:b@example.test', { folder: 'inbox' })
    await stores.mailbox.searchMessages('invoice')
    expect(stores.mailbox.filteredMessages.map((m) => m.subject)).toEqual(['Invoice B 1', 'Invoice B 3'])
    await settle()
    expect(stores.mailbox.filteredMessages.map((m) => m.subject)).toEqual(['Invoice B 1', 'Invoice B 3'])
    const opened = await stores.messageActions.selectMessage('1')
    expect(opened.subject).toBe('Invoice B 1')
  })
})

describe('new-mail notifications', () => {
  it('reopening an inbox left on page 3 reports no old unread mail as new', async () => {
    const shell: FakeShell = installFakeShell()
      .reply('is_sidecar_running', true)
      .reply('plugin:notification|is_permission_granted', true)
      .reply('plugin:notification|notify', null)
    vi.spyOn(document, 'hasFocus').mockReturnValue(false)
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 80)
    await enter(stores, a)
    await toPage(stores, 3)
    await stores.mailbox.openFolder('sent')
    await settle()
    await stores.mailbox.openFolder('inbox')
    await settle()
    expect(stores.mailbox.currentPage).toBe(3)
    // Mail that really is new is reported; by then any report of the reopening has come too.
    deliver(a, 'a', 1)
    await refresh(stores)
    const titles = () => shell.callsOf('plugin:notification|notify').map((c) => (c.args as { options: { title: string } }).options.title)
    await vi.waitFor(() => expect(titles()).not.toEqual([]), { timeout: 5_000 })
    expect(titles()).toEqual(['New message from Sender 1'])
  })
})
