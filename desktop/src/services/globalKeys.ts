// The page's own keyboard shortcuts: one handler on the document. Where the
// native menu has an accelerator for a key, the menu acts and the page leaves
// the key alone, so nothing happens twice.

import { settings } from '../a11y/accessibilitySettings'
import { parseShortcut } from '../a11y/shortcutText'
import { announceToScreenReader, updateSetting } from '../a11y/useAccessibility'
import { isMacDesktopRuntime } from '../platform/bridge'
import { ALL_INBOXES_OPENING, folderOpening } from '../mail/folders'
import {
  COMPOSE_ANNOUNCEMENT,
  REFRESH_ANNOUNCEMENT,
  refusedByLayer,
  type MenuStore,
} from './menuActions'
import { showShortcutHelp } from './shortcutHelp'
import { takeWindowScreenshot, useWindowScreenshot } from './windowScreenshot'

/** Control or Command with these keys belongs to the native menu's accelerators. */
const MENU_KEYS = new Set(['r', 'n', '1', '2', '3', '4', '5'])
const FOLDER_KEYS: Readonly<Record<string, string>> = { '1': 'inbox', '2': 'sent', '3': 'drafts', '4': 'starred' }
const NOT_TYPED_INTO = new Set(['button', 'checkbox', 'radio', 'range', 'color', 'file', 'submit', 'reset', 'image'])

/** A field where a printable key types text. */
export function isEditableTarget(target: EventTarget | null): boolean {
  if (!(target instanceof HTMLElement)) return false
  if (target.isContentEditable) return true
  if (target instanceof HTMLTextAreaElement || target instanceof HTMLSelectElement) return true
  return target instanceof HTMLInputElement && !NOT_TYPED_INTO.has(target.type)
}

interface ScreenshotPress {
  matches: boolean
  /** The shell builds menu accelerators only with Control, Command or Alt. */
  menuCanTake: boolean
}

function screenshotPress(event: KeyboardEvent): ScreenshotPress {
  const { eventMatchesScreenshotShortcut, screenshotShortcutDisplay } = useWindowScreenshot()
  if (!eventMatchesScreenshotShortcut(event)) return { matches: false, menuCanTake: false }
  const combo = parseShortcut(screenshotShortcutDisplay.value)
  return { matches: true, menuCanTake: Boolean(combo && (combo.ctrlKey || combo.metaKey || combo.altKey)) }
}

export function handleGlobalKeydown(event: KeyboardEvent, store: MenuStore): void {
  // A view that handled the key already has the last word.
  if (event.defaultPrevented) return
  const key = typeof event.key === 'string' ? event.key : ''
  const lower = key.toLowerCase()
  const commandHeld = event.ctrlKey || event.metaKey
  const solvistaKey = event.altKey && event.shiftKey && lower === 'v'
  const screenshot = screenshotPress(event)

  if (isMacDesktopRuntime()) {
    if (solvistaKey && !commandHeld) return
    if (screenshot.matches && screenshot.menuCanTake && settings.value.windowScreenshotShortcutEnabled && !event.repeat) return
    if (commandHeld && MENU_KEYS.has(lower)) return
  }

  if (solvistaKey) {
    event.preventDefault()
    // Held down, the key would flip the mode back and forth.
    if (!event.repeat) updateSetting('solVista', !settings.value.solVista)
    return
  }

  // A shortcut of Shift and a letter is plain typing inside a field.
  if (screenshot.matches && !event.repeat && (screenshot.menuCanTake || !isEditableTarget(event.target))) {
    event.preventDefault()
    void takeWindowScreenshot({ respectToggle: true, announceDisabled: true })
    return
  }

  if (!store.isAuthenticated || store.isComposing) return

  if (key === 'F1' || (key === '?' && !commandHeld)) {
    // "?" typed into the search field stays text.
    if (isEditableTarget(event.target)) return
    event.preventDefault()
    if (!refusedByLayer(store, 'shortcut-help')) void showShortcutHelp()
    return
  }
  if (!commandHeld) return
  if (key === 'r') {
    event.preventDefault()
    announceToScreenReader(REFRESH_ANNOUNCEMENT)
    store.refreshMessages().catch(() => undefined)
  } else if (key === 'n') {
    event.preventDefault()
    if (refusedByLayer(store, 'composer')) return
    announceToScreenReader(COMPOSE_ANNOUNCEMENT)
    store.startComposing()
  } else if (Object.prototype.hasOwnProperty.call(FOLDER_KEYS, key)) {
    event.preventDefault()
    const folder = FOLDER_KEYS[key]
    announceToScreenReader(folderOpening(folder))
    // The store reports a failed opening on its status line.
    store.openFolder(folder).catch(() => undefined)
  } else if (key === '5' && store.accounts.length > 1) {
    event.preventDefault()
    announceToScreenReader(ALL_INBOXES_OPENING)
    store.openAllInboxes('inbox').catch(() => undefined)
  }
}

/** Installs the handler on the document; the result removes it. */
export function installGlobalKeys(store: MenuStore): () => void {
  const listener = (event: KeyboardEvent) => handleGlobalKeydown(event, store)
  document.addEventListener('keydown', listener)
  return () => document.removeEventListener('keydown', listener)
}
