// The mailbox on screen: which inbox and folder the pager shows, opening,
// paging, search, refresh and the start-up preload, the folder counts, and
// the list getters for one inbox, local search and All Inboxes. It owns the
// one pager; the pager keeps the page number of an inbox.
import { defineStore } from 'pinia'
import { computed, markRaw, ref, shallowRef } from 'vue'
import { getMailToken } from '../api/mailApi'
import { MISSING_SESSION_TEXT } from '../mail/folderPage'
import {
  createMailboxPager,
  maxContextAgeMs,
  type MailboxBootstrap,
  type MailProfile,
  type PreloadProgress,
} from '../mail/pager/mailboxPager'
import { accountFolderKey, contextKey, folderContext, plainFolderOf, queryContext } from '../mail/pager/keys'
import { normalizeMessage, type MailMessage } from '../mail/pager/normalize'
import { errorText } from '../platform/raceWithTimeout'
import type { InboxAccount } from '../services/inboxRegistry'
import { isHollowMailboxReply, messageMatchesQuery, normalizeSearchQuery } from '../services/localSearch'
import { feedNotificationSnapshot, fetchAccountMailbox } from './accountMailbox'
import { useAccountsStore } from './accounts'
import { useAllInboxesStore } from './allInboxes'
import { useContactsStore } from './contacts'
import { useInboxSnapshotsStore, type AccountMemory } from './inboxSnapshots'
import { useMessageActionsStore } from './messageActions'
import { useProductAccountStore } from './productAccount'
import {
  ACCOUNT_DELETED_TEXT,
  ALL_INBOXES_ID,
  afterSettled,
  holdWhileRunning,
  INBOX_GONE_TEXT,
  NO_INBOX_TEXT,
  NO_MAILBOX_DATA_TEXT,
  PAGE_SIZE,
  PRELOAD_FOLDERS,
  folderLabel,
  mailboxKey,
  messageKey,
  normalizeFolder,
  payloadPageSize,
  readErrorDetail,
  participating,
  resolveDefaultMailbox,
  sortNewestFirst,
  zeroFolderEstimates,
  type FolderEstimates,
  type FolderSnapshot,
  type MailboxScope,
  type PageResult,
} from './shared'
import { useStatusStore } from './status'

export type MailboxListTab = 'messages' | 'all_files'

/** Options of loading one inbox folder. */
export interface AccountFolderOptions {
  force?: boolean
  preferCache?: boolean
  skipNetworkIfFresh?: boolean
  updateViewState?: boolean
  refreshCounts?: boolean
}

export const MIN_VISIBLE_REFRESH_MS = 450
/** Folders the preload asks for at once. */
const PRELOAD_PAIR = 2
const NO_ACTIVE_MAILBOX_TEXT = 'No active mailbox is available.'

export interface OpenOptions {
  force?: boolean
  preferCache?: boolean
  skipNetworkIfFresh?: boolean
}

export interface SwitchOptions extends OpenOptions {
  folder?: string
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))
const debug = (text: string, failure: unknown) => console.debug(text, errorText(failure))
const finiteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)

export const useMailboxStore = defineStore('mailbox', () => {
  const s = {
    /** The folder on screen. */
    currentFolder: ref('inbox'),
    /** One inbox, or All Inboxes. */
    mailboxScope: ref<MailboxScope>('account'),
    /** Account id (or "all") whose opening is under way. */
    switchingMailboxId: ref<string | null>(null),
    /** Mailbox key of the mailbox on screen, and of the one being opened. */
    loadedMailboxKey: ref<string | null>(null),
    pendingMailboxKey: ref<string | null>(null),
    /** Profile of the mailbox on screen (a made-up one in All Inboxes). */
    userProfile: shallowRef<MailProfile | null>(null),
    /** Text of the search field. */
    searchQuery: ref(''),
    /** Message counts shown per folder. */
    folderEstimates: ref<FolderEstimates>(zeroFolderEstimates()),
    /** A visible load is under way. */
    loading: ref(false),
    refreshing: ref(false),
    startupPreloading: ref(false),
    startupPreloadMessage: ref(''),
    startupPreloadCompletedFolders: ref(0),
    startupPreloadTotalFolders: ref(0),
    showSidebar: ref(true),
    mailboxListTab: ref<MailboxListTab>('messages'),
    attachmentInventoryHydrating: ref(false),
  }
  // Raw: its refs are read as refs, never unwrapped through the store.
  const pager = markRaw(createMailboxPager())
  const mem = {
    refreshRun: null as Promise<null | undefined> | null,
    labelsRun: null as ReturnType<typeof pager.loadLabels> | null,
    preloadRun: null as Promise<unknown> | null,
    /** The held token the running preload asks with. */
    preloadToken: null as string | null,
    preloadGeneration: 0,
    /** "<account id>\u0000<folder>" -> running background refresh */
    backgroundRefreshes: new Map<string, Promise<FolderSnapshot | null>>(),
  }
  const accountsStore = useAccountsStore()
  const allInboxes = useAllInboxesStore()
  const contacts = useContactsStore()
  const inboxSnapshots = useInboxSnapshotsStore()
  const messageActions = useMessageActionsStore()
  const productAccount = useProductAccountStore()
  const status = useStatusStore()

  // --- modes -----------------------------------------------------------------

  const inAllInboxes = computed(() => s.mailboxScope.value === 'all')
  const currentMailboxLabel = computed(() => {
    if (inAllInboxes.value) return 'All Inboxes'
    return accountsStore.activeAccount?.userEmail || accountsStore.userEmail || 'Ostrafen'
  })
  const isSearchActive = computed(() => s.searchQuery.value.trim() !== '')
  const searchShown = computed(() => isSearchActive.value && s.mailboxListTab.value === 'messages')
  const allInboxesSearchShown = computed(() => inAllInboxes.value && searchShown.value)
  const localSearchShown = computed(() => !inAllInboxes.value && searchShown.value)

  const mergedSnapshot = computed(() => allInboxes.mergedSnapshot(s.currentFolder.value) ?? null)
  const normalizedQuery = computed(() => normalizeSearchQuery(s.searchQuery.value))

  /** All Inboxes search results that also match the typed query here. */
  const filteredSearchResults = computed(() => {
    const query = normalizedQuery.value
    return query ? allInboxes.searchResults.filter((m) => messageMatchesQuery(m, query)) : allInboxes.searchResults
  })

  /** The pager's search pool of the folder on screen, matching the typed query, newest first. */
  const localMatches = computed<MailMessage[]>(() => {
    if (!localSearchShown.value) return []
    void pager.searchPoolRevision.value
    const query = normalizedQuery.value
    return sortNewestFirst(pager.getSearchMatchPool(s.currentFolder.value).filter((m) => messageMatchesQuery(m, query)))
  })

  const pageOf = <T>(list: readonly T[], page: number, size: number) => list.slice((page - 1) * size, page * size)

  // --- getters -----------------------------------------------------------------

  const currentMailboxLoaded = computed(
    () => s.loadedMailboxKey.value === mailboxKey(s.mailboxScope.value, accountsStore.activeAccountId, s.currentFolder.value),
  )

  const messages = computed<MailMessage[]>(() => {
    if (allInboxesSearchShown.value) {
      return pageOf(filteredSearchResults.value, allInboxes.searchCurrentPage, allInboxes.searchPageSize)
    }
    if (inAllInboxes.value) {
      return pageOf(mergedSnapshot.value?.messages ?? [], allInboxes.allInboxesCurrentPage, allInboxes.allInboxesPageSize)
    }
    return pager.messages.value
  })

  const labels = computed(() => (inAllInboxes.value ? [] : pager.labels.value))

  const currentPage = computed(() => {
    if (allInboxesSearchShown.value) return allInboxes.searchCurrentPage
    if (inAllInboxes.value) return allInboxes.allInboxesCurrentPage
    return pager.currentPage.value
  })

  const totalPages = computed(() => {
    if (allInboxesSearchShown.value) {
      return Math.max(1, Math.ceil(filteredSearchResults.value.length / allInboxes.searchPageSize))
    }
    if (inAllInboxes.value) {
      const merged = mergedSnapshot.value
      return merged ? Math.max(1, Math.ceil(merged.messages.length / allInboxes.allInboxesPageSize)) : 1
    }
    if (localSearchShown.value) {
      return Math.max(1, pager.totalPages.value, Math.ceil(localMatches.value.length / pager.pageSize.value))
    }
    return pager.totalPages.value
  })

  const hasMoreMessages = computed(() => {
    if (inAllInboxes.value) return currentPage.value < totalPages.value
    if (localSearchShown.value) {
      return pager.currentPage.value * pager.pageSize.value < localMatches.value.length || pager.hasMoreMessages.value
    }
    return pager.hasMoreMessages.value
  })

  const isAtAbsoluteEndOfMessageList = computed(() =>
    inAllInboxes.value ? currentPage.value >= totalPages.value : pager.isAtKnownLastPage.value,
  )

  const totalMessagesEstimate = computed(() => {
    if (allInboxesSearchShown.value) return Math.max(allInboxes.searchResultSizeEstimate, filteredSearchResults.value.length)
    if (inAllInboxes.value) {
      const merged = mergedSnapshot.value
      return merged ? Math.max(merged.resultSizeEstimate, merged.messages.length) : 0
    }
    if (localSearchShown.value) return Math.max(pager.totalMessagesEstimate.value, localMatches.value.length)
    return pager.totalMessagesEstimate.value
  })

  const folderCounts = computed(() => {
    const folder = s.currentFolder.value
    const counts = { ...s.folderEstimates.value }
    counts[folder] = Math.max(counts[folder] ?? 0, totalMessagesEstimate.value)
    return counts
  })
  const unreadCount = computed(() => folderCounts.value.unread ?? 0)
  const starredCount = computed(() => folderCounts.value.starred ?? 0)

  const filteredMessages = computed<MailMessage[]>(() =>
    localSearchShown.value ? pageOf(localMatches.value, pager.currentPage.value, pager.pageSize.value) : messages.value,
  )

  const attachmentInventoryMessages = computed<MailMessage[]>(() => {
    const folder = s.currentFolder.value
    const folders = folder === 'sent' ? ['sent'] : [folder, 'sent']
    const all = inAllInboxes.value
    const byKey = new Map<string, MailMessage>()
    const richness = (m: MailMessage) => m.body_text.length + m.body_html.length + m.snippet.length
    const add = (message: MailMessage, sourceFolder: string) => {
      if (!message?.id) return
      const copy = all && !message.mailbox_source_folder ? { ...message, mailbox_source_folder: sourceFolder } : message
      const key = `${copy.mailbox_account_id ?? ''}\u0000${copy.id}`
      const held = byKey.get(key)
      if (!held) {
        byKey.set(key, copy)
        return
      }
      const laterRicher =
        copy.attachments.length > held.attachments.length ||
        (copy.attachments.length === held.attachments.length && richness(copy) >= richness(held))
      const [richer, other] = laterRicher ? [copy, held] : [held, copy]
      byKey.set(key, {
        ...other,
        ...richer,
        attachments: other.attachments.length > richer.attachments.length ? other.attachments : richer.attachments,
        body_text: richer.body_text || other.body_text,
        body_html: richer.body_html || other.body_html,
        snippet: richer.snippet || other.snippet,
      })
    }
    if (allInboxesSearchShown.value) filteredSearchResults.value.forEach((m) => add(m, folder))
    else if (localSearchShown.value) localMatches.value.forEach((m) => add(m, folder))
    else if (all) {
      mergedSnapshot.value?.messages.forEach((m) => add(m, folder))
      for (const account of participatingAccounts()) {
        for (const name of folders) inboxSnapshots.getInboxSnapshot(account.id, name)?.messages.forEach((m) => add(m, name))
      }
    } else {
      void pager.searchPoolRevision.value
      for (const m of pager.getCachedMessagesForFolders(folders)) add(m, m.mailbox_source_folder ?? folder)
      for (const m of pager.getSearchMatchPool(folder)) add(m, folder)
      pager.messages.value.forEach((m) => add(m, folder))
    }
    filteredMessages.value.forEach((m) => add(m, folder))
    if (pager.currentMessage.value) add(pager.currentMessage.value, folder)
    if (messageActions.selectedMessagePreview) add(messageActions.selectedMessagePreview, folder)
    return [...byKey.values()]
  })

  function pageResult(): PageResult {
    return {
      messages: messages.value,
      nextPageToken: hasMoreMessages.value ? (inAllInboxes.value ? 'local' : 'cached') : null,
      resultSizeEstimate: totalMessagesEstimate.value,
    }
  }

  // --- small steps -----------------------------------------------------------------

  const findAccount = (id: string | null | undefined) => accountsStore.findAccount(id)
  const activeAccount = () => findAccount(accountsStore.activeAccountId) ?? null
  const hasInboxSession = () => accountsStore.isAuthenticated && !!getMailToken()
  const participatingAccounts = () => participating(accountsStore.accounts)

  /** The pager's folder key of a folder in the current inbox or scope. */
  function scopedFolderKey(folder: string, scope: MailboxScope = s.mailboxScope.value): string {
    if (scope === 'all') return `all:${folder}`
    const id = accountsStore.activeAccountId
    return id ? accountFolderKey(id, folder) : folder
  }

  function setView(folder: string, options: { scope?: MailboxScope; clearSearch?: boolean } = {}) {
    s.currentFolder.value = folder
    if (options.scope) s.mailboxScope.value = options.scope
    messageActions.closeMessage()
    allInboxes.allInboxesCurrentPage = 1
    s.mailboxListTab.value = 'messages'
    if (options.clearSearch) {
      allInboxes.clearSearchResults()
      s.searchQuery.value = ''
    }
  }

  function markPending(key: string) {
    if (s.loadedMailboxKey.value && s.loadedMailboxKey.value !== key) s.userProfile.value = null
    s.pendingMailboxKey.value = key
  }

  function markLoaded(key: string) {
    s.loadedMailboxKey.value = key
    if (s.pendingMailboxKey.value === key) s.pendingMailboxKey.value = null
  }

  function clearPending(key: string) {
    if (s.pendingMailboxKey.value === key) s.pendingMailboxKey.value = null
  }

  /** All mailbox data forgotten: no mailbox is open or opening. */
  function forgetMailboxKeys() {
    s.switchingMailboxId.value = null
    s.loadedMailboxKey.value = null
    s.pendingMailboxKey.value = null
  }

  function setFolderCount(folder: string, estimate: unknown) {
    if (!finiteNumber(estimate)) return
    s.folderEstimates.value = { ...s.folderEstimates.value, [folder]: Math.max(0, estimate) }
  }

  /** A count raised or lowered by a message action; never below 0. */
  function adjustFolderCount(folder: string, delta: number) {
    if (delta === 0) return
    const counts = s.folderEstimates.value
    s.folderEstimates.value = { ...counts, [folder]: Math.max(0, (counts[folder] ?? 0) + delta) }
  }

  function resetPreloadProgress() {
    s.startupPreloading.value = false
    s.startupPreloadMessage.value = ''
    s.startupPreloadCompletedFolders.value = 0
    s.startupPreloadTotalFolders.value = 0
  }

  /** A newer preload may start; the running one's reports and final reset are ignored. */
  function forgetRunningPreload() {
    mem.preloadGeneration += 1
    mem.preloadRun = null
  }

  function resetMailboxView(folder = 'inbox', pageSize = PAGE_SIZE, scope: MailboxScope = 'account') {
    forgetRunningPreload()
    resetPreloadProgress()
    pager.resetRuntimeState(scopedFolderKey(folder, scope), pageSize)
    allInboxes.reset()
    s.folderEstimates.value = zeroFolderEstimates()
    messageActions.closeMessage()
    s.searchQuery.value = ''
    s.currentFolder.value = folder
    s.mailboxScope.value = scope
    s.mailboxListTab.value = 'messages'
    s.userProfile.value = null
    s.loadedMailboxKey.value = null
    s.pendingMailboxKey.value = null
  }

  // --- snapshots and memory --------------------------------------------------------

  /** A snapshot of a mailbox payload; what it lacks comes from the fallback, then from what is shown. */
  function buildSnapshot(
    payload: Partial<MailboxBootstrap> & Record<string, unknown> | null | undefined,
    fallback: Partial<FolderSnapshot> = {},
    pageSize = PAGE_SIZE,
  ): FolderSnapshot | null {
    if (!payload && !fallback.messages) return null
    const from = payload ?? {}
    const rawMessages = Array.isArray(from.messages) ? from.messages : (fallback.messages ?? pager.messages.value)
    const next = from.nextPageToken
    return {
      profile: from.profile ?? fallback.profile ?? s.userProfile.value ?? null,
      labels: Array.isArray(from.labels) ? from.labels : (fallback.labels ?? pager.labels.value),
      messages: rawMessages.map(normalizeMessage),
      nextPageToken: typeof next === 'string' && next ? next : payload ? null : (fallback.nextPageToken ?? null),
      resultSizeEstimate: finiteNumber(from.resultSizeEstimate) ? from.resultSizeEstimate : (fallback.resultSizeEstimate ?? 0),
      pageSize: payloadPageSize(from, pageSize),
      cachedAt: Date.now(),
    }
  }

  function recordAccountMemory(accountId: string, given: Partial<AccountMemory> = {}) {
    const held = inboxSnapshots.memoryOf(accountId)
    inboxSnapshots.remember(accountId, {
      profile: given.profile ?? held?.profile ?? s.userProfile.value ?? null,
      labels: given.labels ?? held?.labels ?? pager.labels.value,
      folderEstimates: { ...(held?.folderEstimates ?? zeroFolderEstimates()), ...(given.folderEstimates ?? s.folderEstimates.value) },
    })
  }

  /** Reads an inbox folder's snapshot back from the pager's cache into the store's copy. */
  async function restoreAccountSnapshot(account: InboxAccount, folder: string): Promise<FolderSnapshot | null> {
    const cached = await pager.getCachedMailboxSnapshot(accountFolderKey(account.id, folder), PAGE_SIZE, {
      allowStale: true,
      preferPersistentCache: true,
    })
    if (!cached) return null
    const snapshot: FolderSnapshot = { ...cached, messages: cached.messages.map(normalizeMessage) }
    inboxSnapshots.setInboxSnapshot(account.id, folder, snapshot)
    inboxSnapshots.rememberProfileAndLabels(account.id, snapshot)
    if (inAllInboxes.value && s.currentFolder.value === folder) allInboxes.remergeAllInboxes(folder, { preservePage: true })
    return snapshot
  }

  const restoreInBackground = (account: InboxAccount, folder: string) =>
    void restoreAccountSnapshot(account, folder).catch((failure) => debug('[EmailStore] Snapshot read-back skipped:', failure))

  // --- showing a payload -------------------------------------------------------------

  function applyMailboxPayload(folder: string, payload: MailboxBootstrap, pageSize = PAGE_SIZE, scope?: MailboxScope) {
    const shownScope: MailboxScope = scope ?? (folder === 'all' ? 'all' : s.mailboxScope.value)
    const plain = normalizeFolder(folder)
    setView(plain, { scope: shownScope, clearSearch: true })
    pager.hydrateMailbox(scopedFolderKey(plain, shownScope), pageSize, payload)
    markLoaded(mailboxKey(shownScope, accountsStore.activeAccountId, plain))
    if ('profile' in payload) s.userProfile.value = pager.userProfile.value ?? null
    setFolderCount(plain, pager.totalMessagesEstimate.value)
    const snapshot = buildSnapshot(payload as MailboxBootstrap & Record<string, unknown>, {}, pageSize)
    if (!snapshot) return
    if (shownScope === 'all') {
      allInboxes.setMerged(plain, snapshot)
      return
    }
    const active = activeAccount()
    if (!active) return
    inboxSnapshots.setInboxSnapshot(active.id, plain, snapshot)
    restoreInBackground(active, plain)
    allInboxes.dropMerged(plain)
    recordAccountMemory(active.id)
  }

  // --- loading an inbox folder ---------------------------------------------------------------

  const onScreen = (account: InboxAccount, folder: string) =>
    s.mailboxScope.value === 'account' && accountsStore.activeAccountId === account.id && s.currentFolder.value === folder

  /** The fresh first page of a folder shown by the pager: marks, profile, count, the snapshot and memory. */
  function showFetched(account: InboxAccount, folder: string, fallback: Partial<FolderSnapshot>) {
    const key = mailboxKey('account', account.id, folder)
    markLoaded(key)
    s.userProfile.value = pager.userProfile.value ?? fallback.profile ?? null
    setFolderCount(folder, pager.totalMessagesEstimate.value)
    allInboxes.dropMerged(folder)
  }

  function refreshAccountFolderInBackground(account: InboxAccount, folder: string): Promise<FolderSnapshot | null> {
    const key = `${account.id}\u0000${folder}`
    const running = mem.backgroundRefreshes.get(key)
    if (running) return running
    const run = (async () => {
      try {
        const reply = await fetchAccountMailbox(account, folder, { includeProfile: true, includeLabels: true })
        const mailbox = reply?.mailbox
        if (!mailbox) return null
        const old = inboxSnapshots.getInboxSnapshot(account.id, folder)
        const remembered = inboxSnapshots.memoryOf(account.id)
        if (onScreen(account, folder)) {
          // The user may have paged on or opened a message meanwhile: both stay.
          pager.applyFreshFirstPage(accountFolderKey(account.id, folder), payloadPageSize(mailbox, PAGE_SIZE), mailbox)
          showFetched(account, folder, { profile: remembered?.profile })
          const snapshot = buildSnapshot(mailbox as never, { profile: remembered?.profile, labels: remembered?.labels })
          inboxSnapshots.setInboxSnapshot(account.id, folder, snapshot)
          feedNotificationSnapshot(account, folder, snapshot?.messages ?? [])
          recordAccountMemory(account.id, { labels: pager.labels.value, folderEstimates: s.folderEstimates.value })
          contacts.scheduleContactsPipeline()
          return snapshot
        }
        const snapshot = buildSnapshot(mailbox as never, old ?? { profile: remembered?.profile ?? null, labels: remembered?.labels ?? [], messages: [] })
        inboxSnapshots.setInboxSnapshot(account.id, folder, snapshot)
        // Only a fresh first page: the old snapshot may hold many pages.
        if (snapshot && Array.isArray(mailbox.messages)) feedNotificationSnapshot(account, folder, snapshot.messages)
        if (snapshot) inboxSnapshots.rememberProfileAndLabels(account.id, snapshot)
        return snapshot
      } catch (failure) {
        debug('[EmailStore] Background mailbox refresh skipped:', failure)
        return null
      }
    })()
    return holdWhileRunning(mem.backgroundRefreshes, key, run)
  }

  async function loadAccountFolder(
    account: InboxAccount,
    folder: string,
    options: AccountFolderOptions = {},
  ): Promise<FolderSnapshot | null> {
    const updateView = options.updateViewState !== false
    const remembered = inboxSnapshots.memoryOf(account.id)
    const scopedKey = accountFolderKey(account.id, folder)
    if (updateView) {
      setView(folder, { scope: 'account', clearSearch: true })
      // The counts of this inbox's last view; the preload and loads update them.
      if (options.refreshCounts !== false) {
        s.folderEstimates.value = { ...zeroFolderEstimates(), ...(remembered?.folderEstimates ?? {}) }
      }
    }

    if (!options.force && options.preferCache !== false) {
      const view = await pager.restoreMailboxFromCache(scopedKey, PAGE_SIZE, {
        allowStale: true,
        profile: remembered?.profile ?? null,
        labels: remembered?.labels ?? [],
        resetTransientState: true,
      })
      if (view && !isHollowMailboxReply(view, { expectProfile: true, expectLabels: true })) {
        if (updateView) {
          markLoaded(mailboxKey('account', account.id, folder))
          s.userProfile.value = view.profile ?? remembered?.profile ?? null
          setFolderCount(folder, view.resultSizeEstimate)
          allInboxes.dropMerged(folder)
        }
        const snapshot = buildSnapshot(view as never, {}, PAGE_SIZE)!
        inboxSnapshots.setInboxSnapshot(account.id, folder, snapshot)
        restoreInBackground(account, folder)
        recordAccountMemory(account.id, { labels: pager.labels.value, folderEstimates: s.folderEstimates.value })
        // The restored view is on the page the user left it at; new mail is judged by page 1 only.
        const firstPage = pager.pageCache.value[1]
        if (firstPage) feedNotificationSnapshot(account, folder, firstPage)
        const shown = await pager.getCachedMailboxSnapshot(scopedKey, PAGE_SIZE, { preferPersistentCache: false })
        const fresh = !!shown && Date.now() - shown.cachedAt <= maxContextAgeMs
        if (!(fresh && options.skipNetworkIfFresh !== false) && updateView) void refreshAccountFolderInBackground(account, folder)
        return snapshot
      }
    }

    if (!account.token && !account.sessionId) throw new Error(MISSING_SESSION_TEXT)
    const reply = await fetchAccountMailbox(account, folder, { includeProfile: true, includeLabels: true })
    const mailbox = reply?.mailbox
    if (!mailbox) throw new Error(NO_MAILBOX_DATA_TEXT)
    const snapshot = buildSnapshot(mailbox as never, { profile: remembered?.profile, labels: remembered?.labels })
    // Another inbox or folder opened while this one loaded: its mail must not replace what is shown.
    if (updateView && !onScreen(account, folder)) {
      inboxSnapshots.setInboxSnapshot(account.id, folder, snapshot)
      return snapshot
    }
    pager.hydrateMailbox(scopedKey, payloadPageSize(mailbox, PAGE_SIZE), mailbox)
    if (updateView) showFetched(account, folder, { profile: remembered?.profile })
    inboxSnapshots.setInboxSnapshot(account.id, folder, snapshot)
    feedNotificationSnapshot(account, folder, snapshot?.messages ?? [])
    restoreInBackground(account, folder)
    recordAccountMemory(account.id, { labels: pager.labels.value, folderEstimates: s.folderEstimates.value })
    contacts.scheduleContactsPipeline()
    return snapshot
  }

  async function loadActiveFolder(folder: string, options: OpenOptions = {}) {
    const active = activeAccount()
    if (!active) throw new Error(NO_ACTIVE_MAILBOX_TEXT)
    const held = await accountsStore.activateAccountSession(active.id)
    return loadAccountFolder(held, folder, { preferCache: true, skipNetworkIfFresh: true, ...options, refreshCounts: true })
  }

  /** The folder preload, not awaited; a failure is a warning on the status line. */
  function startPreloadInBackground() {
    preloadStartupMailbox().catch((failure) => {
      status.report(`Mailbox preload incomplete: ${readErrorDetail(failure)}`, 'warning')
    })
  }

  /** The folder counts, not awaited; a failure is only logged. */
  function refreshCountsInBackground() {
    refreshFolderCounts().catch((failure) => debug('[EmailStore] Folder counts skipped:', failure))
  }

  async function allowedToOpen(force: boolean) {
    if (!(await productAccount.checkOstrafenAccountAccess({ force }))) throw new Error(ACCOUNT_DELETED_TEXT)
  }

  // --- opening ------------------------------------------------------------------------

  /** The inbox folder `key` is the one on screen, loaded, with nothing loading and no local search. */
  const shownAlready = (key: string) =>
    s.mailboxScope.value === 'account' && s.loadedMailboxKey.value === key && !s.loading.value && !localSearchShown.value

  /** Opening what is shown only resets the view. */
  function showAgain(folder: string): PageResult {
    setView(folder, { clearSearch: true })
    return pageResult()
  }

  async function switchToAccount(accountId: string, options: SwitchOptions = {}) {
    const force = !!options.force
    await allowedToOpen(force)
    const account = findAccount(accountId)
    if (!account) throw new Error(INBOX_GONE_TEXT)
    const folder = normalizeFolder(options.folder ?? s.currentFolder.value)
    const key = mailboxKey('account', account.id, folder)
    if (!force && account.id === accountsStore.activeAccountId && shownAlready(key)) return showAgain(folder)
    if (s.switchingMailboxId.value === account.id) return null
    s.switchingMailboxId.value = account.id
    markPending(key)
    const leaving = activeAccount()
    if (leaving && s.mailboxScope.value === 'account') recordAccountMemory(leaving.id)
    s.loading.value = true
    try {
      const held = await accountsStore.activateAccountSession(account.id)
      const loaded = await loadAccountFolder(held, folder, {
        force,
        preferCache: options.preferCache ?? true,
        skipNetworkIfFresh: options.skipNetworkIfFresh ?? true,
        refreshCounts: true,
      })
      startPreloadInBackground()
      return loaded
    } finally {
      clearPending(key)
      if (s.switchingMailboxId.value === account.id) s.switchingMailboxId.value = null
      s.loading.value = false
    }
  }

  async function openDefaultMailbox(options: OpenOptions = {}) {
    await allowedToOpen(!!options.force)
    const target = resolveDefaultMailbox(
      accountsStore.accounts.map((a) => a.id),
      accountsStore.defaultMailboxId,
    )
    if (!target) throw new Error(NO_INBOX_TEXT)
    if (target === ALL_INBOXES_ID) return allInboxes.openAllInboxes('inbox', { force: options.force })
    return switchToAccount(target, { ...options, folder: 'inbox' })
  }

  async function openFolder(requested: string, options: { force?: boolean } = {}) {
    const folder = normalizeFolder(requested)
    console.debug('[EmailStore] Opening folder', { requested, resolved: folder })
    if (requested === 'all') return allInboxes.openAllInboxes('inbox', { force: options.force })
    const key = mailboxKey('account', accountsStore.activeAccountId, folder)
    if (!options.force && shownAlready(key)) return showAgain(folder)
    if (inAllInboxes.value) return allInboxes.openAllInboxes(folder, { force: options.force })
    markPending(key)
    s.loading.value = true
    try {
      return await loadActiveFolder(folder, { force: options.force })
    } finally {
      clearPending(key)
      s.loading.value = false
    }
  }

  async function loadMessages(folder = 'inbox', options: OpenOptions = {}) {
    if (folder === 'all' || inAllInboxes.value) return allInboxes.openAllInboxes(folder, { force: options.force })
    s.loading.value = true
    try {
      const loaded = await loadActiveFolder(normalizeFolder(folder), options)
      contacts.scheduleContactsPipeline()
      status.report(`Loaded ${(loaded?.messages ?? messages.value).length} messages`, 'success')
      return loaded
    } catch (failure) {
      status.report(`Failed to load messages: ${readErrorDetail(failure)}`, 'error')
      throw failure
    } finally {
      s.loading.value = false
    }
  }

  async function bootstrapMailbox(folder = 'inbox', options: OpenOptions = {}) {
    if (folder === 'all' || inAllInboxes.value) return allInboxes.openAllInboxes(folder, { force: options.force })
    s.loading.value = true
    try {
      return await loadActiveFolder(normalizeFolder(folder), options)
    } catch (failure) {
      status.report(`Failed to load mailbox: ${readErrorDetail(failure)}`, 'error')
      throw failure
    } finally {
      s.loading.value = false
    }
  }

  // --- paging -------------------------------------------------------------------------

  async function goToPage(page: number) {
    if (inAllInboxes.value) {
      if (!Number.isInteger(page) || page < 1 || page > totalPages.value) return null
      if (allInboxesSearchShown.value) allInboxes.searchCurrentPage = page
      else allInboxes.allInboxesCurrentPage = page
      return pageResult()
    }
    const cached = pager.hasCachedPage(page)
    if (!cached) s.loading.value = true
    try {
      const result = await pager.goToPage(page)
      if (result && !localSearchShown.value) {
        setFolderCount(s.currentFolder.value, result.resultSizeEstimate)
        const active = activeAccount()
        if (active) restoreInBackground(active, s.currentFolder.value)
      }
      return result
    } catch (failure) {
      status.report(`Failed to change page: ${readErrorDetail(failure)}`, 'error')
      throw failure
    } finally {
      if (!cached) s.loading.value = false
    }
  }

  // The next and previous page of whichever list is shown: the pager keeps an
  // inbox's page number, the All Inboxes store that of the merge and its search.
  const goToNextPage = () => (hasMoreMessages.value ? goToPage(currentPage.value + 1) : Promise.resolve(null))
  const goToPreviousPage = () => (currentPage.value <= 1 ? Promise.resolve(null) : goToPage(currentPage.value - 1))

  async function loadMoreMessages(options: { silent?: boolean } = {}) {
    if (inAllInboxes.value) return goToNextPage()
    if (!pager.hasMoreMessages.value) return undefined
    if (!options.silent) s.loading.value = true
    try {
      const next = await pager.goToPage(pager.currentPage.value + 1)
      const active = activeAccount()
      if (active) restoreInBackground(active, s.currentFolder.value)
      return next
    } catch (failure) {
      if (!options.silent) status.report(`Failed to load more messages: ${readErrorDetail(failure)}`, 'error')
      return undefined
    } finally {
      if (!options.silent) s.loading.value = false
    }
  }

  // --- refresh -------------------------------------------------------------------------

  /** How many messages of `after` were not among `known`; nothing was new when nothing was known. */
  function countNew(known: ReadonlySet<string>, after: readonly string[]): number {
    return known.size === 0 ? 0 : after.filter((key) => !known.has(key)).length
  }

  const cachedIds = () => Object.values(pager.pageCache.value).flatMap((list) => list.map((m) => m.id))

  /**
   * Page 1 of what the pager shows, again from the service: new mail on top,
   * the page, the open message and the selection kept. Gives the count of new messages.
   */
  async function refreshPagerInPlace(account: InboxAccount, folder: string): Promise<number> {
    const held = await accountsStore.activateAccountSession(account.id)
    const known = new Set(cachedIds())
    const shownKey = contextKey(pager.context.value)
    await pager.refreshMessages({ force: true })
    if (contextKey(pager.context.value) !== shownKey || accountsStore.activeAccountId !== held.id) return 0
    if (pager.context.value.type === 'folder') {
      markLoaded(mailboxKey('account', held.id, folder))
      setFolderCount(folder, pager.totalMessagesEstimate.value)
      allInboxes.dropMerged(folder)
      await restoreAccountSnapshot(held, folder).catch((failure) => debug('[EmailStore] Snapshot read-back skipped:', failure))
      feedNotificationSnapshot(held, folder, pager.pageCache.value[1] ?? [])
      recordAccountMemory(held.id, { labels: pager.labels.value, folderEstimates: s.folderEstimates.value })
    }
    return countNew(known, (pager.pageCache.value[1] ?? []).map((m) => m.id))
  }

  /** The pager shows this inbox's folder, or its search for `query`, with pages to keep. */
  function pagerShows(account: InboxAccount, folder: string, query: string | null): boolean {
    if (Object.keys(pager.pageCache.value).length === 0) return false
    const scoped = accountFolderKey(account.id, folder)
    const wanted = contextKey(query === null ? folderContext(scoped, PAGE_SIZE) : queryContext(query, PAGE_SIZE, scoped))
    if (contextKey(pager.context.value) !== wanted) return false
    return query !== null || s.loadedMailboxKey.value === mailboxKey('account', account.id, folder)
  }

  const mergedKeys = (list: readonly MailMessage[] | undefined) => (list ?? []).map((m) => messageKey(m.mailbox_account_id, m.id))

  /** The refresh of what is on screen; the reader's place stays. Gives the count of new messages. */
  async function refreshShown(): Promise<number> {
    const folder = s.currentFolder.value
    const query = s.searchQuery.value.trim()
    if (inAllInboxes.value) {
      if (searchShown.value) {
        const known = new Set(mergedKeys(allInboxes.searchResults))
        await allInboxes.searchAllInboxes(query, { keepPlace: true })
        return countNew(known, mergedKeys(allInboxes.searchResults))
      }
      const merged = mergedSnapshot.value
      if (!merged || s.loadedMailboxKey.value !== mailboxKey('all', null, folder)) {
        await allInboxes.openAllInboxes(folder, { force: true })
        return 0
      }
      const known = new Set(mergedKeys(merged.messages))
      await allInboxes.refreshAllInboxesFolder(folder, { force: true })
      return countNew(known, mergedKeys(allInboxes.mergedSnapshot(folder)?.messages))
    }
    const active = activeAccount()
    if (searchShown.value) {
      if (active && pagerShows(active, folder, query)) return refreshPagerInPlace(active, folder)
      await searchMessages(s.searchQuery.value)
      return 0
    }
    if (active && pagerShows(active, folder, null)) return refreshPagerInPlace(active, folder)
    await loadActiveFolder(folder, { force: true })
    return 0
  }

  function refreshMessages(): Promise<null | undefined> {
    if (mem.refreshRun) return mem.refreshRun as Promise<null | undefined>
    const run = (async () => {
      const started = Date.now()
      s.refreshing.value = true
      try {
        if (!(await productAccount.checkOstrafenAccountAccess({ force: true }))) return null
        const arrived = await refreshShown()
        status.report(
          arrived > 0 ? `Mailbox updated. ${arrived} new ${arrived === 1 ? 'message' : 'messages'}.` : 'Mailbox updated',
          'success',
        )
        contacts.scheduleContactsPipeline()
        return undefined
      } catch (failure) {
        status.report(`Failed to refresh: ${readErrorDetail(failure)}`, 'error')
        throw failure
      } finally {
        // A quick refresh stays visible long enough to be seen and heard.
        const left = MIN_VISIBLE_REFRESH_MS - (Date.now() - started)
        if (left > 0) await sleep(left)
        s.refreshing.value = false
      }
    })()
    mem.refreshRun = run
    afterSettled(run, () => {
      if (mem.refreshRun === run) mem.refreshRun = null
    })
    return run
  }

  async function refreshInboxNotifications() {
    if (!hasInboxSession()) return null
    if (inAllInboxes.value) {
      await Promise.all(
        participatingAccounts().map((account) =>
          allInboxes.refreshAccountForAllInboxes(account, 'inbox', { force: true }).catch(() => null),
        ),
      )
      return null
    }
    const active = activeAccount()
    if (!active) return null
    const held = await accountsStore.activateAccountSession(active.id)
    const reply = await fetchAccountMailbox(held, 'inbox', { includeProfile: true, includeLabels: true })
    const snapshot = reply?.mailbox ? buildSnapshot(reply.mailbox as never, inboxSnapshots.getInboxSnapshot(held.id, 'inbox') ?? { messages: [] }) : null
    if (!snapshot) return null
    inboxSnapshots.setInboxSnapshot(held.id, 'inbox', snapshot)
    feedNotificationSnapshot(held, 'inbox', snapshot.messages)
    inboxSnapshots.rememberProfileAndLabels(held.id, snapshot)
    contacts.scheduleContactsPipeline()
    return snapshot
  }

  // --- search ----------------------------------------------------------------------------

  async function searchMessages(query: string) {
    const text = String(query ?? '').trim()
    s.mailboxListTab.value = 'messages'
    if (!text) {
      allInboxes.clearSearchResults()
      if (inAllInboxes.value) {
        s.searchQuery.value = ''
        return { messages: messages.value, nextPageToken: null, resultSizeEstimate: totalMessagesEstimate.value }
      }
      const active = activeAccount()
      if (!active) {
        s.searchQuery.value = ''
        return pageResult()
      }
      s.loading.value = true
      try {
        const loaded = await loadAccountFolder(active, s.currentFolder.value, {
          preferCache: true,
          skipNetworkIfFresh: true,
          updateViewState: false,
          refreshCounts: false,
        })
        s.searchQuery.value = ''
        return {
          messages: loaded?.messages ?? pager.messages.value,
          nextPageToken: loaded?.nextPageToken ?? null,
          resultSizeEstimate: loaded?.resultSizeEstimate ?? totalMessagesEstimate.value,
        }
      } catch (failure) {
        status.report(`Could not clear search: ${readErrorDetail(failure)}`, 'error')
        throw failure
      } finally {
        s.loading.value = false
      }
    }
    s.loading.value = true
    s.searchQuery.value = text
    try {
      if (inAllInboxes.value) return await allInboxes.searchAllInboxes(text)
      allInboxes.clearSearchResults()
      // Scoped to the inbox: another inbox's search for the same words is another list.
      await pager.searchMessages(text, { maxResults: PAGE_SIZE, folder: scopedFolderKey(s.currentFolder.value) })
      return pageResult()
    } catch (failure) {
      status.report(`Search failed: ${readErrorDetail(failure)}`, 'error')
      throw failure
    } finally {
      s.loading.value = false
    }
  }

  function setSearchQueryLive(text: string) {
    s.searchQuery.value = text
  }

  async function isCurrentContextFresh(maxAgeMs?: number): Promise<boolean> {
    if (!inAllInboxes.value) return pager.isCurrentContextFresh(maxAgeMs)
    const merged = mergedSnapshot.value
    if (!merged) return false
    if (maxAgeMs === undefined || !merged.cachedAt) return true
    return Date.now() - merged.cachedAt <= maxAgeMs
  }

  // --- the start-up preload ------------------------------------------------------------------

  function preloadStartupMailbox(): Promise<unknown> {
    if (!hasInboxSession()) return Promise.resolve(null)
    const token = getMailToken()
    if (mem.preloadRun && mem.preloadToken === token) return mem.preloadRun
    mem.preloadGeneration += 1
    const generation = mem.preloadGeneration
    // Folders are asked with the held session: a preload ends when another session is held.
    const current = () => generation === mem.preloadGeneration && getMailToken() === token
    const active = activeAccount()
    const total = PRELOAD_FOLDERS.length
    let done = 0
    s.startupPreloading.value = true
    s.startupPreloadCompletedFolders.value = 0
    s.startupPreloadTotalFolders.value = total
    s.startupPreloadMessage.value = 'Loading your email folders...'
    const onProgress = (progress: PreloadProgress) => {
      if (!current()) return
      const completed = done + progress.completedFolders
      const label = folderLabel(plainFolderOf(progress.folder))
      s.startupPreloadCompletedFolders.value = completed
      s.startupPreloadTotalFolders.value = total
      if (progress.status === 'starting') {
        s.startupPreloadMessage.value = `Loading ${label} (${completed + 1}/${total})...`
        return
      }
      if (s.mailboxScope.value === 'account') setFolderCount(plainFolderOf(progress.folder), progress.resultSizeEstimate)
      s.startupPreloadMessage.value = completed >= total ? 'Opening your mailbox...' : `Loaded ${label}. Continuing...`
    }
    const run = (async () => {
      try {
        const result: Record<string, unknown> = {}
        for (let i = 0; i < total && current(); i += PRELOAD_PAIR) {
          const pair = PRELOAD_FOLDERS.slice(i, i + PRELOAD_PAIR).map((f) => (active ? accountFolderKey(active.id, f) : f))
          Object.assign(result, await pager.preloadCommonFolders({ folders: pair, maxResults: PAGE_SIZE, onProgress }))
          done += pair.length
        }
        if (!current()) return result
        if (active) {
          await Promise.all(PRELOAD_FOLDERS.map((folder) => restoreAccountSnapshot(active, folder).catch(() => null)))
        }
        await contacts.runContactsPipeline().catch(() => undefined)
        return result
      } finally {
        if (generation === mem.preloadGeneration) resetPreloadProgress()
      }
    })()
    mem.preloadRun = run
    mem.preloadToken = token
    afterSettled(run, () => {
      if (mem.preloadRun === run) mem.preloadRun = null
    })
    return run
  }

  // --- labels and the attachment inventory ----------------------------------------------------

  function refreshFolderCounts() {
    if (mem.labelsRun) return mem.labelsRun
    const run = pager.loadLabels()
    mem.labelsRun = run
    afterSettled(run, () => {
      if (mem.labelsRun === run) mem.labelsRun = null
    })
    return run
  }

  async function loadLabels() {
    try {
      return await pager.loadLabels()
    } catch (failure) {
      status.report(`Failed to load labels: ${readErrorDetail(failure)}`, 'error')
      throw failure
    }
  }

  function setMailboxListTab(tab: 'messages' | 'all_files') {
    s.mailboxListTab.value = tab
    if (tab !== 'all_files') return
    messageActions.closeMessage()
    s.attachmentInventoryHydrating.value = true
    const folder = s.currentFolder.value
    const folders = folder === 'sent' ? ['sent'] : [folder, 'sent']
    const hydrate = inAllInboxes.value
      ? (async () => {
          for (const name of folders) await allInboxes.hydrateAllInboxesFolder(name)
        })().catch((failure) => debug('[EmailStore] All Inboxes attachment inventory hydration failed:', failure))
      : pager
          .hydrateAttachmentInventoryForFolders(folders, 80)
          .catch((failure) => debug('[EmailStore] Attachment inventory hydration failed:', failure))
    void hydrate.finally(() => {
      s.attachmentInventoryHydrating.value = false
    })
  }

  function toggleSidebar() {
    s.showSidebar.value = !s.showSidebar.value
  }

  return {
    ...s,
    pager,
    isAllInboxesView: inAllInboxes,
    currentMailboxLabel,
    isSearchActive,
    currentMailboxLoaded,
    messages,
    labels,
    currentPage,
    totalPages,
    hasMoreMessages,
    isAtAbsoluteEndOfMessageList,
    totalMessagesEstimate,
    folderCounts,
    unreadCount,
    starredCount,
    filteredMessages,
    attachmentInventoryMessages,
    openFolder,
    loadMessages,
    bootstrapMailbox,
    openDefaultMailbox,
    switchToAccount,
    loadMoreMessages,
    goToPage,
    goToNextPage,
    goToPreviousPage,
    refreshMessages,
    refreshInboxNotifications,
    searchMessages,
    setSearchQueryLive,
    isCurrentContextFresh,
    preloadStartupMailbox,
    refreshFolderCounts,
    loadLabels,
    setMailboxListTab,
    toggleSidebar,
    setView,
    resetMailboxView,
    forgetRunningPreload,
    forgetMailboxKeys,
    applyMailboxPayload,
    loadAccountFolder,
    restoreAccountSnapshot,
    recordAccountMemory,
    setFolderCount,
    adjustFolderCount,
    markPending,
    markLoaded,
    clearPending,
    pageResult,
    startPreloadInBackground,
    refreshCountsInBackground,
  }
})

export type MailboxStore = ReturnType<typeof useMailboxStore>
