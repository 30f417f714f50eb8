// What every part of the mail store shares: the state refs (all of them
// returned by the store), the one pager, the private memories of each part
// (never state, never persisted) and the calls parts make of one another.
// Parts register their calls at construction; calls run later, so the order
// of construction does not matter.
import { ref, shallowReactive, shallowRef } from 'vue'
import {
  createMailboxPager,
  type MailboxBootstrap,
  type MailboxPager,
  type MailLabel,
  type MailProfile,
} from '../../mail/pager/mailboxPager'
import type { MailMessage } from '../../mail/pager/normalize'
import type { CollectedRecipient } from '../../services/addressList'
import { clearMergedContacts } from '../../services/mergedContacts'
import type { CalendarTargetFields, InboxAccount } from '../../services/inboxRegistry'
import {
  newComposeDraft,
  zeroFolderEstimates,
  type ComposeDraft,
  type FolderEstimates,
  type FolderSnapshot,
  type MailboxScope,
  type PageResult,
} from './shared'

export type { InboxAccount }

export type MailboxListTab = 'messages' | 'all_files'

/** The store's whole state, one ref per field. */
export function createEmailState() {
  return {
    isAuthenticated: ref(false),
    userEmail: ref(''),
    userProfile: shallowRef<MailProfile | null>(null),
    provider: ref('gmail'),
    accounts: ref<InboxAccount[]>([]),
    activeAccountId: ref<string | null>(null),
    defaultMailboxId: ref<string | null>(null),
    defaultSendFromMailboxId: ref<string | null>(null),
    calendarSyncEnabled: ref(false),
    calendarTargetAccountId: ref<string | null>(null),
    calendarTargetId: ref<string | null>(null),
    googleCalendarTargetId: ref<string | null>(null),
    graphCalendarTargetId: ref<string | null>(null),
    icloudCalendarTargetId: ref<string | null>(null),
    calendarTargetsByAccount: ref<Record<string, string>>({}),
    calendarInviteSourceAccountIdsByDestination: ref<Record<string, string[]>>({}),
    switchingMailboxId: ref<string | null>(null),
    loadedMailboxKey: ref<string | null>(null),
    pendingMailboxKey: ref<string | null>(null),
    showAddInboxModal: ref(false),
    addInboxInitialProviderId: ref<string | null>(null),
    addInboxAutoLaunchOAuth: ref(false),
    currentFolder: ref('inbox'),
    mailboxScope: ref<MailboxScope>('account'),
    selectedMessageId: ref<string | null>(null),
    selectedMessageAccountId: ref<string | null>(null),
    selectedMessagePreview: shallowRef<MailMessage | null>(null),
    allInboxesCurrentPage: ref(1),
    allInboxesPageSize: ref(25),
    isComposing: ref(false),
    searchQuery: ref(''),
    searchResults: shallowRef<MailMessage[]>([]),
    searchCurrentPage: ref(1),
    searchPageSize: ref(25),
    searchResultSizeEstimate: ref(0),
    folderEstimates: ref<FolderEstimates>(zeroFolderEstimates()),
    loading: ref(false),
    refreshing: ref(false),
    startupPreloading: ref(false),
    startupPreloadMessage: ref(''),
    startupPreloadCompletedFolders: ref(0),
    startupPreloadTotalFolders: ref(0),
    showSidebar: ref(true),
    showMessageDetail: ref(false),
    mailboxListTab: ref<MailboxListTab>('messages'),
    attachmentInventoryHydrating: ref(false),
    currentDraft: ref<ComposeDraft>(newComposeDraft()),
  }
}

export type EmailState = ReturnType<typeof createEmailState>

/** Where calendar invites go, as the state holds it: what the registry keeps and the calendar choices read. */
export function calendarTargetFields(s: EmailState): CalendarTargetFields {
  return {
    calendarTargetAccountId: s.calendarTargetAccountId.value,
    calendarTargetId: s.calendarTargetId.value,
    googleCalendarTargetId: s.googleCalendarTargetId.value,
    graphCalendarTargetId: s.graphCalendarTargetId.value,
    icloudCalendarTargetId: s.icloudCalendarTargetId.value,
    calendarTargetsByAccount: s.calendarTargetsByAccount.value,
  }
}

/** Profile, labels and counts of the last view of one inbox. */
export interface AccountMemory {
  profile: MailProfile | null
  labels: MailLabel[]
  folderEstimates: FolderEstimates
}

/** An inbox's first page with profile and labels, as the per-account routes answer it. */
export interface AccountMailboxReply {
  session_id?: string | null
  user_email?: string | null
  provider?: string | null
  mailbox: MailboxBootstrap | null
}

/** Options of loading one inbox folder. */
export interface AccountFolderOptions {
  force?: boolean
  preferCache?: boolean
  skipNetworkIfFresh?: boolean
  updateViewState?: boolean
  refreshCounts?: boolean
}

export interface SetActiveSessionOptions {
  /** Present (also null) replaces the held token; absent keeps the account's or the held one. */
  authToken?: string | null
}

/** Calls the parts make of one another. Each part registers its own; the
 * defaults of the message-action, contacts and product-account parts keep
 * the store usable until those parts replace them. */
export interface EmailCalls {
  // accounts
  persistAccountRegistry(): Promise<void>
  upsertInboxAccount(
    token: string | null | undefined,
    address: string,
    provider: string,
    sessionId: string | null | undefined,
    options?: { activate?: boolean },
  ): InboxAccount
  setActiveSession(account: InboxAccount | null, options?: SetActiveSessionOptions): void
  activateAccountSession(accountId: string): Promise<InboxAccount>
  switchToSession(sessionId: string, options?: { folder?: string; preservePresentation?: boolean }): Promise<void>
  clearMailboxData(): void
  wipeLocalMailData(): Promise<void>
  lockMailboxAccess(): void
  // loading
  setView(folder: string, options?: { scope?: MailboxScope; clearSearch?: boolean }): void
  resetMailboxView(folder?: string, pageSize?: number, scope?: MailboxScope): void
  forgetRunningPreload(): void
  applyMailboxPayload(folder: string, payload: MailboxBootstrap, pageSize?: number, scope?: MailboxScope): void
  fetchAccountMailbox(
    account: InboxAccount,
    folder: string,
    options?: { includeProfile?: boolean; includeLabels?: boolean; maxResults?: number },
  ): Promise<AccountMailboxReply | null>
  loadAccountFolder(account: InboxAccount, folder: string, options?: AccountFolderOptions): Promise<FolderSnapshot | null>
  restoreAccountSnapshot(account: InboxAccount, folder: string): Promise<FolderSnapshot | null>
  recordAccountMemory(accountId: string, given?: Partial<AccountMemory>): void
  feedNotificationSnapshot(account: InboxAccount, folder: string, messages: readonly MailMessage[]): void
  getInboxSnapshot(accountId: string, folder: string): FolderSnapshot | null
  setInboxSnapshot(accountId: string, folder: string, snapshot: FolderSnapshot | null): void
  setFolderCount(folder: string, estimate: unknown): void
  markPending(mailboxKey: string): void
  markLoaded(mailboxKey: string): void
  clearPending(mailboxKey: string): void
  /** Empties the All Inboxes search results and drops a running All Inboxes search. */
  clearSearchResults(): void
  /** The list on screen as a page result. */
  pageResult(): PageResult
  rememberProfileAndLabels(accountId: string, given: Pick<FolderSnapshot, 'profile' | 'labels'>): void
  refreshFolderCounts(): Promise<MailLabel[]>
  bootstrapMailbox(folder?: string, options?: { force?: boolean; preferCache?: boolean; skipNetworkIfFresh?: boolean }): Promise<unknown>
  openFolder(folder: string, options?: { force?: boolean }): Promise<unknown>
  preloadStartupMailbox(): Promise<unknown>
  // All Inboxes
  openAllInboxes(folder?: string, options?: { force?: boolean }): Promise<unknown>
  remergeAllInboxes(folder: string, options?: { preservePage?: boolean }): FolderSnapshot | null
  refreshAccountForAllInboxes(account: InboxAccount, folder: string, options?: { force?: boolean }): Promise<FolderSnapshot | null>
  /** Every inbox whose snapshot of the folder is missing or stale (with force: every one), the page kept. */
  refreshAllInboxesFolder(folder: string, options?: { force?: boolean }): Promise<void>
  searchAllInboxes(query: string, options?: { keepPlace?: boolean }): Promise<PageResult | null>
  hydrateAllInboxesFolder(folder: string): Promise<void>
  /** Makes a message's inbox the one the pager acts on (before a message action). */
  focusMessageAccount(accountId: string | null | undefined): Promise<void>
  // contacts
  scheduleContactsPipeline(delayMs?: number): void
  runContactsPipeline(): Promise<void>
  clearMergedContactSuggestions(): void
  /** Folds recipients into the compose suggestions and saves them. */
  mergeSentContacts(collected: readonly CollectedRecipient[]): void
}

const notComposed = (name: string) => () => {
  throw new Error(`mail store part not composed: ${name}`)
}

function defaultCalls(state: EmailState): EmailCalls {
  return {
    persistAccountRegistry: notComposed('persistAccountRegistry'),
    setActiveSession: notComposed('setActiveSession'),
    activateAccountSession: notComposed('activateAccountSession'),
    clearMailboxData: notComposed('clearMailboxData'),
    wipeLocalMailData: notComposed('wipeLocalMailData'),
    lockMailboxAccess: notComposed('lockMailboxAccess'),
    upsertInboxAccount: notComposed('upsertInboxAccount'),
    switchToSession: notComposed('switchToSession'),
    setView: notComposed('setView'),
    resetMailboxView: notComposed('resetMailboxView'),
    forgetRunningPreload: notComposed('forgetRunningPreload'),
    applyMailboxPayload: notComposed('applyMailboxPayload'),
    fetchAccountMailbox: notComposed('fetchAccountMailbox'),
    loadAccountFolder: notComposed('loadAccountFolder'),
    restoreAccountSnapshot: notComposed('restoreAccountSnapshot'),
    recordAccountMemory: notComposed('recordAccountMemory'),
    feedNotificationSnapshot: notComposed('feedNotificationSnapshot'),
    getInboxSnapshot: notComposed('getInboxSnapshot'),
    setInboxSnapshot: notComposed('setInboxSnapshot'),
    setFolderCount: notComposed('setFolderCount'),
    markPending: notComposed('markPending'),
    markLoaded: notComposed('markLoaded'),
    clearPending: notComposed('clearPending'),
    clearSearchResults: notComposed('clearSearchResults'),
    pageResult: notComposed('pageResult'),
    rememberProfileAndLabels: notComposed('rememberProfileAndLabels'),
    refreshFolderCounts: notComposed('refreshFolderCounts'),
    bootstrapMailbox: notComposed('bootstrapMailbox'),
    openFolder: notComposed('openFolder'),
    preloadStartupMailbox: notComposed('preloadStartupMailbox'),
    openAllInboxes: notComposed('openAllInboxes'),
    remergeAllInboxes: notComposed('remergeAllInboxes'),
    refreshAccountForAllInboxes: notComposed('refreshAccountForAllInboxes'),
    refreshAllInboxesFolder: notComposed('refreshAllInboxesFolder'),
    searchAllInboxes: notComposed('searchAllInboxes'),
    hydrateAllInboxesFolder: notComposed('hydrateAllInboxesFolder'),
    focusMessageAccount: notComposed('focusMessageAccount'),
    scheduleContactsPipeline: () => undefined,
    runContactsPipeline: () => Promise.resolve(),
    clearMergedContactSuggestions: () => clearMergedContacts(),
    mergeSentContacts: () => undefined,
  }
}

/** Private memories of the accounts part. */
export interface AccountsMemory {
  /** account id -> last view of that inbox */
  accountMemory: Map<string, AccountMemory>
  /** account id -> folder key -> snapshot; inner maps are replaced, never changed, so views follow */
  inboxSnapshots: Map<string, ReadonlyMap<string, FolderSnapshot>>
}

/** Private memories of mailbox loading. */
export interface LoadingMemory {
  refreshRun: Promise<unknown> | null
  labelsRun: Promise<MailLabel[]> | null
  preloadRun: Promise<unknown> | null
  /** The held token the running preload asks with. */
  preloadToken: string | null
  preloadGeneration: number
  searchGeneration: number
  /** "<account id>\u0000<folder>" -> running background refresh */
  backgroundRefreshes: Map<string, Promise<FolderSnapshot | null>>
}

/** Private memories of All Inboxes. */
export interface AllInboxesMemory {
  /** folder key -> merged snapshot */
  snapshots: Map<string, FolderSnapshot>
  /** "<account id>\u0000<folder>" -> running refresh of that inbox for the merge */
  refreshes: Map<string, Promise<FolderSnapshot | null>>
}

/** Private memories of contacts and calendar. */
export interface ContactsMemory {
  pipelineTimer: ReturnType<typeof setTimeout> | null
  /** Every pipeline run starts after the previous one ended. */
  pipelineChain: Promise<void>
}

export interface EmailContext {
  state: EmailState
  pager: MailboxPager
  calls: EmailCalls
  accountsMemory: AccountsMemory
  loadingMemory: LoadingMemory
  allInboxesMemory: AllInboxesMemory
  contactsMemory: ContactsMemory
}

export function createEmailContext(): EmailContext {
  const state = createEmailState()
  return {
    state,
    pager: createMailboxPager(),
    calls: defaultCalls(state),
    accountsMemory: {
      accountMemory: new Map(),
      inboxSnapshots: shallowReactive(new Map()),
    },
    loadingMemory: {
      refreshRun: null,
      labelsRun: null,
      preloadRun: null,
      preloadToken: null,
      preloadGeneration: 0,
      searchGeneration: 0,
      backgroundRefreshes: new Map(),
    },
    allInboxesMemory: {
      snapshots: shallowReactive(new Map()),
      refreshes: new Map(),
    },
    contactsMemory: { pipelineTimer: null, pipelineChain: Promise.resolve() },
  }
}
