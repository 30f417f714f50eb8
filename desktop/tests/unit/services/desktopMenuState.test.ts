// The record that keeps the native menu's check marks in step: its keys in
// the shell's order, sent at once and after each change of any source.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, reactive } from 'vue'
import { defaultAccessibilitySettings, settings } from '@/a11y/accessibilitySettings'
import { startDesktopMenuStatePush } from '@/services/desktopMenuState'
import type { MailboxViewPreferences } from '@/services/mailboxViewPreferences'
import { installFakeShell, LINUX_SHELL, MENU_STATE_KEYS, uninstallFakeShell, type FakeShell } from '../../support/shell'


let shell: FakeShell
let stop: (() => void) | null = null
let view: MailboxViewPreferences
const sent = () => shell.callsOf('sync_desktop_app_menu').map((call) => call.args.state as Record<string, unknown>)
const turns = async () => {
  for (let i = 0; i < 5; i++) await Promise.resolve()
}

beforeEach(() => {
  settings.value = defaultAccessibilitySettings()
  view = reactive({ streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'small', futureKey: 1 })
  shell = installFakeShell({ metadata: LINUX_SHELL }).reply('sync_desktop_app_menu', null)
})

afterEach(() => {
  stop?.()
  uninstallFakeShell()
  vi.restoreAllMocks()
})

describe('menu state push', () => {
  it('sends the 19 keys in order at once, from the settings and the view preferences', async () => {
    settings.value.defaultComposeMode = 'formatting'
    settings.value.appearance.strongerBorders = true
    view.checkboxSize = 'large'
    stop = startDesktopMenuStatePush(view)
    await turns()
    expect(sent()).toHaveLength(1)
    expect(Object.keys(sent()[0])).toEqual(MENU_STATE_KEYS)
    expect(sent()[0]).toMatchObject({
      defaultComposePlainText: false,
      strongerBorders: true,
      largeInboxCheckboxes: true,
      appearanceMode: 'dark',
      windowScreenshotShortcutEnabled: false,
      windowScreenshotShortcut: 'Alt + Shift + S',
    })
  })

  it.each([
    ['a setting', () => (settings.value.highContrast = true), { highContrast: true }],
    ['an appearance preference', () => (settings.value.appearance.reduceTransparency = true), { reduceTransparency: true }],
    ['a view preference', () => (view.hideSidebarLabels = true), { hideSidebarLabels: true }],
    ['the screenshot shortcut', () => (settings.value.windowScreenshotShortcut = 'Ctrl + Shift + 9'), { windowScreenshotShortcut: 'Ctrl + Shift + 9' }],
    ['the whole record (a reload)', () => (settings.value = { ...defaultAccessibilitySettings(), solVista: true }), { solVista: true }],
  ])('sends again after a change of %s', async (_case, change, expected) => {
    stop = startDesktopMenuStatePush(view)
    await turns()
    change()
    await nextTick()
    await turns()
    expect(sent()).toHaveLength(2)
    expect(sent()[1]).toMatchObject(expected)
  })

  it('sends nothing for a change the menu does not show', async () => {
    stop = startDesktopMenuStatePush(view)
    await turns()
    settings.value.fontSize = 'double'
    await nextTick()
    expect(sent()).toHaveLength(1)
  })

  it('a shell without a menu gets one warning per push and nothing else happens', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    shell.reply('sync_desktop_app_menu', () => {
      throw 'App menu is not available.'
    })
    stop = startDesktopMenuStatePush(view)
    await turns()
    expect(warn.mock.calls).toEqual([['[Ostrafen] Failed to sync the desktop menu state:', 'App menu is not available.']])
  })

  it('stops sending once stopped', async () => {
    stop = startDesktopMenuStatePush(view)
    await turns()
    stop()
    settings.value.readableFont = true
    await nextTick()
    expect(sent()).toHaveLength(1)
  })
})
