import { appendFileSync } from 'node:fs'
import { describe, expect, it, vi } from 'vitest'
import { makeMessage } from '../../support/mailApiStandIn'
import {
  MINUTE,
  UNIFIED,
  cache,
  debug,
  ids,
  installPagerHooks,
  listRequests,
  mailRequests,
  pagerModule,
  pagesAsked,
  range,
  realTurn,
  runFor,
  standIn,
  start,
  storeSnapshot,
  type Pager,
} from './pagerKit'

installPagerHooks()

describe('paging', () => {
  it('loads page 2 before page 3, and page 3 with the token page 2 gave', async () => {
    const pager = await start()
    await pager.loadFolder('inbox')
    const result = await pager.goToPage(3)
    expect(ids(result!.messages)).toEqual(range('inbox', 51, 60))
    expect(ids(pager.messages.value)).toEqual(range('inbox', 51, 60))
    const asked = listRequests('inbox')
    expect(pagesAsked(pager, asked)).toEqual([1, 2, 3])
    expect(asked[2].query.page_token).toBe(pager.pageStartTokens.value[3])
    expect(pager.knownLastPage.value).toBe(3)
  })

  it('shows an empty page and gives none when the start token cannot be reached', async () => {
    const pager = await start()
    // Page 1 alone, stored without the token of page 2.
    await storeSnapshot('inbox', 1, 1)
    const stored = await cache.getMailboxContext('folder:inbox:pageSize:25')
    await cache.setMailboxContext('folder:inbox:pageSize:25', { ...stored!, pageStartTokens: { 1: null } })
    await pager.loadFolder('inbox', 25, null, { preferCache: true, skipNetworkIfFresh: true })
    expect(await pager.goToPage(3)).toBeNull()
    expect(pager.currentPage.value).toBe(3)
    expect(pager.messages.value).toEqual([])
    expect(mailRequests()).toEqual([])
  })

  it('makes the page without a next token the last one', async () => {
    const pager = await start({ messagesPerFolder: 100 })
    await pager.loadFolder('inbox')
    await pager.goToPage(4)
    expect(pager.knownLastPage.value).toBe(4)
    expect(pager.totalPages.value).toBe(4)
    expect(pager.hasMoreMessages.value).toBe(false)
    expect(pager.isAtKnownLastPage.value).toBe(true)
    const before = mailRequests().length
    expect(await pager.goToPage(5)).toBeNull()
    expect(pager.currentPage.value).toBe(4)
    expect(mailRequests()).toHaveLength(before)
  })

  it.each([
    ['page 1: nothing', 1, 2, []],
    ['page 2: page 3', 2, 2, [3]],
    ['page 2 with page 3 cached: page 4', 2, 3, [4]],
  ])('prefetches from the restored page, %s', async (_name, currentPage, cachedPages, expected) => {
    const pager = await start({ messagesPerFolder: 200 })
    await storeSnapshot('inbox', cachedPages, currentPage)
    await pager.loadFolder('inbox', 25, null, { preferCache: true, skipNetworkIfFresh: true })
    expect(pager.currentPage.value).toBe(currentPage)
    await runFor(20)
    expect(pagesAsked(pager, listRequests())).toEqual(expected)
  })

  it('logs a failed prefetch and fails nobody', async () => {
    const pager = await start({ messagesPerFolder: 200 })
    await storeSnapshot('inbox', 2, 2)
    standIn.script(`GET ${UNIFIED}`, { networkError: true })
    await pager.loadFolder('inbox', 25, null, { preferCache: true, skipNetworkIfFresh: true })
    await runFor(20)
    expect(debug).toHaveBeenCalledWith('[Email] Page prefetch skipped:', 'Failed to fetch')
  })

  it('moves back to the previous page when loading fails, passing the text on', async () => {
    const pager = await start()
    await pager.loadFolder('inbox')
    standIn.script(`GET ${UNIFIED}`, { status: 500, body: { detail: 'IMAP connection lost' } })
    await expect(pager.goToPage(2)).rejects.toThrow('HTTP 500: {"detail":"IMAP connection lost"}')
    expect(pager.currentPage.value).toBe(1)
    expect(pager.error.value).toBe('HTTP 500: {"detail":"IMAP connection lost"}')
    expect(pager.isLoading.value).toBe(false)
  })

  it('drops a load overtaken by another folder without an error', async () => {
    const pager = await start()
    standIn.script(`GET ${UNIFIED}`, { delayMs: 1_000, times: 1 })
    const slow = pager.loadFolder('inbox')
    await realTurn()
    const sent = pager.loadFolder('sent')
    await runFor(1_000, 100)
    expect(await slow).toBeNull()
    expect(ids((await sent)!.messages)).toEqual(range('sent', 1, 25))
    expect(ids(pager.messages.value)).toEqual(range('sent', 1, 25))
    expect(pager.error.value).toBeNull()
  })
})

describe('route latches', () => {
  const notFound = { status: 404, body: { detail: 'Not Found' } }
  it.each([
    ['the framework 404 of the list route', 'list', notFound, true],
    ['the framework 404 of the detail route', 'detail', notFound, true],
    ['404 "Message not found"', 'detail', { status: 404, body: { detail: 'Message not found' } }, false],
    ['IMAP 500 "Message 12 not found"', 'detail', { status: 500, body: { detail: 'Message 12 not found' } }, false],
    ['401 on the list route', 'list', { status: 401, body: { detail: 'Authentication required' } }, false],
  ] as const)('%s latches the unified route off: %s', async (_name, route, reply, latches) => {
    const pager = await start()
    const other = pagerModule.createMailboxPager()
    if (route === 'list') {
      standIn.script(`GET ${UNIFIED}`, { ...reply, times: 1 })
      const opened = pager.loadFolder('inbox')
      if (latches) expect(ids((await opened)!.messages)).toEqual(range('inbox', 1, 25))
      else await expect(opened).rejects.toThrow(`HTTP ${reply.status}: ${JSON.stringify(reply.body)}`)
    } else {
      await pager.loadFolder('inbox')
      standIn.script(`GET ${UNIFIED}/*`, { ...reply, times: 2 })
      const opened = pager.getMessage('inbox-3')
      if (latches) expect((await opened).body_text).toBe('Body of Message 3 in inbox.')
      else await expect(opened).rejects.toThrow(`HTTP ${reply.status}: ${JSON.stringify(reply.body)}`)
    }
    standIn.requests.length = 0
    await other.loadFolder('sent')
    await pager.loadFolder('drafts')
    expect(mailRequests().map((r) => r.path)).toEqual(
      latches ? ['/api/imap/sent', '/api/imap/drafts'] : [UNIFIED, UNIFIED],
    )
  })
})

describe('reopening and searching', () => {
  async function inboxPage2ThenSent(pager: Pager) {
    await pager.loadFolder('inbox')
    await pager.goToPage(2)
    await runFor(1_000, 250)
    await pager.loadFolder('sent')
    standIn.requests.length = 0
  }

  it('reopens a folder shown within 15 minutes from memory, on the user page, with no request', async () => {
    const pager = await start()
    await inboxPage2ThenSent(pager)
    const runs = process.env.CHECK_REPORT ? 200 : 1
    const started = performance.now()
    for (let i = 0; i < runs; i++) {
      await pager.loadFolder('inbox', 25, null, { skipNetworkIfFresh: true })
      if (i < runs - 1) await pager.loadFolder('sent', 25, null, { skipNetworkIfFresh: true })
    }
    const perReopen = (performance.now() - started) / (runs * 2 - 1)
    expect(pager.currentPage.value).toBe(2)
    expect(ids(pager.messages.value)).toEqual(range('inbox', 26, 50))
    await runFor(50)
    expect(mailRequests()).toEqual([])
    if (process.env.CHECK_REPORT) {
      appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ memoryReopenUs: Math.round(perReopen * 1000) })}\n`)
    }
  })

  it('refreshes page 1 behind a memory snapshot older than 15 minutes', async () => {
    const pager = await start()
    await inboxPage2ThenSent(pager)
    vi.setSystemTime(Date.now() + 16 * MINUTE)
    const shown = await pager.loadFolder('inbox', 25, null, { skipNetworkIfFresh: true })
    expect(ids(shown!.messages)).toEqual(range('inbox', 26, 50))
    await runFor(20)
    expect(pagesAsked(pager, listRequests('inbox'))).toEqual([1])
    expect(pager.currentPage.value).toBe(2)
  })

  it('keeps the folder as the search bridge, across a refined search, until a blank search or another inbox', async () => {
    const pager = await start()
    await pager.loadFolder('acct:x:inbox')
    await pager.searchMessages('Message 1', { folder: 'acct:x:inbox' })
    expect(listRequests().at(-1)!.query).toMatchObject({ context_type: 'query', query: 'Message 1', folder: 'inbox' })
    expect(ids(pager.searchBridge.value)).toEqual(range('inbox', 1, 25))
    await pager.searchMessages('Message 12', { folder: 'acct:x:inbox' })
    expect(pager.searchBridge.value).toHaveLength(25)
    await pager.searchMessages('  ', { folder: 'acct:x:inbox' })
    expect(pager.searchBridge.value).toEqual([])
    await pager.loadFolder('acct:x:inbox')
    await pager.searchMessages('Message 1', { folder: 'acct:x:inbox' })
    expect(pager.searchBridge.value).toHaveLength(25)
    // Another inbox's search never finds this inbox's messages.
    await pager.searchMessages('Message 1', { folder: 'acct:y:inbox' })
    expect(pager.searchBridge.value).toEqual([])
  })

  it('moves the oldest messages of page 1 down to page 2 when two new ones arrive, keeping the count', async () => {
    const pager = await start({ messagesPerFolder: 50 })
    await pager.loadFolder('inbox')
    await pager.goToPage(2)
    await runFor(500, 250)
    standIn.folders.get('inbox')!.unshift(
      { ...makeMessage('inbox', 0), id: 'new-2', subject: 'New 2' },
      { ...makeMessage('inbox', 0), id: 'new-1', subject: 'New 1' },
    )
    const result = await pager.refreshMessages({ force: true })
    expect(ids(result!.messages)).toEqual(range('inbox', 24, 48))
    expect(ids(pager.pageCache.value[1])).toEqual(['new-2', 'new-1', ...range('inbox', 1, 23)])
    expect(ids(pager.pageCache.value[2])).toEqual(range('inbox', 24, 48))
    expect(pager.currentPage.value).toBe(2)
    expect(pager.totalMessagesEstimate.value).toBe(52)
    expect(typeof pager.pageStartTokens.value[2]).toBe('string')
  })
})

describe('whole mailboxes', () => {
  const profile = { email: 'me@example.test', provider: 'other' }
  const labels = [{ id: 'INBOX', name: 'INBOX', type: 'system' }]

  it('hydrates a first load, keeping profile and labels, with its folder previews in the same scope', async () => {
    const pager = await start()
    const folderKey = 'acct:other%3Ame%40example.test:inbox'
    const view = pager.hydrateMailbox(folderKey, 25, {
      messages: [makeMessage('inbox', 0, false), makeMessage('inbox', 1, false)],
      nextPageToken: null,
      resultSizeEstimate: 2,
      profile,
      labels,
      prefetchedFolders: { sent: { messages: [makeMessage('sent', 0, false)], nextPageToken: 'n', resultSizeEstimate: 9 } },
    })
    expect(view).toMatchObject({ profile, labels, nextPageToken: null, resultSizeEstimate: 2 })
    expect(pager.userProfile.value).toEqual(profile)
    expect(pager.labels.value).toEqual(labels)
    expect(ids(pager.messages.value)).toEqual(['inbox-1', 'inbox-2'])
    const sent = await pager.getCachedMailboxSnapshot('acct:other%3Ame%40example.test:sent')
    expect(sent).toMatchObject({ nextPageToken: 'n', resultSizeEstimate: 9 })
    expect(ids(sent!.messages)).toEqual(['sent-1'])
  })

  it('bootstraps an account folder with its plain folder name, and falls back when the route is missing', async () => {
    const pager = await start()
    await pager.bootstrapMailbox('acct:other%3Ame%40example.test:inbox')
    expect(mailRequests().map((r) => [r.path, r.query.folder])).toEqual([['/api/imap/bootstrap', 'inbox']])
    standIn.script('GET /api/imap/bootstrap', { status: 404, body: { detail: 'Not Found' } })
    standIn.requests.length = 0
    const view = await pager.bootstrapMailbox('sent')
    expect(ids(view!.messages)).toEqual(range('sent', 1, 25))
    await pager.bootstrapMailbox('drafts')
    expect(mailRequests().map((r) => r.path)).toEqual(['/api/imap/bootstrap', UNIFIED, UNIFIED])
  })

  it('restores a folder from the cache with the given profile, and none when nothing is cached', async () => {
    const pager = await start()
    expect(await pager.restoreMailboxFromCache('sent', 25, { profile, labels })).toBeNull()
    await storeSnapshot('inbox', 2, 2)
    const view = await pager.restoreMailboxFromCache('inbox', 25, { profile, labels, resetTransientState: true })
    expect(view).toMatchObject({ profile, labels })
    expect(pager.currentPage.value).toBe(2)
    expect(mailRequests()).toEqual([])
  })

  it('preloads two folders at a time, passing over cached ones, and reports progress', async () => {
    const pager = await start()
    await pager.loadFolder('inbox')
    const progress: string[] = []
    const result = await pager.preloadCommonFolders({
      folders: ['inbox', 'sent', 'drafts'],
      onProgress: (p) => progress.push(`${p.folder} ${p.status} ${p.completedFolders}/${p.totalFolders}`),
    })
    expect(progress).toEqual([
      'sent starting 0/3',
      'inbox completed 1/3',
      'sent completed 2/3',
      'drafts starting 2/3',
      'drafts completed 3/3',
    ])
    expect(result.inbox).toEqual({ messageCount: 25, resultSizeEstimate: 60 })
    expect(result.sent).toMatchObject({ pagesLoaded: 1, messageCount: 25, hasMore: true, resultSizeEstimate: 60 })
    expect(pagesAsked(pager, listRequests('sent'))).toEqual([1])
  })
})
