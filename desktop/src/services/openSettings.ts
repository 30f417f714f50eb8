// Opening the settings window from anywhere: a window event, since the
// settings window lives inside the mailbox sidebar, which senders never hold.

export const OPEN_SETTINGS_EVENT = 'ostrafen:open-settings'

export type SettingsTab = 'account' | 'accessibility' | 'appearance' | 'support' | 'guide'

export function openSettingsWindow(tab: SettingsTab = 'account'): void {
  if (typeof window === 'undefined') return
  window.dispatchEvent(new CustomEvent(OPEN_SETTINGS_EVENT, { detail: { tab } }))
}
