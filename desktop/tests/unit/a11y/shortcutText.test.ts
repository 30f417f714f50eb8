import { describe, expect, it } from 'vitest'
import {
  eventMatchesShortcut,
  normalizeShortcutKeyName,
  normalizeShortcutText,
  parseShortcut,
  shortcutFromKeyboardEvent,
} from '@/a11y/shortcutText'

const press = (key: string, mods: Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>> = {}) => ({
  key,
  ctrlKey: false,
  metaKey: false,
  altKey: false,
  shiftKey: false,
  ...mods,
})

describe('reading shortcut texts', () => {
  it.each([
    ['cmd+shift+4', 'Cmd + Shift + 4'],
    ['option + a', 'Alt + A'],
    ['alt + f12', 'Alt + F12'],
    ['shift + ctrl + k', 'Ctrl + Shift + K'],
    ['Control+Meta+Option+Shift+r', 'Ctrl + Cmd + Alt + Shift + R'],
    ['ctrl + page up', 'Ctrl + PageUp'],
    ['alt + esc', 'Alt + Escape'],
    ['ctrl + return', 'Ctrl + Enter'],
    ['cmd + left', 'Cmd + ArrowLeft'],
    ['ctrl + spacebar', 'Ctrl + Space'],
    ['ctrl + MediaPlayPause', 'Ctrl + MediaPlayPause'],
    ['shift + s', 'Shift + S'],
  ])('%s reads as %s', (text, canonical) => {
    expect(normalizeShortcutText(text)).toBe(canonical)
  })

  it.each([
    ['Ctrl + A + B', 'two keys'],
    ['F12', 'no modifier'],
    ['ctrl + shift', 'no key'],
    ['', 'empty'],
    [' + + ', 'only separators'],
    ['ctrl + ' + 'x'.repeat(25), 'key name longer than 24 characters'],
  ])('%s reads as none (%s) and falls back to the default', (text) => {
    expect(parseShortcut(text)).toBeNull()
    expect(normalizeShortcutText(text)).toBe('Alt + Shift + S')
  })

  it('names keys from one token', () => {
    expect(normalizeShortcutKeyName('  ')).toBeNull()
    expect(normalizeShortcutKeyName('f5')).toBe('F5')
    expect(normalizeShortcutKeyName('F13')).toBe('F13')
    expect(normalizeShortcutKeyName('Page Down')).toBe('PageDown')
    expect(normalizeShortcutKeyName('del')).toBe('Delete')
  })
})

describe('key presses', () => {
  it.each([
    [press('Shift', { shiftKey: true }), null],
    [press('Alt', { altKey: true }), null],
    [press('a'), null],
    [press(' ', { altKey: true }), 'Alt + Space'],
    [press('s', { altKey: true, shiftKey: true }), 'Alt + Shift + S'],
    [press('ArrowUp', { metaKey: true }), 'Cmd + ArrowUp'],
    [press('F12', { ctrlKey: true, altKey: true }), 'Ctrl + Alt + F12'],
  ])('%o gives %s', (event, text) => {
    expect(shortcutFromKeyboardEvent(event)).toBe(text)
  })

  it('matches a press against a text in any order and case, with every modifier equal', () => {
    const altShiftV = press('V', { altKey: true, shiftKey: true })
    expect(eventMatchesShortcut(altShiftV, 'shift + alt + v')).toBe(true)
    expect(eventMatchesShortcut(press('v', { altKey: true, shiftKey: true, ctrlKey: true }), 'shift + alt + v')).toBe(false)
    expect(eventMatchesShortcut(press('b', { altKey: true, shiftKey: true }), 'shift + alt + v')).toBe(false)
    expect(eventMatchesShortcut(altShiftV, 'not a shortcut')).toBe(false)
  })
})
