import { describe, expect, it } from 'vitest'
import { makeMessage, type Session } from '../../support/mailApiStandIn'
import { installStoreHooks, mailboxSession, runFor, settle, standIn, startStores, type Stores } from './storeKit'

installStoreHooks()

const T0 = Date.UTC(2026, 0, 1)
const row = (m: { mailbox_account_id?: string; id: string }) => `${m.mailbox_account_id?.split(':')[1][0]}/${m.id}`
const message = (id: string, minutesAgo: number) => {
  const time = new Date(T0 - minutesAgo * 60_000)
  return { ...makeMessage('inbox', 0), id, subject: `Note ${id}`, date: time.toUTCString(), timestamp: time.toISOString() }
}

async function enter(stores: Stores, session: Session) {
  await stores.accounts.handleLoginSuccess(session.token, session.user_email, session.provider, session.session_id, null)
  await settle()
}

const requestsFor = (session: Session, folder: string) =>
  standIn.requests.filter((r) => r.path === `/api/sidecar/auth/accounts/${session.session_id}/messages` && r.query.folder === folder)

describe('the merged list', () => {
  it('keeps one id of two inboxes as two rows, one of them once, and equal times in inbox order', async () => {
    const stores = await startStores()
    const a = standIn.addSession('a@example.test', 'other', { folders: { inbox: [message('x-1', 0), message('x-1', 0), message('a-2', 5)] } })
    const b = standIn.addSession('b@example.test', 'yahoo', { folders: { inbox: [message('x-1', 0), message('b-2', 5), message('b-3', 9)] } })
    await enter(stores, a)
    await enter(stores, b)
    await stores.allInboxes.openAllInboxes()
    expect(stores.mailbox.messages.map(row)).toEqual(['a/x-1', 'b/x-1', 'a/a-2', 'b/b-2', 'b/b-3'])
    expect(stores.mailbox.messages[1]).toMatchObject({ mailbox_account_id: 'yahoo:b@example.test', mailbox_account_email: 'b@example.test', mailbox_account_provider: 'yahoo' })
    expect(stores.mailbox).toMatchObject({ isAllInboxesView: true, currentMailboxLabel: 'All Inboxes', totalPages: 1, userProfile: { email: 'all-inboxes' } })
    for (const page of [0, 2]) {
      expect(await stores.mailbox.goToPage(page)).toBeNull()
      expect(stores.mailbox.currentPage).toBe(1)
    }
  })

  it('shows the inboxes it has at once and the missing one\'s rows when they arrive, on the same page', async () => {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 25, 'other', 2)
    const b = mailboxSession('b@example.test', 'b', 25, 'other', 2)
    // c is newer than everything else; it is listed by the service but never opened here.
    const c = standIn.addSession('c@example.test', 'other', { folders: { inbox: Array.from({ length: 10 }, (_, i) => message(`c-${i + 1}`, -60 + i)) } })
    await enter(stores, a)
    await enter(stores, b)
    expect(stores.accounts.accounts.map((x) => x.userEmail).sort()).toEqual(['a@example.test', 'b@example.test', 'c@example.test'])
    standIn.script(`GET /api/sidecar/auth/accounts/${c.session_id}/mailbox`, { delayMs: 2_000 })
    await stores.allInboxes.openAllInboxes()
    expect(stores.status.statusMessage).toBe('Showing cached messages from 2 inboxes. Loading the remaining inboxes in the background.')
    expect(stores.status.statusTone).toBe('warning')
    expect(stores.mailbox.totalPages).toBe(2)
    await stores.mailbox.goToPage(2)
    await runFor(2_500)
    expect(stores.mailbox.currentPage).toBe(2)
    expect(stores.mailbox.totalMessagesEstimate).toBe(60)
    await stores.mailbox.goToPage(1)
    expect(stores.mailbox.messages.slice(0, 10).map(row)).toEqual(Array.from({ length: 10 }, (_, i) => `c/c-${i + 1}`))
  })
})

describe('searching every inbox', () => {
  async function twoInboxes() {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 5)
    // b is listed by the service but never opened: it is searched through its session id.
    const b = mailboxSession('b@example.test', 'b', 5)
    await enter(stores, a)
    await stores.allInboxes.openAllInboxes()
    return { stores, a, b }
  }

  it.each([
    ['one inbox fails', ['b'], ['a/a-1'], 'Some inboxes could not be searched. Showing the results that loaded successfully.', null],
    ['every inbox fails', ['a', 'b'], [], 'Search failed: Could not search any connected inboxes.', 'Could not search any connected inboxes.'],
  ])('when %s', async (_name, failing, shown, status, thrown) => {
    const { stores, b } = await twoInboxes()
    if (failing.includes('b')) standIn.script(`GET /api/sidecar/auth/accounts/${b.session_id}/messages`, { status: 503, body: { detail: 'IMAP down' } })
    if (failing.includes('a')) {
      standIn.script('GET /api/sidecar/mailbox/messages', { status: 500, body: { detail: 'boom' } })
      standIn.script('GET /api/sidecar/auth/accounts/*', { status: 500, body: { detail: 'boom' } })
    }
    const search = stores.mailbox.searchMessages('message 1')
    if (thrown) await expect(search).rejects.toThrow(thrown)
    else await search
    expect(stores.mailbox.messages.map(row)).toEqual(shown)
    expect(stores.status.statusMessage).toBe(status)
  })

  it('keeps only the results of the later of two searches', async () => {
    const { stores } = await twoInboxes()
    standIn.script('GET /api/sidecar/mailbox/messages', { delayMs: 500, times: 1 })
    standIn.script('GET /api/sidecar/auth/accounts/*', { delayMs: 500, times: 1 })
    const first = stores.mailbox.searchMessages('message 1')
    const second = stores.mailbox.searchMessages('message 2')
    await runFor(600)
    expect(await first).toBeNull()
    await second
    expect(stores.mailbox.searchQuery).toBe('message 2')
    expect(stores.mailbox.messages.map(row)).toEqual(['a/a-2', 'b/b-2'])
  })
})

describe('the attachment inventory', () => {
  it('asks an empty folder of an inbox without snapshot once', async () => {
    const stores = await startStores()
    await enter(stores, mailboxSession('a@example.test', 'a', 3))
    const empty = standIn.addSession('e@example.test', 'other', { folders: {} })
    await stores.accounts.restorePersistedInboxAccounts()
    await stores.allInboxes.openAllInboxes()
    await settle()
    standIn.requests.length = 0
    stores.mailbox.setMailboxListTab('all_files')
    await settle()
    expect(stores.mailbox.attachmentInventoryHydrating).toBe(false)
    expect(requestsFor(empty, 'inbox')).toHaveLength(0)
    expect(requestsFor(empty, 'sent')).toHaveLength(1)
  })
})
