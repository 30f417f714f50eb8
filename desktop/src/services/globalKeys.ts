// The page's own keyboard shortcuts: one handler on the document. Each key
// runs the command of its menu item (the list: shortcuts.ts). Where the
// native menu has an accelerator for a key, the menu acts and the page leaves
// the key alone, so nothing happens twice.

import { settings } from '../a11y/accessibilitySettings'
import { parseShortcut } from '../a11y/shortcutText'
import { isMacDesktopRuntime } from '../platform/bridge'
import { runMenuCommand, type MenuActionId, type MenuContext } from './menuActions'
import { HELP_KEYS, MAILBOX_KEYS, SOLVISTA_SHORTCUT } from './shortcuts'
import { useWindowScreenshot } from './windowScreenshot'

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

export function handleGlobalKeydown(event: KeyboardEvent, ctx: MenuContext): void {
  // A view that handled the key already has the last word.
  if (event.defaultPrevented) return
  const key = typeof event.key === 'string' ? event.key : ''
  const commandHeld = event.ctrlKey || event.metaKey
  // Control and Command play no part in Solvista's keys.
  const solvistaKey =
    event.altKey === SOLVISTA_SHORTCUT.altKey && event.shiftKey === SOLVISTA_SHORTCUT.shiftKey && key.toUpperCase() === SOLVISTA_SHORTCUT.key
  const screenshot = screenshotPress(event)
  const mailboxCommand = commandHeld ? MAILBOX_KEYS.get(key) : undefined

  if (isMacDesktopRuntime()) {
    if (solvistaKey && !commandHeld) return
    if (screenshot.matches && screenshot.menuCanTake && settings.value.windowScreenshotShortcutEnabled && !event.repeat) return
    if (commandHeld && MAILBOX_KEYS.has(key.toLowerCase())) return
  }

  const run = (command: MenuActionId) => {
    event.preventDefault()
    // Keys do not wait for what they start; the command reports its own failures.
    void runMenuCommand(command, ctx)
  }

  if (solvistaKey) {
    // Held down, the key would flip the mode back and forth.
    if (event.repeat) event.preventDefault()
    else run('accessibility.toggle-solvista')
    return
  }

  // A shortcut of Shift and a letter is plain typing inside a field.
  if (screenshot.matches && !event.repeat && (screenshot.menuCanTake || !isEditableTarget(event.target))) {
    run('tools.take-window-screenshot')
    return
  }

  if (!ctx.store.isAuthenticated || ctx.store.isComposing) return

  if (HELP_KEYS.includes(key) && !(commandHeld && key === '?')) {
    // "?" typed into the search field stays text.
    if (!isEditableTarget(event.target)) run('help.show-keyboard-shortcuts')
    return
  }
  if (mailboxCommand) run(mailboxCommand)
}

/** Installs the handler on the document; the result removes it. */
export function installGlobalKeys(ctx: MenuContext): () => void {
  const listener = (event: KeyboardEvent) => handleGlobalKeydown(event, ctx)
  document.addEventListener('keydown', listener)
  return () => document.removeEventListener('keydown', listener)
}
