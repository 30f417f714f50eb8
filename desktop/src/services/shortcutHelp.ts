// The application's keyboard shortcuts as one list, and the filterable help
// dialog that shows them.

import { settings } from '../a11y/accessibilitySettings'
import { DEFAULT_WINDOW_SCREENSHOT_SHORTCUT, normalizeShortcutText } from '../a11y/shortcutText'
import { alertDialog } from './dialog'

export interface ShortcutHelpItem {
  group: string
  key: string
  action: string
}

export interface ShortcutHelpGroup {
  title: string
  items: ShortcutHelpItem[]
}

type Row = [key: string, action: string]

function rows(screenshotShortcut: string): Array<[group: string, rows: Row[]]> {
  return [
    [
      'Global',
      [
        ['Alt + Shift + V', 'Toggle Solvista mode'],
        [normalizeShortcutText(screenshotShortcut), 'Save a screenshot of the current Ostrafen window'],
        ['Ctrl/Cmd + ,', 'Open settings'],
        ['Ctrl/Cmd + /', 'Open keyboard shortcuts help from the menu bar'],
        ['F1 or ?', 'Open keyboard shortcuts help'],
        ['Escape', 'Close dialogs or return to the previous view'],
        ['Tab / Shift + Tab', 'Move through interactive controls'],
      ],
    ],
    [
      'Mailbox',
      [
        ['Ctrl/Cmd + R', 'Refresh messages'],
        ['Ctrl/Cmd + N', 'Compose a new email'],
        ['Ctrl/Cmd + 1', 'Go to Inbox'],
        ['Ctrl/Cmd + 2', 'Go to Sent'],
        ['Ctrl/Cmd + 3', 'Go to Drafts'],
        ['Ctrl/Cmd + 4', 'Go to Starred'],
        ['Ctrl/Cmd + 5', 'Go to All Inboxes when available'],
      ],
    ],
    [
      'Message List',
      [
        ['Arrow Up / Arrow Down', 'Move between message rows'],
        ['Home / End', 'Jump to the first or last message row'],
        ['Enter or Space', 'Open the focused message'],
        ['Ctrl/Cmd + S', 'Star or unstar the focused message'],
        ['D', 'Delete the focused message with confirmation'],
      ],
    ],
    [
      'Message Detail',
      [
        ['Ctrl/Cmd + Shift + R', 'Reply to the selected message'],
        ['Ctrl/Cmd + Alt + Shift + R', 'Reply to all recipients on the selected message'],
        ['Ctrl/Cmd + Shift + F', 'Forward the selected message'],
        ['Tab', 'Move between message actions and content'],
        ['Arrow Keys on attachment tabs', 'Switch attachment analysis views'],
      ],
    ],
    [
      'Composer',
      [
        ['Ctrl/Cmd + Enter', 'Send the current draft'],
        ['Ctrl/Cmd + S', 'Save the current draft'],
        ['Ctrl/Cmd + B', 'Apply bold formatting in the HTML composer'],
        ['Ctrl/Cmd + I', 'Apply italic formatting in the HTML composer'],
        ['Ctrl/Cmd + U', 'Apply underline formatting in the HTML composer'],
        ['Escape', 'Close or minimize the composer'],
      ],
    ],
  ]
}

export function shortcutHelpGroups(shortcut: string = DEFAULT_WINDOW_SCREENSHOT_SHORTCUT): ShortcutHelpGroup[] {
  return rows(shortcut).map(([group, items]) => ({
    title: group,
    items: items.map(([key, action]) => ({ group, key, action })),
  }))
}

export const SHORTCUT_HELP_TITLE = 'Keyboard shortcuts'

/** Opens the help for the current screenshot shortcut; resolves when it closes. */
export function showShortcutHelp(): Promise<void> {
  // The dialog host says "Keyboard shortcuts opened." as it opens the dialog.
  const groups = shortcutHelpGroups(settings.value.windowScreenshotShortcut)
  return alertDialog({
    title: SHORTCUT_HELP_TITLE,
    description:
      'Use these shortcuts to move through Ostrafen quickly. Filter the list if you are looking for a specific command.',
    sections: groups.map((group) => ({
      title: group.title,
      items: group.items.map((item) => `${item.key}: ${item.action}`),
    })),
    searchable: true,
    confirmLabel: 'Close help',
    priority: 'info',
  })
}
