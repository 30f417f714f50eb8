// The application's one list of shortcuts: which of them the menu items
// hold, so that the user's own screenshot shortcut may not take them.
import { describe, expect, it } from 'vitest'
import { normalizeShortcutText } from '@/a11y/shortcutText'
import { RESERVED_SHORTCUTS, SHORTCUT_CONFLICT_MESSAGE, validateShortcut } from '@/services/shortcuts'

describe('reserved shortcuts', () => {
  it('holds 29 canonical texts', () => {
    expect(RESERVED_SHORTCUTS).toHaveLength(29)
    expect(new Set(RESERVED_SHORTCUTS).size).toBe(29)
    for (const text of RESERVED_SHORTCUTS) expect(normalizeShortcutText(text)).toBe(text)
  })

  it.each([
    ['Cmd + ,', SHORTCUT_CONFLICT_MESSAGE],
    ['shift+alt+v', SHORTCUT_CONFLICT_MESSAGE],
    ['cmd + 3', SHORTCUT_CONFLICT_MESSAGE],
    ['alt + shift + ctrl + r', SHORTCUT_CONFLICT_MESSAGE],
    ['Cmd + Alt + R', null],
    ['Ctrl + 6', null],
    ['Alt + Shift + S', null],
    // Shift alone is a valid modifier: stored records may hold such a shortcut.
    ['Shift + S', null],
  ])('%s → %s', (text, verdict) => {
    expect(validateShortcut(text)).toBe(verdict)
  })
})
