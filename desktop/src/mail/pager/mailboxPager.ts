// One mailbox context (a folder or a search) at a time, in pages of 25:
// every loaded page is kept with the token that starts the next one, every
// context shown is kept as a snapshot in memory and in the mailbox cache,
// snapshots answer first and the service refreshes behind them, and pages
// ahead of the user load in the background.
import { computed, ref, shallowRef, type ComputedRef, type Ref, type ShallowRef } from 'vue'
import { apiRequest, providerApiPrefix, type ApiInit } from '../../api/mailApi'
import { errorText } from '../../platform/raceWithTimeout'
import { providerPageEndpoint, unifiedPageEndpoint, type PageRequest } from '../folderPage'
import { STANDARD_FOLDERS } from '../folders'
import * as cache from '../mailboxCache'
import type {
  MailLabel,
  MailProfile,
  MailboxSnapshot,
  PageCache,
  PagerCore,
  PageStartTokens,
  PagingSummary,
  RouteLatches,
} from '../mailboxTypes'
import { createMessageOperations, messageCacheId, type MessageOperations } from './detail'
import { debugLine, isAbortError, isMissingRoute } from './failures'
import {
  DEFAULT_PAGE_SIZE,
  contextInbox,
  contextKey,
  folderContext,
  pageKey,
  plainFolderOf,
  queryContext,
  rescopeFolderKey,
  warmupFolderKeys,
  type FolderContext,
  type MailboxContext,
} from './keys'
import {
  knownCopies,
  mergeMessage,
  mergePage,
  messagesInPageOrder,
  sortedPageNumbers,
  type MailMessage,
  type MessagePage,
} from './normalize'

export const maxContextAgeMs = cache.maxContextAgeMs
const PREFETCH_DELAY_MS = 0
const PREFETCH_DEPTH = 2
const BACKGROUND_PAGE_LIMIT = 3
const BACKGROUND_PAGE_PAUSE_MS = 250
const WARMUP_DELAY_MS = 80
const SAVE_DELAY_MS = 150
const PAIR = 2

export type { MailLabel, MailProfile, MailboxSnapshot, PageCache, PageStartTokens, PagingSummary } from '../mailboxTypes'

export interface PageResult {
  messages: MailMessage[]
  nextPageToken: string | null
  resultSizeEstimate: number
}

export interface LoadOptions {
  force?: boolean
  preferCache?: boolean
  skipNetworkIfFresh?: boolean
}

export interface SearchLoadOptions extends LoadOptions {
  folder?: string
}

/** What preloading reports of a folder; one it did not load has only its counts. */
export type FolderSummary = Pick<PagingSummary, 'messageCount' | 'resultSizeEstimate'> & Partial<PagingSummary>

export interface PreloadProgress {
  folder: string
  completedFolders: number
  totalFolders: number
  status: 'starting' | 'completed'
  messageCount?: number
  resultSizeEstimate?: number
}

export interface PreloadOptions {
  folders?: string[]
  maxResults?: number
  loadAllPages?: boolean
  maxPagesPerFolder?: number
  refreshCachedFolders?: boolean
  onProgress?: (progress: PreloadProgress) => void
}

export interface MailboxBootstrap extends MessagePage {
  profile?: MailProfile | null
  labels?: MailLabel[]
  prefetchedFolders?: Record<string, MessagePage>
}

export interface MailboxView extends PageResult {
  profile: MailProfile | null
  labels: MailLabel[]
}

export interface RestoreOptions {
  snapshotCurrentContext?: boolean
  resetTransientState?: boolean
  profile?: MailProfile | null
  labels?: MailLabel[]
  allowStale?: boolean
  preferPersistentCache?: boolean
}

export interface CachedSnapshotView extends MailboxView {
  pageSize: number
  cachedAt: number
}

export interface SearchPoolRevision {
  pageRows: number
  snapshotRows: number
  bridge: number
  snapKeys: number
  ctx: string
}

// Page-wide: once a route is known to be missing, every instance uses the
// provider routes until the page reloads.
const routeLatches: RouteLatches = { unified: 'unknown', bootstrap: 'unknown' }

export function emptySnapshot(pageSize = DEFAULT_PAGE_SIZE): MailboxSnapshot {
  return {
    cachedAt: 0,
    profile: null,
    labels: [],
    pageSize,
    currentPage: 1,
    knownLastPage: null,
    resultSizeEstimate: 0,
    pageCache: {},
    pageStartTokens: { 1: null },
  }
}

export function copySnapshot(snapshot: MailboxSnapshot): MailboxSnapshot {
  const pageCache: PageCache = {}
  for (const [page, list] of Object.entries(snapshot.pageCache ?? {})) pageCache[page] = list.slice()
  return {
    ...snapshot,
    profile: snapshot.profile ? { ...snapshot.profile } : null,
    labels: (snapshot.labels ?? []).map((label) => ({ ...label })),
    pageCache,
    pageStartTokens: { ...(snapshot.pageStartTokens ?? { 1: null }) },
  }
}

/** A page, a known last page or an estimate: something worth showing. */
export function snapshotHasContent(snapshot: MailboxSnapshot): boolean {
  return (
    sortedPageNumbers(snapshot.pageCache).length > 0 || snapshot.knownLastPage !== null || snapshot.resultSizeEstimate > 0
  )
}

export function isSnapshotFresh(snapshot: { cachedAt?: number | null }, maxAgeMs = maxContextAgeMs): boolean {
  return snapshot.cachedAt === undefined || snapshot.cachedAt === null || Date.now() - snapshot.cachedAt <= maxAgeMs
}

/** Page `page`, fetched from `startToken`, laid into a snapshot (a new one; the old is untouched). */
export function applyPageToSnapshot(
  snapshot: MailboxSnapshot,
  page: number,
  startToken: string | null,
  reply: MessagePage,
  openMessage: MailMessage | null = null,
): MailboxSnapshot {
  const list = mergePage(reply?.messages, knownCopies(snapshot.pageCache, openMessage))
  const pageCache: PageCache = { ...snapshot.pageCache, [page]: list }
  const pageStartTokens: PageStartTokens = { ...snapshot.pageStartTokens, [page]: startToken }
  let knownLastPage = snapshot.knownLastPage
  const next = typeof reply?.nextPageToken === 'string' && reply.nextPageToken ? reply.nextPageToken : null
  if (next) {
    pageStartTokens[page + 1] = next
    if (knownLastPage !== null && knownLastPage <= page) knownLastPage = null
  } else {
    knownLastPage = page
    delete pageStartTokens[page + 1]
  }
  const replyEstimate = typeof reply?.resultSizeEstimate === 'number' ? reply.resultSizeEstimate : 0
  return {
    ...snapshot,
    cachedAt: Date.now(),
    pageCache,
    pageStartTokens,
    knownLastPage,
    resultSizeEstimate: Math.max(
      snapshot.resultSizeEstimate,
      (page - 1) * snapshot.pageSize + list.length,
      replyEstimate,
    ),
  }
}

function pageResultOf(messages: MailMessage[], nextPageToken: unknown, resultSizeEstimate: unknown): PageResult {
  return {
    messages,
    nextPageToken: typeof nextPageToken === 'string' && nextPageToken ? nextPageToken : null,
    resultSizeEstimate: typeof resultSizeEstimate === 'number' ? resultSizeEstimate : 0,
  }
}

function snapshotPageResult(snapshot: MailboxSnapshot, page: number): PageResult {
  return pageResultOf(snapshot.pageCache[page] ?? [], snapshot.pageStartTokens[page + 1], snapshot.resultSizeEstimate)
}

function summaryOf(snapshot: MailboxSnapshot, pagesLoaded: number): PagingSummary {
  return {
    pagesLoaded,
    messageCount: messagesInPageOrder(snapshot.pageCache).length,
    hasMore: snapshot.knownLastPage === null,
    resultSizeEstimate: snapshot.resultSizeEstimate,
  }
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

/** Keeps `entry` under `key` while `running` runs, so that later callers join it. */
function holdWhileRunning<V>(map: Map<string, V>, key: string, entry: V, running: Promise<unknown>) {
  map.set(key, entry)
  void running
    .finally(() => {
      if (map.get(key) === entry) map.delete(key)
    })
    .catch(() => undefined)
}

interface Load {
  promise: Promise<PageResult | null>
  controller: AbortController
}

export type MailboxPager = ReturnType<typeof createMailboxPager>

export function createMailboxPager() {
  // Live state, observed by views. Lists and maps are replaced, never mutated.
  const userProfile = shallowRef<MailProfile | null>(null)
  const labels = shallowRef<MailLabel[]>([])
  const currentMessage = shallowRef<MailMessage | null>(null)
  const currentPage = ref(1)
  const pageSize = ref(DEFAULT_PAGE_SIZE)
  const totalMessagesEstimate = ref(0)
  const isLoading = ref(false)
  const error = ref<string | null>(null)
  const context = shallowRef<MailboxContext>(folderContext('inbox'))
  const knownLastPage = ref<number | null>(null)
  const pageCache = shallowRef<PageCache>({})
  const pageStartTokens = shallowRef<PageStartTokens>({ 1: null })
  const searchBridge = shallowRef<MailMessage[]>([])
  const snapshotRevision = ref(0)

  const messages = computed<MailMessage[]>(() => pageCache.value[currentPage.value] ?? [])

  // Bookkeeping, not observed.
  let shownKey = contextKey(context.value)
  let bridgeInbox = contextInbox(context.value)
  let liveCachedAt: number | null = null
  const snapshots = new Map<string, MailboxSnapshot>()
  const pendingWrites = new Map<string, MailboxSnapshot>()
  const shownLoads = new Map<string, Load>()
  const otherLoads = new Map<string, Load>()
  const pagingRuns = new Map<string, Promise<PagingSummary>>()
  const warmupQueue = new Map<string, { context: FolderContext; pageSize: number }>()
  let generation = 0
  let saveTimer: ReturnType<typeof setTimeout> | null = null
  let prefetchTimer: ReturnType<typeof setTimeout> | null = null
  let warmupTimer: ReturnType<typeof setTimeout> | null = null
  let foregroundRequests = 0

  // --- derived values ------------------------------------------------------

  const totalPages = computed(() => {
    if (knownLastPage.value !== null) return knownLastPage.value
    if (totalMessagesEstimate.value > 0) return Math.max(1, Math.ceil(totalMessagesEstimate.value / pageSize.value))
    return Math.max(1, sortedPageNumbers(pageCache.value).length)
  })
  const hasMoreMessages = computed(() => {
    const next = currentPage.value + 1
    if (knownLastPage.value !== null) return currentPage.value < knownLastPage.value
    return pageCache.value[next] !== undefined || typeof pageStartTokens.value[next] === 'string'
  })
  const isPaginationFullyResolved = computed(() => knownLastPage.value !== null)
  const isAtKnownLastPage = computed(() => knownLastPage.value !== null && currentPage.value >= knownLastPage.value)
  const unreadCount = computed(() => messages.value.filter((m) => m.is_unread).length)
  const starredCount = computed(() => messages.value.filter((m) => m.is_starred).length)

  // --- requests ------------------------------------------------------------

  async function request<T>(endpoint: string, init: ApiInit, foreground: boolean): Promise<T> {
    if (foreground) {
      foregroundRequests += 1
      isLoading.value = true
      error.value = null
    }
    try {
      return await apiRequest<T>(endpoint, init)
    } catch (failure) {
      if (foreground && !isAbortError(failure, init.signal)) error.value = errorText(failure)
      throw failure
    } finally {
      if (foreground) {
        foregroundRequests -= 1
        isLoading.value = foregroundRequests > 0
      }
    }
  }

  async function fetchPage(
    target: MailboxContext,
    startToken: string | null,
    signal: AbortSignal,
    foreground: boolean,
  ): Promise<MessagePage> {
    const page: PageRequest =
      target.type === 'folder'
        ? { contextType: 'folder', folder: plainFolderOf(target.folder), maxResults: target.maxResults, pageToken: startToken }
        : { contextType: 'query', folder: target.folder ?? '', query: target.query, maxResults: target.maxResults, pageToken: startToken }
    // The unified route until the service says it has none, then the provider's.
    if (routeLatches.unified !== 'unavailable') {
      try {
        const reply = await request<MessagePage>(unifiedPageEndpoint(page), { signal }, foreground)
        routeLatches.unified = 'available'
        return reply ?? {}
      } catch (failure) {
        if (isAbortError(failure, signal) || !isMissingRoute(failure)) throw failure
        routeLatches.unified = 'unavailable'
      }
    }
    return (await request<MessagePage>(providerPageEndpoint(page), { signal }, foreground)) ?? {}
  }

  // --- live state and snapshots -------------------------------------------

  function liveSnapshot(): MailboxSnapshot {
    return {
      cachedAt: liveCachedAt ?? Date.now(),
      profile: userProfile.value,
      labels: labels.value,
      pageSize: pageSize.value,
      currentPage: currentPage.value,
      knownLastPage: knownLastPage.value,
      resultSizeEstimate: totalMessagesEstimate.value,
      pageCache: { ...pageCache.value },
      pageStartTokens: { ...pageStartTokens.value },
    }
  }

  /** A snapshot becomes the live state; one without profile or labels keeps the shown ones. */
  function setLive(snapshot: MailboxSnapshot) {
    pageSize.value = snapshot.pageSize || DEFAULT_PAGE_SIZE
    currentPage.value = snapshot.currentPage || 1
    knownLastPage.value = snapshot.knownLastPage ?? null
    totalMessagesEstimate.value = snapshot.resultSizeEstimate || 0
    pageCache.value = snapshot.pageCache ?? {}
    pageStartTokens.value = snapshot.pageStartTokens ?? { 1: null }
    if (snapshot.profile) userProfile.value = snapshot.profile
    if (snapshot.labels?.length) labels.value = snapshot.labels
    liveCachedAt = snapshot.cachedAt || null
  }

  function livePageResult(page = currentPage.value): PageResult {
    return pageResultOf(pageCache.value[page] ?? [], pageStartTokens.value[page + 1], totalMessagesEstimate.value)
  }

  function snapshotsChanged() {
    snapshotRevision.value += 1
  }

  function flushPendingWrites() {
    saveTimer = null
    const writes = [...pendingWrites]
    pendingWrites.clear()
    for (const [key, snapshot] of writes) void cache.setMailboxContext(key, snapshot)
  }

  function saveSnapshot(key: string, snapshot: MailboxSnapshot) {
    if (!snapshot.cachedAt) snapshot = { ...snapshot, cachedAt: Date.now() }
    snapshots.set(key, snapshot)
    pendingWrites.set(key, snapshot)
    snapshotsChanged()
    if (saveTimer !== null) clearTimeout(saveTimer)
    saveTimer = setTimeout(flushPendingWrites, SAVE_DELAY_MS)
  }

  function saveLive() {
    saveSnapshot(shownKey, liveSnapshot())
  }

  function applyToLive(page: number, startToken: string | null, reply: MessagePage) {
    setLive(applyPageToSnapshot(liveSnapshot(), page, startToken, reply, currentMessage.value))
    saveLive()
  }

  /** Keeps the shown context in memory (no write) before another is shown. */
  function rememberShown() {
    if (sortedPageNumbers(pageCache.value).length === 0) return
    snapshots.set(shownKey, liveSnapshot())
    snapshotsChanged()
  }

  function showContext(next: MailboxContext) {
    context.value = next
    shownKey = contextKey(next)
    // The bridge holds one inbox's messages; another inbox's search must not find them.
    if (contextInbox(next) !== bridgeInbox) {
      searchBridge.value = []
      bridgeInbox = contextInbox(next)
    }
  }

  function stopPrefetch() {
    if (prefetchTimer !== null) clearTimeout(prefetchTimer)
    prefetchTimer = null
  }

  function resetPagination(size: number) {
    currentPage.value = 1
    pageSize.value = size
    knownLastPage.value = null
    pageCache.value = {}
    pageStartTokens.value = { 1: null }
    totalMessagesEstimate.value = 0
    liveCachedAt = null
    stopPrefetch()
  }

  async function readSnapshot(key: string, size: number, allowStale: boolean): Promise<MailboxSnapshot> {
    if (key === shownKey) return copySnapshot(liveSnapshot())
    const memory = snapshots.get(key)
    if (memory) return copySnapshot(memory)
    const stored = await cache.getMailboxContext(key, allowStale ? Infinity : maxContextAgeMs)
    if (key === shownKey) return copySnapshot(liveSnapshot())
    const already = snapshots.get(key)
    if (already) return copySnapshot(already)
    const found = stored ? copySnapshot(stored) : emptySnapshot(size)
    snapshots.set(key, found)
    snapshotsChanged()
    return copySnapshot(found)
  }

  /** The shown context from memory (unless the stored copy is preferred), else from the cache. */
  async function restoreShownFromCaches(options: { preferPersistentCache?: boolean; allowStale?: boolean }) {
    const key = shownKey
    if (!options.preferPersistentCache) {
      const memory = snapshots.get(key)
      if (memory && snapshotHasContent(memory)) {
        setLive(copySnapshot(memory))
        return memory
      }
    }
    const stored = await cache.getMailboxContext(key, options.allowStale ? Infinity : maxContextAgeMs)
    if (!stored || key !== shownKey) return null
    setLive(copySnapshot(stored))
    snapshots.set(key, copySnapshot(stored))
    snapshotsChanged()
    return stored
  }

  // --- loads ---------------------------------------------------------------

  function abortShownLoadsExcept(keepKey: string | null) {
    const keep = keepKey === null ? null : `${keepKey}:page:`
    for (const [key, load] of shownLoads) {
      if (keep !== null && key.startsWith(keep)) continue
      load.controller.abort()
      shownLoads.delete(key)
    }
  }

  function track(map: Map<string, Load>, key: string, run: (signal: AbortSignal) => Promise<PageResult | null>) {
    const controller = new AbortController()
    const promise = run(controller.signal).catch((failure) => {
      if (isAbortError(failure, controller.signal)) return null
      throw failure
    })
    holdWhileRunning(map, key, { promise, controller }, promise)
    return promise
  }

  async function loadShownPage(page: number, force: boolean, target: MailboxContext): Promise<PageResult | null> {
    if (page < 1) return null
    const key = contextKey(target)
    if (key !== shownKey) return loadContextPage(page, force, target)
    if (!force && pageCache.value[page]) return livePageResult(page)
    const loadKey = pageKey(key, page)
    const running = shownLoads.get(loadKey)
    if (running) return running.promise
    let startToken = pageStartTokens.value[page]
    if (page > 1 && startToken === undefined) {
      await loadShownPage(page - 1, force, target)
      if (key !== shownKey) return null
      if (pageCache.value[page]) return livePageResult(page)
      startToken = pageStartTokens.value[page]
      if (startToken === undefined) return null
      const joined = shownLoads.get(loadKey)
      if (joined) return joined.promise
    }
    const token = startToken ?? null
    return track(shownLoads, loadKey, async (signal) => {
      const reply = await fetchPage(target, token, signal, true)
      if (signal.aborted) return null
      if (key !== shownKey) return pageResultOf(mergePage(reply.messages, new Map()), reply.nextPageToken, reply.resultSizeEstimate)
      applyToLive(page, token, reply)
      return pageResultOf(pageCache.value[page] ?? [], reply.nextPageToken, reply.resultSizeEstimate)
    })
  }

  /** Page `page` of any context; another context's page lands in its snapshot, silently. */
  async function loadContextPage(page: number, force: boolean, target: MailboxContext): Promise<PageResult | null> {
    if (page < 1) return null
    const key = contextKey(target)
    if (key === shownKey) return loadShownPage(page, force, target)
    let snapshot = await readSnapshot(key, target.maxResults, true)
    if (!force && snapshot.pageCache[page]) return snapshotPageResult(snapshot, page)
    let startToken = snapshot.pageStartTokens[page]
    if (page > 1 && startToken === undefined) {
      await loadContextPage(page - 1, force, target)
      snapshot = await readSnapshot(key, target.maxResults, true)
      if (snapshot.pageCache[page]) return snapshotPageResult(snapshot, page)
      startToken = snapshot.pageStartTokens[page]
      if (startToken === undefined) return null
    }
    const loadKey = pageKey(key, page)
    const running = otherLoads.get(loadKey)
    if (running) return running.promise
    const token = startToken ?? null
    return track(otherLoads, loadKey, async (signal) => {
      const reply = await fetchPage(target, token, signal, false)
      if (signal.aborted) return null
      if (key === shownKey) {
        applyToLive(page, token, reply)
        return pageResultOf(pageCache.value[page] ?? [], reply.nextPageToken, reply.resultSizeEstimate)
      }
      const applied = applyPageToSnapshot(
        await readSnapshot(key, target.maxResults, true),
        page,
        token,
        reply,
        currentMessage.value,
      )
      saveSnapshot(key, applied)
      return pageResultOf(applied.pageCache[page], reply.nextPageToken, reply.resultSizeEstimate)
    })
  }

  function refreshFirstPageInBackground(target: MailboxContext) {
    loadContextPage(1, true, target).catch((failure) => {
      if (!isAbortError(failure)) debugLine('[Email] Background first-page refresh skipped:', failure)
    })
  }

  function prefetchFrom(page: number) {
    if (page < 2) return
    stopPrefetch()
    const target = context.value
    const key = shownKey
    prefetchTimer = setTimeout(() => {
      prefetchTimer = null
      if (key !== shownKey) return
      for (let next = page + 1; next <= page + PREFETCH_DEPTH; next++) {
        if (knownLastPage.value !== null && next > knownLastPage.value) break
        if (pageCache.value[next]) continue
        if (pageStartTokens.value[next] === undefined) break
        if (shownLoads.has(pageKey(key, next))) continue
        loadShownPage(next, false, target).catch((failure) => debugLine('[Email] Page prefetch skipped:', failure))
      }
    }, PREFETCH_DELAY_MS)
  }

  // --- background paging and warm-up --------------------------------------

  function runBackgroundPaging(target: MailboxContext, limit = BACKGROUND_PAGE_LIMIT): Promise<PagingSummary> {
    const key = contextKey(target)
    const running = pagingRuns.get(key)
    if (running) return running
    const startedAt = generation
    const run = (async () => {
      let loaded = 0
      while (loaded < limit && startedAt === generation) {
        const snapshot = await readSnapshot(key, target.maxResults, true)
        let next = 1
        while (snapshot.pageCache[next]) next += 1
        if (snapshot.knownLastPage !== null && next > snapshot.knownLastPage) break
        const result = await loadContextPage(next, false, target)
        if (!result) break
        loaded += 1
        if (!result.nextPageToken || loaded >= limit) break
        await sleep(BACKGROUND_PAGE_PAUSE_MS)
      }
      return summaryOf(await readSnapshot(key, target.maxResults, true), loaded)
    })()
    holdWhileRunning(pagingRuns, key, run, run)
    return run
  }

  async function runWarmup() {
    warmupTimer = null
    const queued = [...warmupQueue.values()]
    warmupQueue.clear()
    const startedAt = generation
    for (let i = 0; i < queued.length; i += PAIR) {
      if (startedAt !== generation) return
      await Promise.all(
        queued.slice(i, i + PAIR).map((entry) =>
          runBackgroundPaging(entry.context).catch((failure) =>
            debugLine('[Email] Background folder warmup skipped:', failure),
          ),
        ),
      )
    }
  }

  function queueFolderWarmup(folderKeys: string[], size: number) {
    for (const folder of folderKeys) {
      const target = folderContext(folder, size)
      warmupQueue.set(contextKey(target), { context: target, pageSize: size })
    }
    if (warmupTimer === null) warmupTimer = setTimeout(() => void runWarmup(), WARMUP_DELAY_MS)
  }

  function cancelBackgroundWork() {
    generation += 1
    pagingRuns.clear()
    warmupQueue.clear()
    detail.forgetRunningHydrations()
    for (const load of otherLoads.values()) load.controller.abort()
    otherLoads.clear()
    if (warmupTimer !== null) clearTimeout(warmupTimer)
    warmupTimer = null
  }

  function stopSaveTimer() {
    if (saveTimer !== null) clearTimeout(saveTimer)
    saveTimer = null
  }

  function dropRuntimeCaches() {
    snapshots.clear()
    pendingWrites.clear()
    snapshotsChanged()
    detail.forgetFinishedHydrations()
    abortShownLoadsExcept(null)
    cancelBackgroundWork()
    stopSaveTimer()
    stopPrefetch()
  }

  // --- opening and moving --------------------------------------------------

  async function openContext(target: MailboxContext, startToken: string | null, options: LoadOptions) {
    const key = contextKey(target)
    if (target.type === 'query') {
      if (!target.query.trim()) searchBridge.value = []
      else if (context.value.type === 'folder' && sortedPageNumbers(pageCache.value).length > 0) {
        searchBridge.value = messagesInPageOrder(pageCache.value)
        bridgeInbox = contextInbox(context.value)
      }
    }
    abortShownLoadsExcept(key)
    if (!options.force && snapshots.has(key) && snapshotHasContent(snapshots.get(key)!)) {
      rememberShown()
      const memory = snapshots.get(key)!
      showContext(target)
      setLive(copySnapshot(memory))
      prefetchFrom(currentPage.value)
      if (!(options.skipNetworkIfFresh && isSnapshotFresh(memory))) refreshFirstPageInBackground(target)
      return livePageResult()
    }
    rememberShown()
    showContext(target)
    resetPagination(target.maxResults)
    if (startToken) pageStartTokens.value = { 1: startToken }
    if (options.preferCache) {
      const restored = await restoreShownFromCaches({ allowStale: true })
      if (key !== shownKey) return null
      if (restored) {
        const fresh = isSnapshotFresh(restored)
        if (options.skipNetworkIfFresh && fresh) {
          prefetchFrom(currentPage.value)
          return livePageResult()
        }
        if (!options.force) {
          refreshFirstPageInBackground(target)
          if (fresh) prefetchFrom(currentPage.value)
          return livePageResult()
        }
      }
    }
    return loadShownPage(1, true, target)
  }

  const loadFolder = (folderKey: string, size = DEFAULT_PAGE_SIZE, startToken: string | null = null, options: LoadOptions = {}) =>
    openContext(folderContext(folderKey, size), startToken, options)

  const folderLoader =
    (folder: string) =>
    (size = DEFAULT_PAGE_SIZE, startToken: string | null = null, options: LoadOptions = {}) =>
      loadFolder(folder, size, startToken, options)

  const loadMessages = (query: string, size = DEFAULT_PAGE_SIZE, startToken: string | null = null, options: SearchLoadOptions = {}) =>
    openContext(queryContext(query, size, options.folder), startToken, options)

  const searchMessages = (query: string, options: { maxResults?: number; folder?: string } = {}) =>
    loadMessages(query, options.maxResults ?? DEFAULT_PAGE_SIZE, null, { folder: options.folder })

  async function goToPage(page: number): Promise<PageResult | null> {
    if (!Number.isInteger(page) || page < 1) return null
    if (knownLastPage.value !== null && page > knownLastPage.value) return null
    const previous = currentPage.value
    const target = context.value
    const key = shownKey
    currentPage.value = page
    let result: PageResult | null
    if (pageCache.value[page]) result = livePageResult(page)
    else {
      try {
        result = await loadShownPage(page, false, target)
      } catch (failure) {
        if (key === shownKey) currentPage.value = previous
        throw failure
      }
      if (key !== shownKey || !result) return null
    }
    prefetchFrom(page)
    runBackgroundPaging(target).catch((failure) => debugLine('[Email] Background pagination sync skipped:', failure))
    detail.hydrateAfterPageMove(page)
    return result
  }

  const hasCachedPage = (page: number) => pageCache.value[page] !== undefined

  /**
   * A fresh page 1 laid over the cached pages of the shown context: new mail on
   * top, the rest moved down the cached pages, the user's page and open message kept.
   */
  function keepPlaceWithFirstPage(reply: MessagePage): PageResult {
    // Read now, not before the request: the user may have paged on meanwhile.
    const before = liveSnapshot()
    const pages = sortedPageNumbers(before.pageCache)
    const cached = messagesInPageOrder(before.pageCache)
    const fresh = mergePage(reply.messages, knownCopies(before.pageCache, currentMessage.value))
    const freshIds = new Set(fresh.map((m) => m.id))
    const rest = cached.filter((m) => !freshIds.has(m.id))
    const replyEstimate = typeof reply.resultSizeEstimate === 'number' ? reply.resultSizeEstimate : 0
    const estimate = Math.max(fresh.length, replyEstimate)
    const keep = Math.max(fresh.length, estimate > 0 ? Math.min(cached.length, estimate) : cached.length)
    const combined = [...fresh, ...rest].slice(0, keep)
    const next = typeof reply.nextPageToken === 'string' && reply.nextPageToken ? reply.nextPageToken : null

    const newPages: PageCache = {}
    let offset = 0
    for (const page of pages.includes(1) ? pages : [1, ...pages]) {
      const take = page === 1 ? fresh.length : before.pageCache[page]?.length || pageSize.value
      const chunk = combined.slice(offset, offset + take)
      if (chunk.length === 0) break
      newPages[page] = chunk
      offset += take
      if (page === 1 && !next) break
    }
    let tokens: PageStartTokens = { 1: null }
    if (next) tokens = { ...before.pageStartTokens, 1: null, 2: next }
    const highest = sortedPageNumbers(newPages).at(-1) ?? 1
    setLive({
      ...before,
      cachedAt: Date.now(),
      pageCache: newPages,
      pageStartTokens: tokens,
      currentPage: Math.min(before.currentPage, highest),
      knownLastPage: next ? before.knownLastPage : 1,
      resultSizeEstimate: estimate,
    })
    saveLive()

    const open = currentMessage.value
    if (open) {
      const onPage = messagesInPageOrder(newPages).find((m) => m.id === open.id)
      const merged = mergeMessage(onPage ?? open, open)
      currentMessage.value = merged
      if (!merged.is_preview) void cache.setMessage(merged, messageCacheId(merged.id, context.value))
    }
    return livePageResult()
  }

  /** With force: page 1 again, new mail on top, the rest moved down the cached pages, the user's page kept. */
  async function refreshMessages(options: { force?: boolean } = {}): Promise<PageResult | null> {
    const target = context.value
    if (!options.force) return openContext(target, null, {})
    if (sortedPageNumbers(pageCache.value).length === 0) return openContext(target, null, { force: true })
    const key = shownKey
    let reply: MessagePage
    const loaded = await track(shownLoads, pageKey(key, 1), async (signal) => {
      reply = await fetchPage(target, null, signal, true)
      return signal.aborted ? null : pageResultOf([], reply.nextPageToken, reply.resultSizeEstimate)
    })
    if (!loaded) return null
    if (key !== shownKey) return pageResultOf(mergePage(reply!.messages, new Map()), reply!.nextPageToken, reply!.resultSizeEstimate)
    return keepPlaceWithFirstPage(reply!)
  }

  /**
   * A first page fetched elsewhere for `folderKey`: laid over the shown pages
   * keeping the user's place when that folder is shown with pages, else shown
   * from scratch as `hydrateMailbox` does.
   */
  function applyFreshFirstPage(folderKey: string, size = DEFAULT_PAGE_SIZE, data: MailboxBootstrap = {}): MailboxView {
    const key = contextKey(folderContext(folderKey, size))
    if (key !== shownKey || sortedPageNumbers(pageCache.value).length === 0) return hydrateMailbox(folderKey, size, data)
    if (data.profile) userProfile.value = data.profile
    if (Array.isArray(data.labels) && data.labels.length > 0) labels.value = data.labels
    keepPlaceWithFirstPage(data)
    return mailboxView()
  }

  async function loadAllMessagesForCurrentContext(pageLimit = Infinity): Promise<PagingSummary> {
    return runBackgroundPaging(context.value, pageLimit)
  }

  async function preloadCommonFolders(options: PreloadOptions = {}): Promise<Record<string, FolderSummary>> {
    const folders = [...new Set(options.folders ?? warmupFolderKeys('inbox'))]
    const size = options.maxResults ?? DEFAULT_PAGE_SIZE
    const limit = options.maxPagesPerFolder ?? (options.loadAllPages ? BACKGROUND_PAGE_LIMIT : 1)
    const result: Record<string, FolderSummary> = {}
    let completed = 0
    const report = (progress: PreloadProgress) => options.onProgress?.(progress)
    const countsOf = (snapshot: MailboxSnapshot): FolderSummary => ({
      messageCount: messagesInPageOrder(snapshot.pageCache).length,
      resultSizeEstimate: snapshot.resultSizeEstimate,
    })
    const preloadOne = async (folder: string): Promise<FolderSummary> => {
      const target = folderContext(folder, size)
      const snapshot = await readSnapshot(contextKey(target), size, true)
      if (snapshotHasContent(snapshot) && !options.refreshCachedFolders && !options.loadAllPages) return countsOf(snapshot)
      const last = snapshot.knownLastPage
      if (last !== null && Array.from({ length: last }, (_, i) => i + 1).every((p) => snapshot.pageCache[p])) {
        return countsOf(snapshot)
      }
      report({ folder, completedFolders: completed, totalFolders: folders.length, status: 'starting' })
      return runBackgroundPaging(target, limit)
    }
    for (let i = 0; i < folders.length; i += PAIR) {
      const pair = folders.slice(i, i + PAIR)
      const outcomes = await Promise.all(pair.map(preloadOne))
      pair.forEach((folder, index) => {
        completed += 1
        const outcome = outcomes[index]
        result[folder] = outcome
        report({
          folder,
          completedFolders: completed,
          totalFolders: folders.length,
          status: 'completed',
          messageCount: outcome?.messageCount ?? 0,
          resultSizeEstimate: outcome?.resultSizeEstimate ?? 0,
        })
      })
    }
    return result
  }

  // --- whole mailboxes -----------------------------------------------------

  function mailboxView(): MailboxView {
    return { profile: userProfile.value, labels: labels.value, ...livePageResult() }
  }

  /** Shows a folder from a first-load payload; its folder previews become snapshots of the same scope. */
  function hydrateMailbox(folderKey: string, size = DEFAULT_PAGE_SIZE, data: MailboxBootstrap = {}): MailboxView {
    const target = folderContext(folderKey, size)
    rememberShown()
    abortShownLoadsExcept(contextKey(target))
    showContext(target)
    resetPagination(size)
    currentMessage.value = null
    if ('profile' in data) userProfile.value = data.profile ?? null
    if (Array.isArray(data.labels)) labels.value = data.labels
    applyToLive(1, null, data)
    for (const [folder, page] of Object.entries(data.prefetchedFolders ?? {})) {
      if (!page || typeof page !== 'object') continue
      const scoped = rescopeFolderKey(folderKey, folder)
      if (scoped === folderKey) continue
      const snapshot = { ...emptySnapshot(size), profile: userProfile.value, labels: labels.value }
      saveSnapshot(contextKey(folderContext(scoped, size)), applyPageToSnapshot(snapshot, 1, null, page))
    }
    return { profile: userProfile.value, labels: labels.value, ...pageResultOf(messages.value, data.nextPageToken, data.resultSizeEstimate) }
  }

  async function bootstrapMailbox(
    folderKey = 'inbox',
    size = DEFAULT_PAGE_SIZE,
    options: { preferCache?: boolean; skipNetworkIfFresh?: boolean; force?: boolean } = {},
  ): Promise<MailboxView | null> {
    const target = folderContext(folderKey, size)
    const key = contextKey(target)
    rememberShown()
    abortShownLoadsExcept(key)
    showContext(target)
    resetPagination(size)
    if (options.preferCache && !options.force) {
      const restored = await restoreShownFromCaches({ allowStale: true })
      if (key !== shownKey) return null
      if (restored && options.skipNetworkIfFresh && isSnapshotFresh(restored)) {
        prefetchFrom(currentPage.value)
        return mailboxView()
      }
    }
    const fallback = async () => {
      const page = await openContext(target, null, { force: true })
      return page ? { profile: userProfile.value, labels: labels.value, ...page } : null
    }
    if (routeLatches.bootstrap === 'unavailable') return fallback()
    const query = new URLSearchParams({
      folder: plainFolderOf(folderKey),
      max_results: String(size),
      include_profile: 'true',
      include_labels: 'true',
    })
    let reply: MailboxBootstrap
    try {
      reply = await request<MailboxBootstrap>(`${providerApiPrefix()}/bootstrap?${query}`, {}, true)
    } catch (failure) {
      if (!isMissingRoute(failure)) throw failure
      routeLatches.bootstrap = 'unavailable'
      return fallback()
    }
    routeLatches.bootstrap = 'available'
    if (key !== shownKey) return null
    return hydrateMailbox(folderKey, size, reply ?? {})
  }

  async function restoreMailboxFromCache(
    folderKey = 'inbox',
    size = DEFAULT_PAGE_SIZE,
    options: RestoreOptions = {},
  ): Promise<MailboxView | null> {
    const target = folderContext(folderKey, size)
    const key = contextKey(target)
    if (options.snapshotCurrentContext !== false) rememberShown()
    if (options.resetTransientState) {
      detail.forgetTransientState()
      abortShownLoadsExcept(null)
      cancelBackgroundWork()
    } else abortShownLoadsExcept(key)
    showContext(target)
    resetPagination(size)
    currentMessage.value = null
    if ('profile' in options) userProfile.value = options.profile && Object.keys(options.profile).length ? options.profile : null
    if (Array.isArray(options.labels)) labels.value = options.labels
    const restored = await restoreShownFromCaches({
      allowStale: options.allowStale !== false,
      preferPersistentCache: options.preferPersistentCache,
    })
    if (!restored || key !== shownKey) return null
    return mailboxView()
  }

  function resetRuntimeState(folderKey = 'inbox', size = DEFAULT_PAGE_SIZE) {
    dropRuntimeCaches()
    detail.forgetTransientState()
    showContext(folderContext(folderKey, size))
    currentMessage.value = null
    userProfile.value = null
    labels.value = []
    error.value = null
    searchBridge.value = []
    resetPagination(size)
  }

  // --- snapshot queries ----------------------------------------------------

  async function getCachedMailboxSnapshot(
    folderKey = 'inbox',
    size = DEFAULT_PAGE_SIZE,
    options: { preferPersistentCache?: boolean; allowStale?: boolean } = {},
  ): Promise<CachedSnapshotView | null> {
    const key = contextKey(folderContext(folderKey, size))
    let snapshot: MailboxSnapshot | null = key === shownKey ? liveSnapshot() : (snapshots.get(key) ?? null)
    if (snapshot && !snapshotHasContent(snapshot)) snapshot = null
    if (!snapshot && options.preferPersistentCache !== false) {
      snapshot = await cache.getMailboxContext(key, options.allowStale === false ? maxContextAgeMs : Infinity)
    }
    if (!snapshot) return null
    let firstMissing = 1
    while (snapshot.pageCache[firstMissing]) firstMissing += 1
    return {
      profile: snapshot.profile ? { ...snapshot.profile } : null,
      labels: snapshot.labels.map((label) => ({ ...label })),
      messages: messagesInPageOrder(snapshot.pageCache),
      nextPageToken: snapshot.knownLastPage === null ? (snapshot.pageStartTokens[firstMissing] ?? null) : null,
      resultSizeEstimate: snapshot.resultSizeEstimate,
      pageSize: snapshot.pageSize,
      cachedAt: snapshot.cachedAt || Date.now(),
    }
  }

  const hasContextSnapshot = (target: MailboxContext, size = target.maxResults) =>
    snapshots.has(contextKey({ ...target, maxResults: size }))

  async function isCurrentContextFresh(maxAgeMs = maxContextAgeMs): Promise<boolean> {
    return (await cache.getMailboxContext(shownKey, maxAgeMs)) !== null
  }

  // --- the message side ----------------------------------------------------

  const core: PagerCore = {
    userProfile,
    labels,
    currentMessage,
    context,
    pageSize,
    pageCache,
    totalMessagesEstimate,
    searchBridge,
    snapshots,
    latches: routeLatches,
    shownKey: () => shownKey,
    generation: () => generation,
    request,
    saveLive,
    saveSnapshot,
    snapshotsChanged,
    readSnapshot,
    runBackgroundPaging,
    queueFolderWarmup,
    dropRuntimeCaches,
  }
  const detail: MessageOperations = createMessageOperations(core)

  const searchPoolRevision: ComputedRef<SearchPoolRevision> = computed(() => {
    void snapshotRevision.value
    const shown = context.value
    let snapshotRows = 0
    for (const snapshot of snapshots.values()) snapshotRows += messagesInPageOrder(snapshot.pageCache).length
    return {
      pageRows: messagesInPageOrder(pageCache.value).length,
      snapshotRows,
      bridge: searchBridge.value.length,
      snapKeys: snapshots.size,
      ctx: shown.type === 'query' ? `${shown.account ?? ''}\u0000${shown.folder ?? ''}\u0000${shown.query}` : `folder\u0000${shown.folder}`,
    }
  })

  return {
    // observable state
    userProfile,
    labels,
    messages,
    currentMessage,
    currentPage,
    pageSize,
    totalMessagesEstimate,
    isLoading,
    error,
    context,
    knownLastPage,
    pageCache,
    pageStartTokens,
    searchBridge,
    totalPages,
    hasMoreMessages,
    isPaginationFullyResolved,
    isAtKnownLastPage,
    unreadCount,
    starredCount,
    searchPoolRevision,
    maxContextAgeMs,
    // opening and moving
    loadFolder,
    loadInbox: folderLoader('inbox'),
    loadSent: folderLoader('sent'),
    loadDrafts: folderLoader('drafts'),
    loadStarred: folderLoader('starred'),
    loadUnread: folderLoader('unread'),
    loadMessages,
    searchMessages,
    goToPage,
    hasCachedPage,
    refreshMessages,
    applyFreshFirstPage,
    loadAllMessagesForCurrentContext,
    preloadCommonFolders,
    hydrateMailbox,
    bootstrapMailbox,
    restoreMailboxFromCache,
    resetRuntimeState,
    getCachedMailboxSnapshot,
    hasContextSnapshot,
    isCurrentContextFresh,
    // messages, actions, pools and texts
    ...detail.api,
  }
}

