// Opening the settings window from anywhere: a window event, since the
// settings window lives inside the mailbox sidebar, which senders never hold.

export const OPEN_SETTINGS_EVENT = 'ostrafen:open-settings'

export type SettingsTab = 'account' | 'accessibility' | 'appearance' | 'support' | 'guide'

export function openSettingsWindow(tab: SettingsTab = 'account'): void {
  if (typeof window === 'undefined') return
  window.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT, { detail: { tab } }))
}

/** Calls `handler` with each requested tab ("account" when none is named); returns the remover. */
export function onOpenSettingsRequest(handler: (tab: SettingsTab) => void): () => void {
  if (typeof window === 'undefined') return () => undefined
  const listener = (event: Event) => {
    const tab = (event as CustomEvent<{ tab?: unknown } | null>).detail?.tab
    handler(typeof tab === 'string' && tab ? (tab as SettingsTab) : 'account')
  }
  window.addEventListener(OPEN_SETTINGS_EVENT, listener)
  return () => window.removeEventListener(OPEN_SETTINGS_EVENT, listener)
}
