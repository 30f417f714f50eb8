// The filterable help dialog that shows the application's keyboard shortcuts
// (the list: shortcuts.ts).

import { settings } from '../a11y/accessibilitySettings'
import { alertDialog } from './dialog'
import { shortcutHelpGroups } from './shortcuts'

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
