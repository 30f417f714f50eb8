import { computed, readonly, ref, type ComputedRef, type DeepReadonly, type Ref } from 'vue'

export const MAIL_PREFERENCES_KEY = 'ostrafen-desktop-mail-preferences'
export const REFRESH_INTERVALS = [1, 5, 10] as const
export type RefreshInterval = (typeof REFRESH_INTERVALS)[number]

export interface MailPreferences {
  autoRefresh: boolean
  refreshInterval: RefreshInterval
  desktopNotifications: boolean
}

export function defaultMailPreferences(): MailPreferences {
  return { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }
}

/** 1, 5 or 10 minutes (numbers or texts that read as them); anything else is 10. */
export function normalizeRefreshInterval(value: unknown): RefreshInterval {
  const number = typeof value === 'number' ? value : typeof value === 'string' && value.trim() ? Number(value) : NaN
  return (REFRESH_INTERVALS as readonly number[]).includes(number) ? (number as RefreshInterval) : 10
}

function readStored(): MailPreferences {
  const defaults = defaultMailPreferences()
  try {
    const text = typeof localStorage === 'undefined' ? null : localStorage.getItem(MAIL_PREFERENCES_KEY)
    if (!text) return defaults
    const stored: unknown = JSON.parse(text)
    if (!stored || typeof stored !== 'object') return defaults
    const record = stored as Record<string, unknown>
    return {
      autoRefresh: typeof record.autoRefresh === 'boolean' ? record.autoRefresh : defaults.autoRefresh,
      refreshInterval: normalizeRefreshInterval(record.refreshInterval),
      desktopNotifications:
        typeof record.desktopNotifications === 'boolean' ? record.desktopNotifications : defaults.desktopNotifications,
    }
  } catch {
    return defaults
  }
}

// One record per page, read on first use.
const state = ref<MailPreferences>(defaultMailPreferences())
let loaded = false

function load(): void {
  if (loaded) return
  state.value = readStored()
  loaded = true
}

function update(change: Partial<MailPreferences>): void {
  load()
  const next = { ...state.value, ...change }
  next.refreshInterval = normalizeRefreshInterval(next.refreshInterval)
  state.value = next
  // A failed write reaches the caller.
  if (typeof localStorage !== 'undefined') localStorage.setItem(MAIL_PREFERENCES_KEY, JSON.stringify(next))
}

export interface UseMailPreferences {
  preferences: DeepReadonly<Ref<MailPreferences>>
  autoRefresh: ComputedRef<boolean>
  refreshInterval: ComputedRef<RefreshInterval>
  desktopNotifications: ComputedRef<boolean>
  setAutoRefresh(value: boolean): void
  setRefreshInterval(minutes: unknown): void
  setDesktopNotifications(value: boolean): void
}

export function useMailPreferences(): UseMailPreferences {
  load()
  return {
    preferences: readonly(state),
    autoRefresh: computed(() => state.value.autoRefresh),
    refreshInterval: computed(() => state.value.refreshInterval),
    desktopNotifications: computed(() => state.value.desktopNotifications),
    setAutoRefresh: (value) => update({ autoRefresh: Boolean(value) }),
    setRefreshInterval: (minutes) => update({ refreshInterval: normalizeRefreshInterval(minutes) }),
    setDesktopNotifications: (value) => update({ desktopNotifications: Boolean(value) }),
  }
}
