// The native menu's check marks, appearance choice and screenshot shortcut,
// kept in step with the page's settings: the menu never reads them itself.

import { computed, watch } from 'vue'
import { settings, type AccessibilitySettingsRecord } from '../a11y/accessibilitySettings'
import { desktopBridge } from '../platform/bridge'
import type { MailboxViewPreferences } from './mailboxViewPreferences'

/** What the shell's menu shows; the keys in the order the shell reads them. */
export interface DesktopMenuState {
  solVista: boolean
  screenReaderMode: boolean
  alwaysPreferPlainText: boolean
  defaultComposePlainText: boolean
  autoDarkMode: boolean
  highContrast: boolean
  reduceMotion: boolean
  readableFont: boolean
  textSpacing: boolean
  soundEnabled: boolean
  largerControls: boolean
  strongerBorders: boolean
  reduceTransparency: boolean
  streamlinedMode: boolean
  hideSidebarLabels: boolean
  largeInboxCheckboxes: boolean
  appearanceMode: string
  windowScreenshotShortcutEnabled: boolean
  windowScreenshotShortcut: string
}

export function desktopMenuState(record: AccessibilitySettingsRecord, view: MailboxViewPreferences): DesktopMenuState {
  const appearance = record.appearance
  return {
    solVista: Boolean(record.solVista),
    screenReaderMode: Boolean(record.screenReaderMode),
    alwaysPreferPlainText: Boolean(record.alwaysPreferPlainText),
    defaultComposePlainText: record.defaultComposeMode === 'plainText',
    autoDarkMode: Boolean(record.autoDarkMode),
    highContrast: Boolean(record.highContrast),
    reduceMotion: Boolean(record.reduceMotion),
    readableFont: Boolean(record.readableFont),
    textSpacing: Boolean(record.textSpacing),
    soundEnabled: Boolean(record.soundEnabled),
    largerControls: Boolean(appearance?.largerControls),
    strongerBorders: Boolean(appearance?.strongerBorders),
    reduceTransparency: Boolean(appearance?.reduceTransparency),
    streamlinedMode: Boolean(view.streamlinedMode),
    hideSidebarLabels: Boolean(view.hideSidebarLabels),
    largeInboxCheckboxes: view.checkboxSize === 'large',
    appearanceMode: String(record.appearanceMode ?? ''),
    windowScreenshotShortcutEnabled: Boolean(record.windowScreenshotShortcutEnabled),
    windowScreenshotShortcut: String(record.windowScreenshotShortcut ?? ''),
  }
}

async function send(state: DesktopMenuState): Promise<void> {
  try {
    await desktopBridge().invokeCommand('sync_desktop_app_menu', { state })
  } catch (error) {
    // The page works on without the native menu.
    console.warn('[Ostrafen] Failed to sync the desktop menu state:', error)
  }
}

/** Sends the menu state now and after every change; the result stops it. */
export function startDesktopMenuStatePush(view: MailboxViewPreferences): () => void {
  const state = computed(() => desktopMenuState(settings.value, view))
  return watch(state, (next) => void send(next), { deep: true, immediate: true })
}
