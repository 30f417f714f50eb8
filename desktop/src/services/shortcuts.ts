// The application's keyboard shortcuts, one list: what the help shows, the
// menu item whose command each key runs, the keys the page answers itself
// where no native menu takes them, and the shortcuts a user's own screenshot
// shortcut may not take.

import { DEFAULT_WINDOW_SCREENSHOT_SHORTCUT, formatShortcut, normalizeShortcutText, parseShortcut } from '../a11y/shortcutText'
import type { MenuActionId } from './menuActions'

export interface ShortcutHelpItem {
  group: string
  key: string
  action: string
}

export interface ShortcutHelpGroup {
  title: string
  items: ShortcutHelpItem[]
}

/** The screenshot row's key: the user's own shortcut. */
const SCREENSHOT_KEY = null

type Row = [key: string | typeof SCREENSHOT_KEY, action: string, command?: MenuActionId]

const SHORTCUTS: ReadonlyArray<[group: string, rows: readonly Row[]]> = [
  [
    'Global',
    [
      ['Alt + Shift + V', 'Toggle Solvista mode', 'accessibility.toggle-solvista'],
      [SCREENSHOT_KEY, 'Save a screenshot of the current Ostrafen window', 'tools.take-window-screenshot'],
      ['Ctrl/Cmd + ,', 'Open settings', 'app.open-settings'],
      ['Ctrl/Cmd + /', 'Open keyboard shortcuts help from the menu bar', 'help.show-keyboard-shortcuts'],
      ['F1 or ?', 'Open keyboard shortcuts help', 'help.show-keyboard-shortcuts'],
      ['Escape', 'Close dialogs or return to the previous view'],
      ['Tab / Shift + Tab', 'Move through interactive controls'],
    ],
  ],
  [
    'Mailbox',
    [
      ['Ctrl/Cmd + R', 'Refresh messages', 'file.refresh'],
      ['Ctrl/Cmd + N', 'Compose a new email', 'file.new-message'],
      ['Ctrl/Cmd + 1', 'Go to Inbox', 'view.folder-inbox'],
      ['Ctrl/Cmd + 2', 'Go to Sent', 'view.folder-sent'],
      ['Ctrl/Cmd + 3', 'Go to Drafts', 'view.folder-drafts'],
      ['Ctrl/Cmd + 4', 'Go to Starred', 'view.folder-starred'],
      ['Ctrl/Cmd + 5', 'Go to All Inboxes when available', 'view.folder-all-inboxes'],
    ],
  ],
  [
    'Message List',
    [
      ['Arrow Up / Arrow Down', 'Move between message rows'],
      ['Home / End', 'Jump to the first or last message row'],
      ['Enter or Space', 'Open the focused message'],
      // With no composer open, the menu's Save Draft stars the list's focused row.
      ['Ctrl/Cmd + S', 'Star or unstar the focused message', 'file.save-draft'],
      ['D', 'Delete the focused message with confirmation'],
    ],
  ],
  [
    'Message Detail',
    [
      ['Ctrl/Cmd + Shift + R', 'Reply to the selected message', 'message.reply'],
      ['Ctrl/Cmd + Alt + Shift + R', 'Reply to all recipients on the selected message', 'message.reply-all'],
      ['Ctrl/Cmd + Shift + F', 'Forward the selected message', 'message.forward'],
      ['Tab', 'Move between message actions and content'],
      ['Arrow Keys on attachment tabs', 'Switch attachment analysis views'],
    ],
  ],
  [
    'Composer',
    [
      ['Ctrl/Cmd + Enter', 'Send the current draft', 'file.send-message'],
      ['Ctrl/Cmd + S', 'Save the current draft', 'file.save-draft'],
      ['Ctrl/Cmd + B', 'Apply bold formatting in the HTML composer'],
      ['Ctrl/Cmd + I', 'Apply italic formatting in the HTML composer'],
      ['Ctrl/Cmd + U', 'Apply underline formatting in the HTML composer'],
      ['Escape', 'Close or minimize the composer'],
    ],
  ],
]

export interface CommandShortcut {
  /** As the help writes it. */
  key: string
  command: MenuActionId
}

/** Every key of the list that runs a menu item's command; the screenshot's is the user's own. */
export function commandShortcuts(screenshotShortcut: string = DEFAULT_WINDOW_SCREENSHOT_SHORTCUT): CommandShortcut[] {
  return SHORTCUTS.flatMap(([, rows]) =>
    rows.flatMap(([key, , command]) => (command ? [{ key: key ?? normalizeShortcutText(screenshotShortcut), command }] : [])),
  )
}

export function shortcutHelpGroups(shortcut: string = DEFAULT_WINDOW_SCREENSHOT_SHORTCUT): ShortcutHelpGroup[] {
  return SHORTCUTS.map(([group, rows]) => ({
    title: group,
    items: rows.map(([key, action]) => ({ group, key: key ?? normalizeShortcutText(shortcut), action })),
  }))
}

/** The canonical shortcuts of a help key: "Ctrl/Cmd + X" stands for Ctrl + X and Cmd + X; none when it is no shortcut. */
function canonicalForms(key: string): string[] {
  const texts = key.includes('Ctrl/Cmd') ? [key.replace('Ctrl/Cmd', 'Ctrl'), key.replace('Ctrl/Cmd', 'Cmd')] : [key]
  return texts.flatMap((text) => {
    const combo = parseShortcut(text)
    return combo ? [formatShortcut(combo)] : []
  })
}

/** The shortcuts of the menu items, which the screenshot shortcut may not take. */
export const RESERVED_SHORTCUTS: readonly string[] = Object.freeze([
  ...new Set(
    SHORTCUTS.flatMap(([, rows]) => rows.flatMap(([key, , command]) => (key !== SCREENSHOT_KEY && command ? canonicalForms(key) : []))),
  ),
])

const RESERVED = new Set(RESERVED_SHORTCUTS)

export const SHORTCUT_CONFLICT_MESSAGE = 'Choose a shortcut that does not conflict with Ostrafen controls.'

/** The conflict message for a reserved shortcut, else null. */
export function validateShortcut(text: string): string | null {
  const combo = parseShortcut(text)
  if (!combo) return null
  return RESERVED.has(formatShortcut(combo)) ? SHORTCUT_CONFLICT_MESSAGE : null
}

function rowOf(command: MenuActionId): string {
  return commandShortcuts().find((shortcut) => shortcut.command === command && !shortcut.key.startsWith('Ctrl/Cmd'))!.key
}

/** Solvista's keys, which the page answers in every state. */
export const SOLVISTA_SHORTCUT = parseShortcut(rowOf('accessibility.toggle-solvista'))!

/** The keys that open the help without Control or Command ("F1 or ?"). */
export const HELP_KEYS: readonly string[] = rowOf('help.show-keyboard-shortcuts').split(' or ')

/**
 * The mailbox's Control or Command keys, by the key pressed ("r", "1"), with
 * their commands. Where a native menu is, they are its accelerators and the
 * page leaves them alone; elsewhere the page answers them.
 */
export const MAILBOX_KEYS: ReadonlyMap<string, MenuActionId> = new Map(
  SHORTCUTS.filter(([group]) => group === 'Mailbox').flatMap(([, rows]) =>
    rows.flatMap(([key, , command]) => {
      const combo = key && command ? parseShortcut(key.replace('Ctrl/Cmd', 'Ctrl')) : null
      return combo && command ? [[combo.key.toLowerCase(), command] as const] : []
    }),
  ),
)
