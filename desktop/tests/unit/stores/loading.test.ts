import { describe, expect, it } from 'vitest'
import { FOLDERS, makeMessage } from '../../support/mailApiStandIn'
import { accountFolderKey } from '../../../src/mail/pager/keys'
import { cache, ids, installStoreHooks, mailRequests, mailboxSession, requestsTo, runFor, settle, standIn, startStores, type Stores } from './storeKit'

installStoreHooks()

const UNIFIED = '/api/sidecar/mailbox/messages'
const HOLLOW = { messages: [], nextPageToken: null, resultSizeEstimate: 0, profile: null, labels: [] }

async function signedIn(messagesPerFolder = 30): Promise<{ stores: Stores; sessionId: string }> {
  const stores = await startStores({ messagesPerFolder })
  const session = standIn.addSession('me@example.test', 'other')
  await stores.accounts.handleLoginSuccess(session.token, session.user_email, session.provider, session.session_id, null)
  await settle()
  return { stores, sessionId: session.session_id }
}

describe('opening folders', () => {
  it('only resets the view when the folder on screen is opened again', async () => {
    const { stores } = await signedIn()
    await stores.mailbox.openFolder('sent')
    await settle()
    stores.messageActions.selectedMessageId = 'sent-2'
    stores.messageActions.showMessageDetail = true
    standIn.requests.length = 0
    const again = await stores.mailbox.openFolder('sent')
    expect(mailRequests()).toEqual([])
    expect(stores.messageActions).toMatchObject({ selectedMessageId: null, showMessageDetail: false })
    expect(stores.mailbox).toMatchObject({ currentFolder: 'sent' })
    expect(again).toMatchObject({ nextPageToken: 'cached', resultSizeEstimate: 30 })
    expect(ids(stores.mailbox.messages)[0]).toBe('sent-1')
  })

  it.each([
    ['the per-account mailbox when the inbox bootstrap is hollow', [], ['inbox-1', 'inbox-2']],
    ['the hollow reply when nothing better answers', ['mailbox', 'messages'], []],
  ])('falls back to %s', async (_name, failing, shown) => {
    const { stores, sessionId } = await signedIn(2)
    standIn.script('POST /api/sidecar/auth/bootstrap', { body: { authenticated: true, mailbox: HOLLOW } })
    for (const route of failing) {
      const body = route === 'mailbox' ? { mailbox: HOLLOW } : { detail: 'Internal Server Error' }
      standIn.script(`GET /api/sidecar/auth/accounts/${sessionId}/${route}`, { status: route === 'mailbox' ? 200 : 500, body })
    }
    standIn.requests.length = 0
    await stores.mailbox.openFolder('inbox', { force: true })
    expect(mailRequests().map((r) => r.path)).toEqual([
      '/api/sidecar/auth/bootstrap',
      `/api/sidecar/auth/accounts/${sessionId}/mailbox`,
      ...(failing.length ? [`/api/sidecar/auth/accounts/${sessionId}/messages`] : []),
    ])
    expect(ids(stores.mailbox.messages)).toEqual(shown)
    expect(stores.status.error).toBeNull()
  })

  it('warns with the service detail when the folder preload fails', async () => {
    const stores = await startStores()
    const session = standIn.addSession('me@example.test', 'other')
    standIn.script(`GET ${UNIFIED}`, { status: 502, body: { detail: 'IMAP server went away' } })
    await stores.accounts.handleLoginSuccess(session.token, session.user_email, session.provider, session.session_id, null)
    await settle()
    expect(stores.status).toMatchObject({ statusMessage: 'Mailbox preload incomplete: IMAP server went away', statusTone: 'warning', error: null })
  })
})

describe('refreshing and preloading', () => {
  it('keeps a quick refresh visible for 450 ms and runs one refresh at a time', async () => {
    const { stores } = await signedIn()
    // The page on screen is asked for again, once, through the pager.
    standIn.script(`GET ${UNIFIED}`, { delayMs: 100 })
    standIn.requests.length = 0
    const refresh = stores.mailbox.refreshMessages()
    void stores.mailbox.refreshMessages()
    await runFor(120)
    expect(requestsTo(UNIFIED)).toHaveLength(1)
    expect(stores.mailbox.refreshing).toBe(true)
    await runFor(320)
    expect(stores.mailbox.refreshing).toBe(true)
    await runFor(20)
    expect(stores.mailbox.refreshing).toBe(false)
    await refresh
    expect(stores.status).toMatchObject({ statusMessage: 'Mailbox updated', statusTone: 'success' })
  })

  it('ends a preload that another inbox overtook, without its progress, reset or folders reaching the newer one', async () => {
    const stores = await startStores()
    const own = (prefix: string) =>
      Object.fromEntries(FOLDERS.map((f) => [f, [1, 2].map((i) => ({ ...makeMessage(f, i), id: `${prefix}-${f}-${i}` }))]))
    const a = standIn.addSession('a@example.test', 'other', { folders: own('a') })
    const b = standIn.addSession('b@example.test', 'other', { folders: own('b') })
    standIn.script(`GET ${UNIFIED}`, { delayMs: 1_000 })
    await stores.accounts.handleLoginSuccess(a.token, a.user_email, a.provider, a.session_id, null)
    let firstEnded = false
    void stores.mailbox.preloadStartupMailbox().finally(() => (firstEnded = true))
    await runFor(1_500)
    expect(stores.mailbox.startupPreloading).toBe(true)
    // Signing in to another inbox resets the view and starts its own preload.
    await stores.accounts.handleLoginSuccess(b.token, b.user_email, b.provider, b.session_id, null)
    while (!firstEnded) await runFor(50)
    expect(stores.mailbox.startupPreloading).toBe(true)
    expect(stores.mailbox.startupPreloadTotalFolders).toBe(8)
    expect(stores.mailbox.startupPreloadMessage).toMatch(/^(Loading your email folders|Loading \w+ \(\d\/8\)|Loaded \w+\. Continuing)\.\.\.$/)
    await runFor(6_000)
    expect(stores.mailbox.startupPreloading).toBe(false)
    expect(stores.mailbox.startupPreloadMessage).toBe('')
    for (const folder of FOLDERS) {
      const stored = await cache.getMailboxContext(`folder:${accountFolderKey('other:a@example.test', folder)}:pageSize:25`, Infinity)
      const foreign = Object.values(stored?.pageCache ?? {}).flat().filter((m) => !m.id.startsWith('a-'))
      expect(foreign.map((m) => m.id)).toEqual([])
    }
  })
})

describe('paging', () => {
  it('moves through an inbox\'s pages one at a time, and asks nothing past either end', async () => {
    const { stores } = await signedIn(60)
    expect(await stores.mailbox.goToPreviousPage()).toBeNull()
    await stores.mailbox.goToNextPage()
    await stores.mailbox.goToNextPage()
    expect([stores.mailbox.currentPage, ids(stores.mailbox.messages).at(-1)]).toEqual([3, 'inbox-60'])
    await settle()
    standIn.requests.length = 0
    expect(await stores.mailbox.goToNextPage()).toBeNull()
    expect(stores.mailbox.currentPage).toBe(3)
    expect(mailRequests()).toEqual([])
    await stores.mailbox.goToPreviousPage()
    expect([stores.mailbox.currentPage, ids(stores.mailbox.messages)[0]]).toEqual([2, 'inbox-26'])
  })
})

describe('typing a query', () => {
  it('pages the local matches of the cached pages by the pager\'s page size, without asking the service', async () => {
    const { stores } = await signedIn(60)
    await stores.mailbox.goToPage(2)
    await settle()
    await stores.mailbox.goToPage(1)
    standIn.requests.length = 0
    stores.mailbox.setSearchQueryLive('in inbox')
    const shown = () => [stores.mailbox.filteredMessages[0].id, stores.mailbox.filteredMessages.at(-1)!.id, stores.mailbox.filteredMessages.length]
    expect(shown()).toEqual(['inbox-1', 'inbox-25', 25])
    expect(stores.mailbox.totalMessagesEstimate).toBe(60)
    await stores.mailbox.goToPage(2)
    // Messages 51 to 60 match too, but none of their pages is cached.
    expect(shown()).toEqual(['inbox-26', 'inbox-50', 25])
    expect(mailRequests()).toEqual([])
  })
})

describe('switching while a load runs', () => {
  it('never shows the mail of an inbox the user has left before it arrived', async () => {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 3)
    const b = mailboxSession('b@example.test', 'b', 3)
    await stores.accounts.handleLoginSuccess(b.token, b.user_email, b.provider, b.session_id, null)
    await stores.accounts.handleLoginSuccess(a.token, a.user_email, a.provider, a.session_id, null)
    await settle()
    standIn.script('POST /api/sidecar/auth/bootstrap', { delayMs: 500, times: 1 })
    const slow = stores.mailbox.switchToAccount('other:b@example.test', { folder: 'drafts', force: true })
    await runFor(100)
    await stores.mailbox.switchToAccount('other:a@example.test', { folder: 'inbox' })
    await runFor(600)
    await slow
    expect(stores.accounts).toMatchObject({ activeAccountId: 'other:a@example.test' })
    expect(stores.mailbox).toMatchObject({ currentFolder: 'inbox', loadedMailboxKey: 'account:other:a@example.test:inbox' })
    expect(ids(stores.mailbox.messages)).toEqual(['a-1', 'a-2', 'a-3'])
  })
})
