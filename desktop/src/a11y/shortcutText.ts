// Text form of user-chosen keyboard shortcuts: "Ctrl + Cmd + Alt + Shift + <key>"
// (which of them the application's own controls hold: services/shortcuts.ts).

export interface ShortcutCombo {
  ctrlKey: boolean
  metaKey: boolean
  altKey: boolean
  shiftKey: boolean
  key: string
}

export interface ShortcutKeyPress {
  key: string
  ctrlKey: boolean
  metaKey: boolean
  altKey: boolean
  shiftKey: boolean
}

export const DEFAULT_WINDOW_SCREENSHOT_SHORTCUT = 'Alt + Shift + S'

type Modifier = 'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey'

const MODIFIER_WORDS: Record<string, Modifier> = {
  ctrl: 'ctrlKey',
  control: 'ctrlKey',
  cmd: 'metaKey',
  command: 'metaKey',
  meta: 'metaKey',
  alt: 'altKey',
  option: 'altKey',
  shift: 'shiftKey',
}

const KEY_NAMES: Record<string, string> = {
  space: 'Space',
  spacebar: 'Space',
  esc: 'Escape',
  escape: 'Escape',
  enter: 'Enter',
  return: 'Enter',
  tab: 'Tab',
  backspace: 'Backspace',
  delete: 'Delete',
  del: 'Delete',
  home: 'Home',
  end: 'End',
  pageup: 'PageUp',
  pagedown: 'PageDown',
  arrowup: 'ArrowUp',
  up: 'ArrowUp',
  arrowdown: 'ArrowDown',
  down: 'ArrowDown',
  arrowleft: 'ArrowLeft',
  left: 'ArrowLeft',
  arrowright: 'ArrowRight',
  right: 'ArrowRight',
}

const MODIFIER_KEY_VALUES = new Set(['Alt', 'Control', 'Meta', 'Shift'])

/** Canonical name of one typed key token, or null when it names no key. */
export function normalizeShortcutKeyName(token: string): string | null {
  const trimmed = String(token ?? '').trim()
  if (!trimmed) return null
  if (trimmed.length === 1) return trimmed.toUpperCase()
  const compact = trimmed.replace(/\s+/g, '').toLowerCase()
  const named = KEY_NAMES[compact]
  if (named) return named
  if (/^f\d{1,2}$/.test(compact)) return compact.toUpperCase()
  if (trimmed.length <= 24) return trimmed
  return null
}

export function parseShortcut(text: string): ShortcutCombo | null {
  const parts = String(text ?? '')
    .split('+')
    .map((part) => part.trim())
    .filter((part) => part.length > 0)
  if (parts.length === 0) return null
  const combo: ShortcutCombo = { ctrlKey: false, metaKey: false, altKey: false, shiftKey: false, key: '' }
  let key: string | null = null
  for (const part of parts) {
    const modifier = MODIFIER_WORDS[part.toLowerCase()]
    if (modifier) {
      combo[modifier] = true
      continue
    }
    if (key !== null) return null
    key = normalizeShortcutKeyName(part)
    if (key === null) return null
  }
  if (key === null) return null
  if (!combo.ctrlKey && !combo.metaKey && !combo.altKey && !combo.shiftKey) return null
  combo.key = key
  return combo
}

export function formatShortcut(combo: ShortcutCombo): string {
  const parts: string[] = []
  if (combo.ctrlKey) parts.push('Ctrl')
  if (combo.metaKey) parts.push('Cmd')
  if (combo.altKey) parts.push('Alt')
  if (combo.shiftKey) parts.push('Shift')
  parts.push(combo.key)
  return parts.join(' + ')
}

export function normalizeShortcutText(text: string): string {
  const combo = parseShortcut(text)
  return combo ? formatShortcut(combo) : DEFAULT_WINDOW_SCREENSHOT_SHORTCUT
}

/** Key name of a key press's `key` value. */
export function keyNameFromEvent(key: string): string | null {
  if (key === ' ') return 'Space'
  if (typeof key !== 'string') return null
  if (key.length === 1) return key.toUpperCase()
  return normalizeShortcutKeyName(key)
}

export function shortcutFromKeyboardEvent(event: ShortcutKeyPress): string | null {
  if (MODIFIER_KEY_VALUES.has(event.key)) return null
  const key = keyNameFromEvent(event.key)
  if (!key) return null
  if (!event.ctrlKey && !event.metaKey && !event.altKey && !event.shiftKey) return null
  return formatShortcut({
    ctrlKey: event.ctrlKey,
    metaKey: event.metaKey,
    altKey: event.altKey,
    shiftKey: event.shiftKey,
    key,
  })
}

export function eventMatchesShortcut(event: ShortcutKeyPress, text: string): boolean {
  const combo = parseShortcut(text)
  const key = keyNameFromEvent(event.key)
  if (!combo || !key) return false
  return (
    combo.ctrlKey === event.ctrlKey &&
    combo.metaKey === event.metaKey &&
    combo.altKey === event.altKey &&
    combo.shiftKey === event.shiftKey &&
    combo.key === key
  )
}
