// All Inboxes: one folder of every connected inbox merged newest first,
// paged by this store itself, with searches run on every inbox. The merge is
// rebuilt from the per-inbox snapshots; the network only fills snapshots
// that are missing or older than the pager's context age.
import { defineStore } from 'pinia'
import { ref, shallowReactive, shallowRef } from 'vue'
import { getMailToken } from '../api/mailApi'
import { fetchAccountPage as fetchPage } from '../mail/folderPage'
import { maxContextAgeMs, type MailboxBootstrap, type MailProfile } from '../mail/pager/mailboxPager'
import { normalizeMessage, type MailMessage, type MessagePage } from '../mail/pager/normalize'
import { errorText } from '../platform/raceWithTimeout'
import type { InboxAccount } from '../services/inboxRegistry'
import { feedNotificationSnapshot, fetchAccountMailbox } from './accountMailbox'
import { useAccountsStore } from './accounts'
import { useInboxSnapshotsStore } from './inboxSnapshots'
import { useMailboxStore } from './mailbox'
import { useProductAccountStore } from './productAccount'
import {
  ACCOUNT_DELETED_TEXT,
  MERGE_PAGE_SIZE,
  NO_INBOX_TEXT,
  holdWhileRunning,
  PAGE_SIZE,
  markWithInbox,
  messageKey,
  normalizeFolder,
  participating,
  payloadPageSize,
  readErrorDetail,
  sortNewestFirst,
  type FolderSnapshot,
  type PageResult,
} from './shared'
import { useStatusStore } from './status'

const NO_DATA_TEXT = 'No mailbox data is available for All Inboxes yet.'
const OPEN_FAILED_TEXT = 'Failed to open all inboxes.'
const SEARCH_PARTLY_TEXT = 'Some inboxes could not be searched. Showing the results that loaded successfully.'
const SEARCH_FAILED_TEXT = 'Could not search any connected inboxes.'
/** Most pages one inbox's folder is walked for the attachment inventory. */
const WALK_PAGE_LIMIT = 100

export function madeUpProfile(total: number): MailProfile {
  return { email: 'all-inboxes', messages_total: total, threads_total: total, history_id: 'all-inboxes' }
}

/** The estimate after a list changed from `before` to `after` messages. */
export const adjustedEstimate = (estimate: number, before: number, after: number) => Math.max(after, estimate + (after - before))

const isFresh = (snapshot: FolderSnapshot | null) => !!snapshot && Date.now() - (snapshot.cachedAt || 0) <= maxContextAgeMs

const nextToken = (value: unknown) => (typeof value === 'string' && value ? value : null)

export interface AccountPageRequest {
  contextType?: 'folder' | 'query'
  folder: string
  query?: string
  maxResults?: number
  pageToken?: string | null
}

export interface MergeBuild {
  merge: FolderSnapshot | null
  cachedInboxes: number
  missingInboxes: number
}

export interface WalkResult {
  messages: MailMessage[]
  resultSizeEstimate: number
  nextPageToken: string | null
  pageSize: number
}

/** Messages of every snapshot, inboxes in display order, each once per inbox. */
function buildMerge(accounts: readonly InboxAccount[], snapshotOf: (accountId: string) => FolderSnapshot | null): MergeBuild {
  let total = 0
  let cachedInboxes = 0
  let missingInboxes = 0
  let newest = 0
  const seen = new Set<string>()
  const list: MailMessage[] = []
  for (const account of accounts) {
    const snapshot = snapshotOf(account.id)
    if (!snapshot) {
      missingInboxes += 1
      continue
    }
    cachedInboxes += 1
    newest = Math.max(newest, snapshot.cachedAt || 0)
    total += Math.max(snapshot.resultSizeEstimate, snapshot.messages.length)
    for (const message of snapshot.messages) {
      const key = messageKey(account.id, message.id)
      if (seen.has(key)) continue
      seen.add(key)
      // Inbox snapshots hold normalised copies marked with their inbox already.
      list.push(markWithInbox(message, account))
    }
  }
  if (list.length === 0 && cachedInboxes === 0) return { merge: null, cachedInboxes, missingInboxes }
  const messages = sortNewestFirst(list)
  const count = Math.max(total, messages.length)
  return {
    merge: {
      profile: madeUpProfile(count),
      labels: [],
      messages,
      nextPageToken: null,
      resultSizeEstimate: count,
      pageSize: PAGE_SIZE,
      cachedAt: newest || Date.now(),
    },
    cachedInboxes,
    missingInboxes,
  }
}

export const useAllInboxesStore = defineStore('allInboxes', () => {
  const s = {
    /** Page and page size of the merged list. */
    allInboxesCurrentPage: ref(1),
    allInboxesPageSize: ref(PAGE_SIZE),
    /** An All Inboxes search: its results, their page and page size, the estimated number. */
    searchResults: shallowRef<MailMessage[]>([]),
    searchCurrentPage: ref(1),
    searchPageSize: ref(PAGE_SIZE),
    searchResultSizeEstimate: ref(0),
  }
  /** folder key -> merged snapshot */
  const merged = shallowReactive(new Map<string, FolderSnapshot>())
  /** "<account id>\u0000<folder>" -> running refresh of that inbox for the merge */
  const refreshes = new Map<string, Promise<FolderSnapshot | null>>()
  /** A newer search (or a cleared one) drops the results of an older one. */
  let searchGeneration = 0
  const accountsStore = useAccountsStore()
  const inboxSnapshots = useInboxSnapshotsStore()
  const mailboxStore = useMailboxStore()
  const productAccount = useProductAccountStore()
  const status = useStatusStore()

  const accounts = () => participating(accountsStore.accounts)
  const shows = (folder: string) => mailboxStore.mailboxScope === 'all' && mailboxStore.currentFolder === folder

  // --- the merged snapshots and the search results -------------------------------------

  const mergedSnapshot = (folder: string): FolderSnapshot | null => merged.get(folder) ?? null
  const mergedSnapshots = (): [string, FolderSnapshot][] => [...merged]

  function setMerged(folder: string, snapshot: FolderSnapshot) {
    merged.set(folder, snapshot)
  }

  /** A merge of the folder goes, to be rebuilt when it is next shown. */
  function dropMerged(folder: string) {
    merged.delete(folder)
  }

  function clearMerged() {
    merged.clear()
  }

  /** Empties the search results and drops a running search. */
  function clearSearchResults() {
    searchGeneration += 1
    s.searchResults.value = []
    s.searchCurrentPage.value = 1
    s.searchPageSize.value = PAGE_SIZE
    s.searchResultSizeEstimate.value = 0
  }

  /** The mailbox view reset: no merges, no running refreshes or search, the first page. */
  function reset() {
    refreshes.clear()
    merged.clear()
    s.allInboxesCurrentPage.value = 1
    s.allInboxesPageSize.value = PAGE_SIZE
    clearSearchResults()
  }

  // --- merging -------------------------------------------------------------------

  function buildAllInboxesMerge(folder: string): MergeBuild {
    return buildMerge(accounts(), (id) => inboxSnapshots.getInboxSnapshot(id, folder))
  }

  function applyAllInboxesMerge(folder: string, merge: FolderSnapshot, options: { preservePage?: boolean } = {}) {
    merged.set(folder, merge)
    if (!shows(folder)) return
    s.allInboxesPageSize.value = merge.pageSize
    mailboxStore.userProfile = merge.profile ?? madeUpProfile(Math.max(merge.resultSizeEstimate, merge.messages.length))
    mailboxStore.setFolderCount(folder, merge.resultSizeEstimate)
    const last = Math.max(1, Math.ceil(merge.messages.length / merge.pageSize))
    s.allInboxesCurrentPage.value = options.preservePage ? Math.min(s.allInboxesCurrentPage.value, last) : 1
  }

  function remergeAllInboxes(folder: string, options: { preservePage?: boolean } = {}): FolderSnapshot | null {
    const { merge } = buildAllInboxesMerge(folder)
    if (merge) applyAllInboxesMerge(folder, merge, options)
    return merge
  }

  function showMergedSnapshot(folder: string, snapshot: FolderSnapshot) {
    mailboxStore.setView(folder, { scope: 'all', clearSearch: true })
    mailboxStore.markLoaded(`all:${folder}`)
    s.allInboxesCurrentPage.value = 1
    s.allInboxesPageSize.value = snapshot.pageSize || PAGE_SIZE
    mailboxStore.userProfile = snapshot.profile ?? madeUpProfile(Math.max(snapshot.resultSizeEstimate, snapshot.messages.length))
    mailboxStore.setFolderCount(folder, snapshot.resultSizeEstimate)
  }

  // --- one inbox's pages -------------------------------------------------------------

  // The provider's folder route first where it has one, then the unified route, then the account's session.
  function fetchAccountPage(account: InboxAccount, request: AccountPageRequest): Promise<MessagePage> {
    return fetchPage(account, { ...request, maxResults: request.maxResults ?? MERGE_PAGE_SIZE }, ['provider', 'unified', 'session'])
  }

  async function refreshAccountFolderForMerge(account: InboxAccount, folder: string): Promise<FolderSnapshot | null> {
    const reply = await fetchAccountMailbox(account, folder, { includeProfile: true, includeLabels: true })
    const mailbox: MailboxBootstrap | null | undefined = reply?.mailbox
    if (!mailbox) return null
    const old = inboxSnapshots.getInboxSnapshot(account.id, folder)
    const remembered = inboxSnapshots.memoryOf(account.id)
    const fresh = (Array.isArray(mailbox.messages) ? mailbox.messages : []).map(normalizeMessage)
    const freshIds = new Set(fresh.map((m) => m.id))
    const messages = sortNewestFirst([...fresh, ...(old?.messages ?? []).filter((m) => !freshIds.has(m.id))])
    const replyEstimate = typeof mailbox.resultSizeEstimate === 'number' ? mailbox.resultSizeEstimate : 0
    const snapshot: FolderSnapshot = {
      profile: mailbox.profile ?? old?.profile ?? remembered?.profile ?? null,
      labels: Array.isArray(mailbox.labels) && mailbox.labels.length ? mailbox.labels : (old?.labels ?? remembered?.labels ?? []),
      messages,
      nextPageToken: typeof mailbox.nextPageToken === 'string' ? mailbox.nextPageToken : (old?.nextPageToken ?? null),
      resultSizeEstimate: Math.max(replyEstimate, old?.resultSizeEstimate ?? 0, messages.length),
      pageSize: payloadPageSize(mailbox, old?.pageSize ?? PAGE_SIZE),
      cachedAt: Date.now(),
    }
    inboxSnapshots.setInboxSnapshot(account.id, folder, snapshot)
    // The fresh first page only: the older messages kept above were never new.
    feedNotificationSnapshot(account, folder, fresh)
    inboxSnapshots.rememberProfileAndLabels(account.id, snapshot)
    return snapshot
  }

  async function refreshAccountForAllInboxes(
    account: InboxAccount,
    folder: string,
    options: { force?: boolean } = {},
  ): Promise<FolderSnapshot | null> {
    const key = `${account.id}\u0000${folder}`
    if (!options.force) {
      const held =
        inboxSnapshots.getInboxSnapshot(account.id, folder) ?? (await mailboxStore.restoreAccountSnapshot(account, folder).catch(() => null))
      if (held && isFresh(held)) {
        remergeAllInboxes(folder, { preservePage: true })
        return held
      }
      const running = refreshes.get(key)
      if (running) return running
    }
    const run = (async () => {
      const snapshot = await refreshAccountFolderForMerge(account, folder)
      if (snapshot) remergeAllInboxes(folder, { preservePage: true })
      return snapshot
    })()
    return holdWhileRunning(refreshes, key, run)
  }

  /** Every inbox whose snapshot of the folder is missing or stale (with force: every inbox), all at once. */
  async function refreshAllInboxesFolder(folder: string, options: { force?: boolean } = {}) {
    const stale = accounts().filter((a) => options.force || !isFresh(inboxSnapshots.getInboxSnapshot(a.id, folder)))
    await Promise.all(stale.map((a) => refreshAccountForAllInboxes(a, folder, options).catch(() => null)))
  }

  const refreshInBackground = (folder: string) =>
    void refreshAllInboxesFolder(folder).catch((failure) => console.debug('[EmailStore] All Inboxes refresh skipped:', errorText(failure)))

  // --- opening -----------------------------------------------------------------------

  async function openAllInboxes(requested = 'inbox', options: { force?: boolean } = {}) {
    const folder = normalizeFolder(requested)
    const force = !!options.force
    if (!(await productAccount.checkOstrafenAccountAccess({ force }))) throw new Error(ACCOUNT_DELETED_TEXT)
    if (accountsStore.accounts.length === 0) throw new Error(NO_INBOX_TEXT)
    if (!accountsStore.isAuthenticated || !getMailToken()) {
      const account = accountsStore.accounts.find((a) => a.id === accountsStore.activeAccountId) ?? accountsStore.accounts[0]
      await accountsStore.activateAccountSession(account.id)
    }
    const key = `all:${folder}`
    const searchShown = mailboxStore.searchQuery.trim() !== '' && mailboxStore.mailboxListTab === 'messages'
    if (!force && mailboxStore.loadedMailboxKey === key && !mailboxStore.loading && !searchShown) {
      const held = merged.get(folder)
      if (held) {
        showMergedSnapshot(folder, held)
        refreshInBackground(folder)
      } else mailboxStore.setView(folder, { scope: 'all' })
      const shown = mailboxStore.pageResult()
      return { ...shown, nextPageToken: null, profile: mailboxStore.userProfile, labels: [] }
    }
    if (mailboxStore.switchingMailboxId === 'all') return null
    try {
      const leaving = accountsStore.accounts.find((a) => a.id === accountsStore.activeAccountId)
      if (leaving && mailboxStore.mailboxScope === 'account') mailboxStore.recordAccountMemory(leaving.id)
      mailboxStore.switchingMailboxId = 'all'
      mailboxStore.markPending(key)
      mailboxStore.loading = true

      const held = force ? undefined : merged.get(folder)
      if (held) {
        showMergedSnapshot(folder, held)
        refreshInBackground(folder)
        return held
      }

      mailboxStore.setView(folder, { scope: 'all', clearSearch: true })
      s.allInboxesCurrentPage.value = 1
      s.allInboxesPageSize.value = PAGE_SIZE
      let build = buildAllInboxesMerge(folder)
      if (!build.merge) {
        await Promise.all(accounts().map((a) => mailboxStore.restoreAccountSnapshot(a, folder).catch(() => null)))
        build = buildAllInboxesMerge(folder)
      }
      if (build.merge) refreshInBackground(folder)
      else await refreshAllInboxesFolder(folder, { force: true })
      build = buildAllInboxesMerge(folder)
      if (!build.merge) throw new Error(NO_DATA_TEXT)
      merged.set(folder, build.merge)
      showMergedSnapshot(folder, build.merge)
      if (build.missingInboxes > 0) {
        const n = build.cachedInboxes
        status.report(
          `Showing cached messages from ${n} ${n === 1 ? 'inbox' : 'inboxes'}. Loading the remaining inboxes in the background.`,
          'warning',
        )
      }
      return build.merge
    } catch (failure) {
      status.report(errorText(failure) ? readErrorDetail(failure) : OPEN_FAILED_TEXT, 'error')
      throw failure
    } finally {
      mailboxStore.clearPending(key)
      if (mailboxStore.switchingMailboxId === 'all') mailboxStore.switchingMailboxId = null
      mailboxStore.loading = false
    }
  }

  // --- searching every inbox ------------------------------------------------------------------

  async function searchOneInbox(account: InboxAccount, folder: string, query: string) {
    const messages: MailMessage[] = []
    const ids = new Set<string>()
    const tokens = new Set<string>()
    let estimate = 0
    let token: string | null = null
    do {
      const page: MessagePage = await fetchAccountPage(account, { contextType: 'query', folder, query, pageToken: token })
      for (const raw of Array.isArray(page?.messages) ? page.messages : []) {
        const message = markWithInbox(normalizeMessage(raw), account)
        if (!message.id || ids.has(message.id)) continue
        ids.add(message.id)
        messages.push(message)
      }
      if (typeof page?.resultSizeEstimate === 'number') estimate = Math.max(estimate, page.resultSizeEstimate)
      token = nextToken(page?.nextPageToken)
      // A token seen before would only repeat pages.
      if (token && tokens.has(token)) token = null
      if (token) tokens.add(token)
    } while (token)
    return { messages, estimate: Math.max(estimate, messages.length) }
  }

  /** With `keepPlace` (a refresh) the shown results, their page and the selection stay until the new ones are in. */
  async function searchAllInboxes(query: string, options: { keepPlace?: boolean } = {}): Promise<PageResult | null> {
    if (options.keepPlace) searchGeneration += 1
    else clearSearchResults()
    const generation = searchGeneration
    const inboxes = accounts()
    if (inboxes.length === 0) return { messages: [], nextPageToken: null, resultSizeEstimate: 0 }
    const folder = mailboxStore.currentFolder
    const outcomes = await Promise.all(
      inboxes.map((account) =>
        searchOneInbox(account, folder, query).catch((failure) => {
          console.debug('[EmailStore] Inbox search failed:', errorText(failure))
          return null
        }),
      ),
    )
    if (generation !== searchGeneration || mailboxStore.mailboxScope !== 'all' || mailboxStore.searchQuery.trim() !== query) {
      return null
    }
    const seen = new Set<string>()
    const list: MailMessage[] = []
    let estimate = 0
    for (const outcome of outcomes) {
      if (!outcome) continue
      estimate += outcome.estimate
      for (const message of outcome.messages) {
        const key = messageKey(message.mailbox_account_id, message.id)
        if (seen.has(key)) continue
        seen.add(key)
        list.push(message)
      }
    }
    const results = sortNewestFirst(list)
    const lastPage = Math.max(1, Math.ceil(results.length / PAGE_SIZE))
    s.searchResults.value = results
    s.searchCurrentPage.value = options.keepPlace ? Math.min(s.searchCurrentPage.value, lastPage) : 1
    s.searchPageSize.value = PAGE_SIZE
    s.searchResultSizeEstimate.value = Math.max(estimate, results.length)
    const failed = outcomes.filter((outcome) => !outcome).length
    if (failed === inboxes.length) throw new Error(SEARCH_FAILED_TEXT)
    if (failed > 0) status.report(SEARCH_PARTLY_TEXT, 'warning')
    return mailboxStore.pageResult()
  }

  // --- the attachment inventory walk -----------------------------------------------------------

  async function walkAccountFolder(
    account: InboxAccount,
    folder: string,
    maxPages: number,
    start: FolderSnapshot | null,
  ): Promise<WalkResult> {
    if (!account.sessionId && !account.token) {
      return { messages: [], resultSizeEstimate: 0, nextPageToken: null, pageSize: MERGE_PAGE_SIZE }
    }
    const seen = new Set<string>()
    const messages: MailMessage[] = []
    const add = (message: MailMessage) => {
      const key = messageKey(account.id, message.id)
      if (seen.has(key)) return
      seen.add(key)
      messages.push(message)
    }
    start?.messages.forEach(add)
    let token = start?.nextPageToken ?? null
    let estimate = Math.max(start?.resultSizeEstimate ?? 0, messages.length)
    let pages = 0
    // With no token the folder is complete, unless nothing is known of it yet.
    while (pages < maxPages && (token || (pages === 0 && messages.length === 0))) {
      const reply = await fetchAccountPage(account, { folder, pageToken: token })
      pages += 1
      for (const raw of Array.isArray(reply?.messages) ? reply.messages : []) add(markWithInbox(normalizeMessage(raw), account))
      estimate = Math.max(estimate, typeof reply?.resultSizeEstimate === 'number' ? reply.resultSizeEstimate : 0, messages.length)
      token = nextToken(reply?.nextPageToken)
    }
    return { messages, resultSizeEstimate: estimate, nextPageToken: token, pageSize: MERGE_PAGE_SIZE }
  }

  async function hydrateAllInboxesFolder(folder: string): Promise<void> {
    const inboxes = accounts()
    const starts = await Promise.all(
      inboxes.map(
        (a) => inboxSnapshots.getInboxSnapshot(a.id, folder) ?? mailboxStore.restoreAccountSnapshot(a, folder).catch(() => null),
      ),
    )
    remergeAllInboxes(folder, { preservePage: true })
    await Promise.all(
      inboxes.map(async (account, index) => {
        const start = starts[index]
        if (start && !start.nextPageToken) return
        try {
          const walked = await walkAccountFolder(account, folder, WALK_PAGE_LIMIT, start)
          inboxSnapshots.setInboxSnapshot(account.id, folder, {
            ...walked,
            profile: start?.profile ?? null,
            labels: start?.labels ?? [],
            cachedAt: Date.now(),
          })
        } catch (failure) {
          console.debug('[EmailStore] All Inboxes folder walk skipped:', errorText(failure))
        }
      }),
    )
    remergeAllInboxes(folder, { preservePage: true })
  }

  return {
    ...s,
    mergedSnapshot,
    mergedSnapshots,
    setMerged,
    dropMerged,
    clearMerged,
    clearSearchResults,
    reset,
    remergeAllInboxes,
    openAllInboxes,
    refreshAccountForAllInboxes,
    refreshAllInboxesFolder,
    searchAllInboxes,
    hydrateAllInboxesFolder,
  }
})

export type AllInboxesStore = ReturnType<typeof useAllInboxesStore>
