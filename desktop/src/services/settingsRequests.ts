// The in-page request that opens the settings window at a tab. Any part of
// the page may send it; the mailbox sidebar hosts the window and listens.

export const OPEN_SETTINGS_EVENT = 'ostrafen:open-settings'
export const DEFAULT_SETTINGS_TAB = 'account'

export function openSettingsWindow(tab: string = DEFAULT_SETTINGS_TAB): void {
  if (typeof window === 'undefined') return
  window.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT, { detail: { tab } }))
}

/** Calls `handler` with the requested tab ("account" when none is named); returns the remover. */
export function onOpenSettingsRequest(handler: (tab: string) => void): () => void {
  if (typeof window === 'undefined') return () => undefined
  const listener = (event: Event) => {
    const tab = (event as CustomEvent<{ tab?: unknown } | null>).detail?.tab
    handler(typeof tab === 'string' && tab ? tab : DEFAULT_SETTINGS_TAB)
  }
  window.addEventListener(OPEN_SETTINGS_EVENT, listener)
  return () => window.removeEventListener(OPEN_SETTINGS_EVENT, listener)
}
