// Connected inboxes and sessions: the account list and its order, the
// default choices, which inbox's session the mail API client holds, sign-in,
// switch and sign-out. The list is saved with the calendar choices in one
// registry record.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import {
  clearAccountSession,
  setAccountLocked,
  setAccountRequired,
  setOnboardingSkipped,
} from '../account/productAccountState'
import { AUTH_BOOTSTRAP_PATH, takeEarlyAuthBootstrap } from '../api/earlyAuthBootstrap'
import { apiRequest, clearMailAuth, getMailProvider, getMailToken, setMailProvider, setMailToken } from '../api/mailApi'
import { clearAllCacheData } from '../mail/mailboxCache'
import type { MailboxBootstrap, MailProfile } from '../mail/pager/mailboxPager'
import { errorText } from '../platform/raceWithTimeout'
import { useDesktopNotifications } from '../services/desktopNotifications'
import {
  clearInboxAccountRegistry,
  loadInboxAccountRegistry,
  saveInboxAccountRegistry,
  supportsCalendarImport,
  type InboxAccount,
} from '../services/inboxRegistry'
import { clearMergedContacts } from '../services/mergedContacts'
import { fetchAccountMailbox } from './accountMailbox'
import { useAllInboxesStore } from './allInboxes'
import { useCalendarStore } from './calendar'
import { useContactsStore } from './contacts'
import { useInboxSnapshotsStore } from './inboxSnapshots'
import { useMailboxStore } from './mailbox'
import { useProductAccountStore } from './productAccount'
import {
  ALL_INBOXES_ID,
  INBOX_GONE_TEXT,
  NO_MAILBOX_DATA_TEXT,
  PAGE_SIZE,
  inboxAccountId,
  normalizeFolder,
  payloadPageSize,
  readErrorDetail,
  resolveDefaultMailbox,
} from './shared'
import { useStatusStore } from './status'

export type { InboxAccount }

export const USER_EMAIL_KEY = 'ostrafen_user_email'
const NO_SESSION_TEXT = 'No active mail session. Sign in again.'
const MISSING_SESSION_ID_TEXT = 'That inbox is missing its session. Reconnect it and try again.'
const TRANSIENT_TEXTS = [
  'load failed',
  'failed to fetch',
  'sidecar identity check failed',
  'sidecar not ready yet',
  'ostrafen api is unavailable',
]

/** A reply of POST /sidecar/auth/bootstrap. */
export interface AuthBootstrapResult {
  gmail_configured?: boolean
  outlook_oauth_configured?: boolean
  authenticated?: boolean
  user_email?: string | null
  session_id?: string | null
  provider?: string | null
  token?: string | null
  mailbox?: MailboxBootstrap | null
}

/** A reply of sign-in, switch and restore. */
interface AuthResponse {
  success?: boolean
  session_id?: string | null
  user_email?: string | null
  token?: string | null
  provider?: string | null
  mailbox?: MailboxBootstrap | null
}

export interface ConnectedAccountSummary {
  session_id?: string
  user_email?: string
  provider?: string
  updated_at?: string
  is_active?: boolean
}

export interface ConnectedAccountsResponse {
  active_session_id?: string | null
  accounts?: ConnectedAccountSummary[]
}

export type ConnectedAccountSync = 'blocking' | 'background'

export interface CheckAuthOptions {
  includeMailbox?: boolean
  folder?: string
  maxResults?: number
  includeProfile?: boolean
  includeLabels?: boolean
  connectedAccountSync?: ConnectedAccountSync
}

export interface SwitchToSessionOptions {
  folder?: string
  preservePresentation?: boolean
  syncAccounts?: boolean
  refreshCounts?: boolean
  preloadStartup?: boolean
}

export interface AddInboxOptions {
  initialProviderId?: string | null
  autoLaunchOAuth?: boolean
}

export interface SetActiveSessionOptions {
  /** Present (also null) replaces the held token; absent keeps the account's or the held one. */
  authToken?: string | null
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '')
const nowText = () => new Date().toISOString()

function writeUserEmail(address: string | null) {
  try {
    if (address) localStorage.setItem(USER_EMAIL_KEY, address)
    else localStorage.removeItem(USER_EMAIL_KEY)
  } catch {
    // No web storage: the cache namespace falls back to its default.
  }
}

/** By `displayOrder` where it is a number, else by list position; ties keep list order; then renumbered. */
export function sortAccounts(list: readonly InboxAccount[]): InboxAccount[] {
  return list
    .map((account, index) => ({
      account,
      index,
      key: typeof account.displayOrder === 'number' && Number.isFinite(account.displayOrder) ? account.displayOrder : index,
    }))
    .sort((a, b) => a.key - b.key || a.index - b.index)
    .map(({ account }, displayOrder) => (account.displayOrder === displayOrder ? account : { ...account, displayOrder }))
}

/** A service failure of the start-up phase that clears up by itself. */
export const isTransient = (message: string) => {
  const lower = message.toLowerCase()
  return TRANSIENT_TEXTS.some((part) => lower.includes(part))
}

export const useAccountsStore = defineStore('accounts', () => {
  const s = {
    /** An inbox session is active. */
    isAuthenticated: ref(false),
    /** Address of the active inbox. */
    userEmail: ref(''),
    /** Provider id of the active inbox. */
    provider: ref('gmail'),
    /** Connected inboxes, in display order. */
    accounts: ref<InboxAccount[]>([]),
    activeAccountId: ref<string | null>(null),
    /** Inbox opened at start, or All Inboxes. */
    defaultMailboxId: ref<string | null>(null),
    /** Inbox that new mail is sent from. */
    defaultSendFromMailboxId: ref<string | null>(null),
    showAddInboxModal: ref(false),
    addInboxInitialProviderId: ref<string | null>(null),
    addInboxAutoLaunchOAuth: ref(false),
  }
  const allInboxes = useAllInboxesStore()
  const calendar = useCalendarStore()
  const contacts = useContactsStore()
  const inboxSnapshots = useInboxSnapshotsStore()
  const mailboxStore = useMailboxStore()
  const productAccount = useProductAccountStore()
  const status = useStatusStore()
  const notifications = useDesktopNotifications()

  // --- getters ---------------------------------------------------------------

  const activeAccount = computed(() => s.accounts.value.find((a) => a.id === s.activeAccountId.value) ?? null)
  const resolvedDefaultMailboxId = computed(() =>
    resolveDefaultMailbox(
      s.accounts.value.map((a) => a.id),
      s.defaultMailboxId.value,
    ),
  )
  const resolvedDefaultSendFromMailboxId = computed(() => {
    const chosen = s.defaultSendFromMailboxId.value
    if (chosen && s.accounts.value.some((a) => a.id === chosen)) return chosen
    return s.accounts.value[0]?.id ?? null
  })
  const connectedAccountCount = computed(() => s.accounts.value.length)

  const findAccount = (id: string | null | undefined): InboxAccount | undefined =>
    id ? s.accounts.value.find((a) => a.id === id) : undefined

  // --- the list and its registry ---------------------------------------------------

  async function persistAccountRegistry(): Promise<void> {
    const accounts = sortAccounts(s.accounts.value)
    s.accounts.value = accounts
    const ids = accounts.map((a) => a.id)
    const listed = new Set(ids)
    const first = ids[0] ?? null

    calendar.keepListed(ids, accounts.filter((a) => supportsCalendarImport(a.provider)).map((a) => a.id))
    if (!s.activeAccountId.value || !listed.has(s.activeAccountId.value)) s.activeAccountId.value = first
    if (s.defaultMailboxId.value === ALL_INBOXES_ID) {
      if (accounts.length === 0) s.defaultMailboxId.value = null
    } else if (!s.defaultMailboxId.value || !listed.has(s.defaultMailboxId.value)) {
      s.defaultMailboxId.value = first
    }
    if (s.defaultSendFromMailboxId.value && !listed.has(s.defaultSendFromMailboxId.value)) s.defaultSendFromMailboxId.value = null

    await saveInboxAccountRegistry({
      activeAccountId: s.activeAccountId.value,
      defaultMailboxId: s.defaultMailboxId.value,
      defaultSendFromMailboxId: s.defaultSendFromMailboxId.value,
      accounts,
      ...calendar.registryFields(),
    })
  }

  function upsertInboxAccount(
    token: string | null | undefined,
    address: string,
    provider: string,
    sessionId: string | null | undefined,
    options: { activate?: boolean } = {},
  ): InboxAccount {
    const id = inboxAccountId(provider, address)
    const now = nowText()
    const list = s.accounts.value
    const index = list.findIndex((a) => a.id === id)
    let account: InboxAccount
    if (index >= 0) {
      const held = list[index]
      account = { ...held, userEmail: address, provider, lastUsedAt: now }
      if (token) account.token = token
      if (sessionId) account.sessionId = sessionId
      s.accounts.value = list.map((a, i) => (i === index ? account : a))
    } else {
      account = { id, userEmail: address, provider, addedAt: now, lastUsedAt: now, displayOrder: list.length }
      if (token) account.token = token
      if (sessionId) account.sessionId = sessionId
      s.accounts.value = [...list, account]
    }
    if (options.activate || !s.activeAccountId.value) s.activeAccountId.value = id
    void persistAccountRegistry()
    return account
  }

  /** The service's list replaces ours; what it no longer lists is dropped. */
  async function applyConnectedAccounts(
    reply: ConnectedAccountsResponse | null | undefined,
    options: { activeSessionId?: string | null; authToken?: string | null } = {},
  ): Promise<InboxAccount | null> {
    if (!reply || !Array.isArray(reply.accounts)) return activeAccount.value
    const activeSessionId = options.activeSessionId ?? reply.active_session_id ?? null
    const activeToken = 'authToken' in options ? options.authToken : getMailToken()
    const previous = new Map(s.accounts.value.map((a) => [a.id, a]))
    let nextOrder = s.accounts.value.length
    const now = nowText()
    const rebuilt = new Map<string, InboxAccount>()
    for (const entry of reply.accounts) {
      const address = text(entry?.user_email)
      const provider = text(entry?.provider)
      if (!address.trim() || !provider) continue
      const id = inboxAccountId(provider, address)
      const sessionId = text(entry.session_id)
      const active = (!!activeSessionId && sessionId === activeSessionId) || entry.is_active === true
      if (rebuilt.has(id) && !active) continue
      const prior = previous.get(id)
      const token = active ? activeToken || prior?.token : prior?.token
      const account: InboxAccount = {
        id,
        userEmail: address,
        provider,
        addedAt: prior?.addedAt ?? (entry.updated_at || now),
        lastUsedAt: active ? now : (prior?.lastUsedAt ?? entry.updated_at ?? prior?.addedAt ?? now),
        displayOrder: prior?.displayOrder ?? (rebuilt.get(id)?.displayOrder as number | undefined) ?? nextOrder++,
      }
      if (token) account.token = token
      if (sessionId) account.sessionId = sessionId
      rebuilt.set(id, account)
    }
    const accounts = sortAccounts([...rebuilt.values()])
    s.accounts.value = accounts
    const active =
      (activeSessionId ? accounts.find((a) => a.sessionId === activeSessionId) : undefined) ??
      accounts.find((a) => a.id === s.activeAccountId.value) ??
      accounts[0] ??
      null
    s.activeAccountId.value = active?.id ?? null
    await persistAccountRegistry()
    return active
  }

  const fetchConnectedAccounts = () => apiRequest<ConnectedAccountsResponse>('/sidecar/auth/accounts')

  /** Asks the service's list with `sessionId` active and makes its active inbox the signed-in one. */
  async function syncConnectedAccounts(sessionId: string | null | undefined, token: string | null, saveOnFailure = true) {
    const startedOn = s.activeAccountId.value
    try {
      const reply = await fetchConnectedAccounts()
      // A switch made while the list was on its way (the default mailbox
      // opening at start) wins over the session the list was asked for.
      const current = s.activeAccountId.value !== startedOn ? activeAccount.value : null
      const active = await applyConnectedAccounts(
        reply,
        current ? { activeSessionId: current.sessionId ?? null, authToken: getMailToken() } : { activeSessionId: sessionId ?? null, authToken: token },
      )
      if (active) setActiveSession(active)
    } catch (failure) {
      console.debug('[EmailStore] Connected account sync skipped:', errorText(failure))
      if (saveOnFailure) await persistAccountRegistry()
    }
  }

  async function restorePersistedInboxAccounts(): Promise<InboxAccount | null> {
    return applyConnectedAccounts(await fetchConnectedAccounts())
  }

  async function hydrateStoredAccounts(): Promise<InboxAccount | null> {
    const registry = await loadInboxAccountRegistry()
    const accounts = sortAccounts(registry.accounts)
    const listed = new Set(accounts.map((a) => a.id))
    const first = accounts[0]?.id ?? null
    const capable = new Set(accounts.filter((a) => supportsCalendarImport(a.provider)).map((a) => a.id))
    s.accounts.value = accounts
    s.activeAccountId.value = registry.activeAccountId && listed.has(registry.activeAccountId) ? registry.activeAccountId : first
    s.defaultMailboxId.value =
      registry.defaultMailboxId === ALL_INBOXES_ID || (registry.defaultMailboxId && listed.has(registry.defaultMailboxId))
        ? registry.defaultMailboxId
        : first
    s.defaultSendFromMailboxId.value =
      registry.defaultSendFromMailboxId && listed.has(registry.defaultSendFromMailboxId) ? registry.defaultSendFromMailboxId : null
    calendar.applyRegistry(registry, listed, capable)
    return activeAccount.value
  }

  // --- the held session -------------------------------------------------------

  /** The token holder, `activeAccountId`, `userEmail`, `provider` and the stored address move together. */
  function setActiveSession(account: InboxAccount | null, options: SetActiveSessionOptions = {}) {
    if (account) {
      s.isAuthenticated.value = true
      s.userEmail.value = account.userEmail
      s.provider.value = account.provider
      s.activeAccountId.value = account.id
      if ('authToken' in options) setMailToken(options.authToken ?? null)
      else if (account.token) setMailToken(account.token)
      setMailProvider(account.provider)
      writeUserEmail(account.userEmail)
      return
    }
    s.isAuthenticated.value = false
    s.userEmail.value = ''
    mailboxStore.userProfile = null
    s.provider.value = 'gmail'
    s.activeAccountId.value = null
    s.defaultMailboxId.value = null
    s.defaultSendFromMailboxId.value = null
    clearMailAuth()
    writeUserEmail(null)
  }

  async function ensureMailSessionToken(): Promise<string> {
    const held = getMailToken()
    if (held) return held
    const reply = await apiRequest<AuthBootstrapResult>('/sidecar/auth/bootstrap', { method: 'POST', authToken: '' })
    const token = text(reply?.token) || getMailToken()
    if (!token) throw new Error(NO_SESSION_TEXT)
    return token
  }

  function activateLocally(account: InboxAccount): InboxAccount {
    const refreshed = upsertInboxAccount(account.token, account.userEmail, account.provider, account.sessionId, { activate: true })
    setActiveSession(refreshed, { authToken: account.token })
    return refreshed
  }

  /** Makes one inbox's session the held one; with a usable token nothing is sent. */
  async function activateAccountSession(accountId: string): Promise<InboxAccount> {
    const account = findAccount(accountId)
    if (!account) throw new Error(INBOX_GONE_TEXT)
    if (account.token && (!account.sessionId || getMailToken())) return activateLocally(account)
    if (!account.sessionId) throw new Error(MISSING_SESSION_ID_TEXT)
    try {
      const token = await ensureMailSessionToken()
      const reply = await apiRequest<AuthResponse>(
        `/sidecar/auth/switch/${encodeURIComponent(account.sessionId)}?include_mailbox=false`,
        { method: 'POST', authToken: token },
      )
      const newToken = text(reply?.token) || getMailToken()
      const switched = upsertInboxAccount(
        newToken,
        text(reply?.user_email) || account.userEmail,
        text(reply?.provider) || account.provider,
        text(reply?.session_id) || account.sessionId,
        { activate: true },
      )
      setActiveSession(switched, { authToken: newToken })
      return switched
    } catch (failure) {
      // A stored session the service cannot reach now stays listed; its own token still works here.
      if (account.token) return activateLocally(account)
      throw failure
    }
  }

  /** Switches to a persisted session and opens a folder (used by sign-out and removal). */
  async function switchToSession(sessionId: string, options: SwitchToSessionOptions = {}): Promise<void> {
    const folder = normalizeFolder(options.folder ?? 'inbox')
    const account = s.accounts.value.find((a) => a.sessionId === sessionId)
    let reply: AuthResponse | null = null
    let token: string | null
    let provider: string
    let switchedId = sessionId
    if (account?.token) {
      token = account.token
      provider = account.provider
    } else {
      const held = await ensureMailSessionToken()
      const query = new URLSearchParams({
        include_mailbox: 'true',
        folder,
        max_results: String(PAGE_SIZE),
        include_profile: 'true',
        include_labels: 'true',
        include_folder_previews: 'false',
      })
      reply = await apiRequest<AuthResponse>(`/sidecar/auth/switch/${encodeURIComponent(sessionId)}?${query}`, {
        method: 'POST',
        authToken: held,
      })
      token = text(reply?.token) || getMailToken()
      provider = text(reply?.provider) || 'gmail'
      switchedId = text(reply?.session_id) || sessionId
    }
    const address = text(reply?.user_email) || account?.userEmail || activeAccount.value?.userEmail || s.userEmail.value
    const switched = upsertInboxAccount(token, address, provider, switchedId, { activate: true })
    setActiveSession(switched, { authToken: token })

    const shown = reply?.mailbox ?? null
    if (options.preservePresentation) mailboxStore.forgetRunningPreload()
    else mailboxStore.resetMailboxView(folder, payloadPageSize(shown, PAGE_SIZE), 'account')

    if (options.syncAccounts !== false) await syncConnectedAccounts(switchedId, token)

    let mailbox = shown
    if (mailbox) mailboxStore.applyMailboxPayload(folder, mailbox, payloadPageSize(mailbox, PAGE_SIZE))
    else {
      const target = activeAccount.value ?? switched
      const fetched = await fetchAccountMailbox(target, folder, { includeProfile: true, includeLabels: true })
      mailbox = fetched?.mailbox ?? null
      if (!mailbox) throw new Error(NO_MAILBOX_DATA_TEXT)
      mailboxStore.applyMailboxPayload(folder, mailbox, payloadPageSize(mailbox, PAGE_SIZE))
    }
    if (options.refreshCounts !== false && !Array.isArray(mailbox.labels)) mailboxStore.refreshCountsInBackground()
    if (options.preloadStartup !== false) mailboxStore.startPreloadInBackground()
  }

  // --- start-up and sign-in ------------------------------------------------------

  async function checkAuthStatus(options: CheckAuthOptions = {}): Promise<AuthBootstrapResult> {
    const includeMailbox = !!options.includeMailbox
    const requestedFolder = options.folder ?? 'inbox'
    const folder = normalizeFolder(requestedFolder)
    try {
      await productAccount.checkOstrafenAccountAccess({ force: true }).catch(() => true)
      let path = AUTH_BOOTSTRAP_PATH
      if (includeMailbox) {
        const query = new URLSearchParams({
          include_mailbox: 'true',
          folder,
          max_results: String(options.maxResults ?? PAGE_SIZE),
          include_profile: String(options.includeProfile ?? includeMailbox),
          include_labels: String(options.includeLabels ?? includeMailbox),
        })
        path += `?${query}`
      }
      // The page may have sent the plain check already while it loaded.
      const early = includeMailbox ? null : takeEarlyAuthBootstrap<AuthBootstrapResult>()
      let reply = (await (early ?? apiRequest<AuthBootstrapResult>(path, { method: 'POST' }))) ?? {}
      let restored = false
      if (!reply.authenticated && !getMailToken()) {
        try {
          const back = await apiRequest<AuthResponse>('/sidecar/auth/restore', { method: 'POST' })
          if (text(back?.token)) {
            reply = {
              ...reply,
              authenticated: true,
              token: back.token,
              user_email: back.user_email ?? null,
              session_id: back.session_id ?? null,
              provider: text(back.provider) || 'gmail',
              mailbox: null,
            }
            restored = true
          }
        } catch (failure) {
          console.debug('[EmailStore] No persisted session to restore:', errorText(failure))
        }
      }

      const address = text(reply.user_email)
      if (text(reply.token)) setMailToken(reply.token)
      if (text(reply.provider)) setMailProvider(reply.provider)
      s.isAuthenticated.value = !!reply.authenticated
      s.userEmail.value = address
      writeUserEmail(address || null)
      s.provider.value = text(reply.provider) || getMailProvider() || 'gmail'

      if (reply.authenticated) {
        const token = text(reply.token) || getMailToken()
        const provider = text(reply.provider) || getMailProvider()
        let upserted = false
        if (address) {
          const account = upsertInboxAccount(token, address, provider, reply.session_id, { activate: true })
          setActiveSession(account, { authToken: token })
          upserted = true
        } else if (activeAccount.value) {
          setMailToken(token)
          setMailProvider(activeAccount.value.provider)
          writeUserEmail(activeAccount.value.userEmail)
        } else clearMailAuth()
        const sync = syncConnectedAccounts(reply.session_id, token, upserted)
        if (options.connectedAccountSync === 'background') void sync
        else await sync
      }

      if (includeMailbox && reply.mailbox) {
        const scope = requestedFolder === 'all' ? 'all' : 'account'
        mailboxStore.applyMailboxPayload(folder, reply.mailbox, payloadPageSize(reply.mailbox, PAGE_SIZE), scope)
      }
      if (reply.authenticated && (!includeMailbox || !Array.isArray(reply.mailbox?.labels))) mailboxStore.refreshCountsInBackground()
      if (restored && includeMailbox) {
        mailboxStore.bootstrapMailbox(folder, { preferCache: false }).catch(() => undefined)
      }

      void contacts.runContactsPipeline().catch(() => undefined)
      await productAccount.ensureOstrafenAccountForMailbox(address, { required: true })

      if (!reply.authenticated) {
        clearMailAuth()
        s.provider.value = 'gmail'
      }
      return reply
    } catch (failure) {
      s.isAuthenticated.value = false
      s.userEmail.value = ''
      const message = errorText(failure)
      if (!message.includes('404') && !message.includes('401') && !isTransient(message)) {
        status.report(`Failed to check auth status: ${readErrorDetail(failure)}`, 'error')
      }
      throw failure
    }
  }

  async function handleLoginSuccess(
    token: string,
    userEmail: string,
    provider: string,
    sessionId: string | null | undefined,
    mailbox: MailboxBootstrap | null = null,
    folder = 'inbox',
    maxResults = PAGE_SIZE,
    options: { connectedAccountSync?: ConnectedAccountSync; promptOstrafenAccountOnboarding?: boolean } = {},
  ): Promise<void> {
    const folderKey = normalizeFolder(folder)
    const addInboxMode = s.showAddInboxModal.value
    const accountSync = options.connectedAccountSync ?? (addInboxMode ? 'blocking' : 'background')
    const prompt = options.promptOstrafenAccountOnboarding ?? !addInboxMode
    // Address, ids and flags only: never the token.
    console.info('[Ostrafen][auth] Mailbox login succeeded', {
      userEmail,
      provider,
      sessionId: sessionId ?? null,
      addInboxMode,
      connectedAccountSync: accountSync,
      promptOstrafenAccountOnboarding: prompt,
    })

    const account = upsertInboxAccount(token, userEmail, provider, sessionId, { activate: true })
    setActiveSession(account, { authToken: token })
    closeAddInboxModal()
    if (productAccount.ostrafenAccountLocked) {
      void productAccount.setOstrafenAccountState(productAccount.ostrafenAccount, { locked: false, required: false }).catch(() => undefined)
    }
    if (prompt) await productAccount.ensureOstrafenAccountForMailbox(userEmail, { required: true })

    mailboxStore.resetMailboxView(folderKey, payloadPageSize(mailbox, maxResults), 'account')
    if (mailbox) mailboxStore.applyMailboxPayload(folderKey, mailbox, payloadPageSize(mailbox, maxResults))
    else mailboxStore.bootstrapMailbox(folderKey, { preferCache: true }).catch(() => undefined)
    if (!Array.isArray(mailbox?.labels)) mailboxStore.refreshCountsInBackground()

    const sync = syncConnectedAccounts(sessionId, token)
    if (accountSync === 'blocking') await sync
    else void sync
    mailboxStore.startPreloadInBackground()
  }

  // --- sign-out and removal ---------------------------------------------------------

  function forgetAccountData(accountId: string) {
    inboxSnapshots.forgetInbox(accountId)
    notifications.clearTrackedInboxMessages(accountId)
    allInboxes.clearMerged()
  }

  /** Opens the first remaining inbox after the active one left; the message names the one that left. */
  async function moveToNextInbox(address: string, message: () => void): Promise<boolean> {
    const next = s.accounts.value[0]
    if (!next?.sessionId) return false
    s.activeAccountId.value = next.id
    await persistAccountRegistry()
    try {
      await switchToSession(next.sessionId, { folder: 'inbox' })
      message()
    } catch (failure) {
      s.isAuthenticated.value = false
      s.userEmail.value = ''
      s.provider.value = 'gmail'
      status.report(
        `Removed ${address}, but could not switch to the next inbox: ${readErrorDetail(failure)}`,
        'warning',
      )
      await persistAccountRegistry()
    }
    return true
  }

  async function logout(): Promise<void> {
    const active = activeAccount.value
    const address = active?.userEmail || 'the current inbox'
    if (active) forgetAccountData(active.id)
    else allInboxes.clearMerged()
    const wasLast = s.accounts.value.length <= 1
    try {
      if (active?.sessionId) {
        const query = wasLast ? '?log_out=true' : ''
        await apiRequest(`/sidecar/auth/accounts/${encodeURIComponent(active.sessionId)}${query}`, { method: 'DELETE' })
      } else await apiRequest('/sidecar/auth/logout', { method: 'POST' })
    } catch (failure) {
      console.debug('[EmailStore] Sign-out request failed:', errorText(failure))
    }
    s.accounts.value = s.accounts.value.filter((a) => a.id !== active?.id)
    mailboxStore.resetMailboxView('inbox', PAGE_SIZE, 'account')
    clearMailAuth()
    const moved = await moveToNextInbox(address, () => status.report(`Removed ${address}.`, 'info'))
    if (moved) return
    s.accounts.value = []
    setActiveSession(null)
    await clearInboxAccountRegistry()
    notifications.clearTrackedInboxMessages()
    status.report('Logged out', 'info')
  }

  async function removeAccount(accountId: string): Promise<void> {
    const account = findAccount(accountId)
    if (!account) return
    const wasActive = account.id === s.activeAccountId.value
    let serverFailed = false
    if (account.sessionId) {
      try {
        await apiRequest(`/sidecar/auth/accounts/${encodeURIComponent(account.sessionId)}`, { method: 'DELETE' })
      } catch (failure) {
        serverFailed = true
        console.debug('[EmailStore] Inbox disconnect failed:', errorText(failure))
      }
    }
    s.accounts.value = s.accounts.value.filter((a) => a.id !== account.id)
    forgetAccountData(account.id)
    if (wasActive) s.activeAccountId.value = null
    await persistAccountRegistry()
    const address = account.userEmail || 'the current inbox'
    const message = () =>
      serverFailed
        ? status.report(`Removed ${address} from this device, but the server disconnect may need another try.`, 'warning')
        : status.report(`Removed ${address}.`, 'info')
    if (!wasActive) {
      message()
      return
    }
    mailboxStore.resetMailboxView('inbox', PAGE_SIZE, 'account')
    clearMailAuth()
    if (await moveToNextInbox(address, message)) return
    setActiveSession(null)
    await clearInboxAccountRegistry()
    message()
  }

  async function moveAccount(accountId: string, direction: 'up' | 'down') {
    const list = sortAccounts(s.accounts.value)
    const from = list.findIndex((a) => a.id === accountId)
    const to = direction === 'up' ? from - 1 : from + 1
    if (from < 0 || to < 0 || to >= list.length) return null
    const moved = list.slice()
    ;[moved[from], moved[to]] = [moved[to], moved[from]]
    s.accounts.value = moved.map((a, displayOrder) => ({ ...a, displayOrder }))
    await persistAccountRegistry()
    return { account: s.accounts.value[to], position: to + 1, total: moved.length }
  }

  async function setDefaultMailbox(id: string): Promise<string> {
    if (id !== ALL_INBOXES_ID && !findAccount(id)) throw new Error(INBOX_GONE_TEXT)
    s.defaultMailboxId.value = id
    await persistAccountRegistry()
    return id
  }

  async function setDefaultSendFromMailbox(id: string): Promise<string> {
    if (!findAccount(id)) throw new Error(INBOX_GONE_TEXT)
    s.defaultSendFromMailboxId.value = id
    await persistAccountRegistry()
    return id
  }

  function lockMailboxAccess() {
    mailboxStore.resetMailboxView('inbox', PAGE_SIZE, 'account')
    mailboxStore.loading = false
    s.isAuthenticated.value = false
    s.userEmail.value = ''
    mailboxStore.userProfile = null
    s.provider.value = 'gmail'
    closeAddInboxModal()
    productAccount.closeForLock()
    clearMailAuth()
    writeUserEmail(null)
  }

  function clearMailboxData() {
    s.accounts.value = []
    s.activeAccountId.value = null
    s.defaultMailboxId.value = null
    s.defaultSendFromMailboxId.value = null
    calendar.clear()
    mailboxStore.forgetMailboxKeys()
    inboxSnapshots.clear()
    allInboxes.clearMerged()
    notifications.clearTrackedInboxMessages()
    contacts.clearMergedContactSuggestions()
  }

  async function wipeLocalMailData() {
    await clearAllCacheData()
    clearMailAuth()
    clearAccountSession()
    setAccountLocked(false)
    setAccountRequired(false)
    setOnboardingSkipped(false)
    clearMergedContacts()
    await clearInboxAccountRegistry()
    writeUserEmail(null)
  }

  // --- the add-inbox dialog and the profile ---------------------------------------------

  function openAddInboxModal(options: AddInboxOptions = {}) {
    s.addInboxInitialProviderId.value = options.initialProviderId?.trim() || null
    s.addInboxAutoLaunchOAuth.value = !!options.autoLaunchOAuth
    s.showAddInboxModal.value = true
    return true
  }

  async function startAddInboxFlow(options: AddInboxOptions = {}) {
    openAddInboxModal(options)
    return { opened: true as const }
  }

  function closeAddInboxModal() {
    s.showAddInboxModal.value = false
    s.addInboxInitialProviderId.value = null
    s.addInboxAutoLaunchOAuth.value = false
  }

  async function loadProfile(): Promise<MailProfile | null> {
    try {
      const profile = await mailboxStore.pager.loadProfile()
      mailboxStore.userProfile = profile
      if (profile?.email) {
        s.userEmail.value = profile.email
        writeUserEmail(profile.email)
      }
      return profile
    } catch (failure) {
      status.report(`Failed to load profile: ${readErrorDetail(failure)}`, 'error')
      throw failure
    }
  }

  /**
   * A request that must go out under one inbox's session (sending from a
   * chosen inbox, calendar calls): when another inbox is active, that inbox's
   * session is held for the request and the one held before is held again
   * afterwards, whatever the request gave.
   */
  async function withInboxSession<T>(account: InboxAccount, request: (account: InboxAccount) => Promise<T>): Promise<T> {
    const previous = s.activeAccountId.value
    if (previous === account.id && s.isAuthenticated.value) return request(account)
    const held = await activateAccountSession(account.id)
    try {
      return await request(held)
    } finally {
      if (previous && previous !== account.id) {
        await activateAccountSession(previous).catch((failure: unknown) => {
          console.debug('[EmailStore] Could not hold the previous inbox again:', failure)
        })
      }
    }
  }

  return {
    ...s,
    activeAccount,
    resolvedDefaultMailboxId,
    resolvedDefaultSendFromMailboxId,
    connectedAccountCount,
    findAccount,
    persistAccountRegistry,
    upsertInboxAccount,
    activateAccountSession,
    withInboxSession,
    switchToSession,
    hydrateStoredAccounts,
    restorePersistedInboxAccounts,
    checkAuthStatus,
    handleLoginSuccess,
    logout,
    removeAccount,
    moveAccount,
    setDefaultMailbox,
    setDefaultSendFromMailbox,
    lockMailboxAccess,
    setActiveSession,
    clearMailboxData,
    wipeLocalMailData,
    openAddInboxModal,
    startAddInboxFlow,
    closeAddInboxModal,
    loadProfile,
  }
})

export type AccountsStore = ReturnType<typeof useAccountsStore>
