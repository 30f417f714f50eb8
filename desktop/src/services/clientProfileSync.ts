// Sends a snapshot of the client's set-up to the mail API service's
// client-sync route: shortly after each change, at most once per 90 s,
// unchanged snapshots at most every 45 minutes, and hourly.
import { getCurrentScope, onScopeDispose, watch, type Ref } from 'vue'
import { getAccountSession } from '../account/productAccountState'
import { settings as accessibilitySettings, type AccessibilitySettingsRecord } from '../a11y/accessibilitySettings'
import { getMailToken, mailApiBase } from '../api/mailApi'
import { isDesktopRuntime } from '../platform/bridge'
import { useMailboxViewPreferences, type MailboxViewPreferences } from './mailboxViewPreferences'

export const CHANGE_DELAY_MS = 2_500
export const MIN_SPACING_MS = 90_000
export const UNCHANGED_SKIP_MS = 2_700_000
export const PERIODIC_MS = 3_600_000

// Phrases of a refusal that means the product account is gone.
const ACCOUNT_GONE = ['deleted from the admin dashboard', 'local data must be cleared', 'sign in again to continue']

/** What the snapshot reads of the stores. */
export interface ProfileSyncStore {
  isAuthenticated: boolean
  provider?: string | null
  userEmail?: string | null
  accounts: readonly { userEmail: string; provider: string }[]
  activeAccountId?: string | null
  mailboxScope?: string | null
  defaultMailboxId?: string | null
  defaultSendFromMailboxId?: string | null
  currentFolder?: string | null
  showSidebar?: boolean
  ostrafenAccount?: unknown
}

export interface ClientProfileSyncOptions {
  /** What the stores hold (read reactively); its `isAuthenticated` is the signed-in state. */
  store: ProfileSyncStore
  revokeLocalOstrafenAccountSessionFromServer: () => unknown
  settings?: Ref<AccessibilitySettingsRecord>
  viewPreferences?: MailboxViewPreferences
}

// One for the page.
let lastSentAt = 0
let lastSentText = ''
let pendingSend: ReturnType<typeof setTimeout> | null = null

function forgetLastSend(): void {
  lastSentAt = 0
  lastSentText = ''
}

function timeZone(): string | null {
  try {
    return Intl.DateTimeFormat().resolvedOptions().timeZone ?? null
  } catch {
    return null
  }
}

export function buildProfileSnapshot(
  store: ProfileSyncStore,
  record: AccessibilitySettingsRecord,
  view: MailboxViewPreferences,
): Record<string, unknown> {
  const nav = typeof navigator !== 'undefined' ? navigator : null
  const zone = timeZone()
  const accounts = Array.isArray(store.accounts) ? store.accounts : []
  const palettes = record.appearance?.palettes
  return {
    platform: 'desktop',
    provider: store.provider || 'unknown',
    appVersion: 'desktop',
    demographics: {
      locale: nav?.language || null,
      timezone: zone,
      languages: Array.isArray(nav?.languages) ? nav.languages.slice(0, 6) : [],
    },
    location: { timezone: zone },
    client: {
      runtime: isDesktopRuntime() ? 'hostkit' : 'browser',
      streamlinedMode: view.streamlinedMode ?? null,
      hideSidebarLabels: view.hideSidebarLabels ?? null,
      checkboxSize: view.checkboxSize ?? null,
    },
    mail: {
      mailboxCount: accounts.length,
      activeMailboxes: accounts.map((account) => ({ email: account.userEmail, provider: account.provider })),
      activeAccountId: store.activeAccountId ?? null,
      mailboxScope: store.mailboxScope ?? null,
      defaultMailboxId: store.defaultMailboxId ?? null,
      defaultSendFromMailboxId: store.defaultSendFromMailboxId ?? null,
    },
    settings: {
      solVista: record.solVista,
      screenReaderMode: record.screenReaderMode,
      reduceMotion: record.reduceMotion,
      appearanceMode: record.appearanceMode,
      darkMode: record.appearanceMode === 'dark',
      highContrast: record.highContrast,
      fontSize: record.fontSize,
      readableFont: record.readableFont,
      soundEnabled: record.soundEnabled,
      textSpacing: record.textSpacing,
      readingWidth: record.readingWidth,
      alwaysPreferPlainText: record.alwaysPreferPlainText,
      defaultComposeMode: record.defaultComposeMode,
      sidebarFolders: record.sidebarFolders,
      sidebarFolderOrder: record.sidebarFolderOrder,
      appearancePaletteKeys: palettes && typeof palettes === 'object' ? Object.keys(palettes).slice(0, 12) : [],
    },
    extra: { showSidebar: store.showSidebar ?? null, currentFolder: store.currentFolder ?? null },
  }
}

/** Starts the sync for the life of the calling component (or effect scope). */
export function useClientProfileSync(options: ClientProfileSyncOptions): { stop: () => void } {
  const { store } = options
  const record = options.settings ?? accessibilitySettings
  const view = options.viewPreferences ?? useMailboxViewPreferences().preferences

  async function revoke(): Promise<void> {
    try {
      await options.revokeLocalOstrafenAccountSessionFromServer()
    } catch (error) {
      console.warn('[Ostrafen] Could not sign the removed Ostrafen account out:', error)
    }
  }

  async function send(): Promise<void> {
    if (!store.isAuthenticated) return
    const token = getAccountSession()?.token || getMailToken()
    if (!token) return
    const now = Date.now()
    if (lastSentAt > 0 && now - lastSentAt < MIN_SPACING_MS) return
    const text = JSON.stringify(buildProfileSnapshot(store, record.value, view))
    if (text === lastSentText && now - lastSentAt < UNCHANGED_SKIP_MS) return
    lastSentAt = now
    lastSentText = text
    try {
      const response = await fetch(`${mailApiBase()}/client-sync/profile`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${token}` },
        body: text,
      })
      if (response.ok) return
      let body = ''
      try {
        body = await response.text()
      } catch {
        body = ''
      }
      const lower = body.toLowerCase()
      if (response.status === 401 && ACCOUNT_GONE.some((phrase) => lower.includes(phrase))) await revoke()
      forgetLastSend()
    } catch {
      forgetLastSend()
    }
  }

  function cancelPending(): void {
    if (pendingSend !== null) clearTimeout(pendingSend)
    pendingSend = null
  }

  function schedule(): void {
    if (!store.isAuthenticated) return
    cancelPending()
    pendingSend = setTimeout(() => {
      pendingSend = null
      void send()
    }, CHANGE_DELAY_MS)
  }

  const stopSignedIn = watch(
    () => store.isAuthenticated,
    (signedIn) => {
      if (signedIn) schedule()
    },
    { immediate: true },
  )
  const stopChanges = watch(
    () => [
      store.userEmail,
      store.accounts,
      store.activeAccountId,
      store.mailboxScope,
      store.currentFolder,
      store.provider,
      store.ostrafenAccount,
      record.value,
      view,
    ],
    schedule,
    { deep: true },
  )
  const hourly = setInterval(() => {
    if (store.isAuthenticated) void send()
  }, PERIODIC_MS)

  let stopped = false
  function stop(): void {
    if (stopped) return
    stopped = true
    stopSignedIn()
    stopChanges()
    clearInterval(hourly)
    cancelPending()
  }
  if (getCurrentScope()) onScopeDispose(stop)
  return { stop }
}
