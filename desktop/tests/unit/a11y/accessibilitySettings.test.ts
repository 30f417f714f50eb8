import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installMatchMedia } from './browserStubs'

type SettingsModule = typeof import('@/a11y/accessibilitySettings')
const KEY = 'accessibility-settings'
let mod: SettingsModule

beforeEach(async () => {
  localStorage.clear()
  vi.resetModules()
  mod = await import('@/a11y/accessibilitySettings')
})

afterEach(() => {
  vi.restoreAllMocks()
})

function storedRecord(): Record<string, unknown> {
  return JSON.parse(localStorage.getItem(KEY) ?? 'null')
}

describe('defaults', () => {
  it('lists the keys in order with their defaults, built fresh on every call', () => {
    const a = mod.defaultAccessibilitySettings()
    expect(Object.keys(a)).toEqual([
      'reduceMotion', 'highContrast', 'appearanceMode', 'autoDarkMode', 'darkModeSchedule', 'fontSize',
      'schemaVersion', 'readableFont', 'textSpacing', 'readingWidth', 'screenReaderMode',
      'alwaysPreferPlainText', 'defaultComposeMode', 'autoReadMessage', 'speechRate', 'soundEnabled',
      'windowScreenshotShortcutEnabled', 'windowScreenshotShortcut', 'windowScreenshotCopyToClipboard',
      'windowScreenshotFeedbackMode', 'screenshotSaveDirectory', 'solVista', 'sidebarFolders',
      'sidebarFolderOrder', 'appearance',
    ])
    expect(a).toMatchObject({
      appearanceMode: 'dark',
      darkModeSchedule: { startTime: '20:00', endTime: '06:00' },
      schemaVersion: 3,
      soundEnabled: true,
      windowScreenshotShortcut: 'Alt + Shift + S',
      windowScreenshotCopyToClipboard: true,
      windowScreenshotFeedbackMode: 'spoken',
      sidebarFolderOrder: ['starred', 'sent', 'drafts', 'unread', 'spam', 'archive', 'trash'],
    })
    const b = mod.defaultAccessibilitySettings()
    b.appearance.palettes.dark.accentColor = '#000000'
    b.sidebarFolderOrder.reverse()
    b.darkModeSchedule.startTime = '01:00'
    const c = mod.defaultAccessibilitySettings()
    expect(c.appearance.palettes.dark.accentColor).toBe('#4f9cf7')
    expect(c.sidebarFolderOrder[0]).toBe('starred')
    expect(c.darkModeSchedule.startTime).toBe('20:00')
    expect(mod.defaultPalette('nonsense')).toEqual(mod.defaultPalette('light'))
  })

  it('has six palettes of seventeen lower-case six-digit colours', () => {
    const palettes = mod.defaultPalettes()
    expect(Object.keys(palettes)).toEqual(['light', 'warm', 'dark', 'lightHighContrast', 'warmHighContrast', 'darkHighContrast'])
    for (const palette of Object.values(palettes)) {
      expect(Object.keys(palette)).toHaveLength(17)
      for (const colour of Object.values(palette)) expect(colour).toMatch(/^#[0-9a-f]{6}$/)
    }
    expect(palettes.warmHighContrast).toMatchObject({ accentColor: '#c2410c', focusColor: '#ea580c', listEmailPreviewText: '#292524' })
    expect(palettes.dark.selectedEmailTimeText).toBe('#dbeafe')
  })
})

describe('colour cleaning', () => {
  it.each([
    ['#ABCDEF', '#abcdef'],
    [' abcdef ', '#abcdef'],
    ['#FFF', '#123456'],
    ['red', '#123456'],
    ['', '#123456'],
    ['#abcdef0', '#123456'],
    [42, '#123456'],
  ])('%o → %s', (value, expected) => {
    expect(mod.normalizeHexColor(value, '#123456')).toBe(expected)
  })

  it('reads the single-accent form of older records', () => {
    const appearance = mod.normalizeAppearanceSettings({ accentColor: 'ABCDEF' })
    for (const id of mod.PALETTE_IDS) {
      const palette = appearance.palettes[id]
      expect(palette.accentColor).toBe('#abcdef')
      expect(palette.accentHover).toBe('#155eef')
      expect(palette.focusColor).toBe('#1f6feb')
    }
    for (const id of ['lightHighContrast', 'warmHighContrast', 'darkHighContrast'] as const) {
      expect(appearance.palettes[id].selectedBg).toBe('#1d4ed8')
      expect(appearance.palettes[id].selectedText).toBe('#ffffff')
    }
    expect(appearance.palettes.dark.selectedBg).toBe('#1e40af')
    expect(appearance.largerControls).toBe(false)
  })

  it('cleans stored palettes key by key and drops unknown colours', () => {
    const appearance = mod.normalizeAppearanceSettings({
      palettes: { dark: { accentColor: '#FFF', hoverEmailBg: '#0A0B0C', bogus: '#111111' }, light: 'no' },
      largerControls: 1,
      strongerBorders: 'yes',
    })
    expect(appearance.palettes.dark.accentColor).toBe('#4f9cf7')
    expect(appearance.palettes.dark.hoverEmailBg).toBe('#0a0b0c')
    expect(appearance.palettes.dark).not.toHaveProperty('bogus')
    expect(appearance.palettes.light).toEqual(mod.defaultPalette('light'))
    expect(appearance).toMatchObject({ largerControls: true, strongerBorders: true, reduceTransparency: false })
    // Styles clean the live record on every application: cleaning must keep it as it is.
    const defaults = mod.defaultAppearanceSettings()
    expect(mod.normalizeAppearanceSettings(defaults)).toEqual(mod.defaultAppearanceSettings())
  })
})

describe('loading a stored record', () => {
  // stored text → fields of the loaded record, and whether the load wrote it back.
  const cases: Array<[string, Record<string, unknown>, Record<string, unknown>, boolean]> = [
    ['Solvista never survives a restart', { schemaVersion: 3, solVista: true }, { solVista: false }, false],
    ['version 2 extra-large', { schemaVersion: 2, fontSize: 'extra-large' }, { fontSize: 'even-larger', schemaVersion: 3 }, true],
    ['version 3 extra-large', { schemaVersion: 3, fontSize: 'extra-large' }, { fontSize: 'extra-large' }, false],
    ['maximum in version 3', { schemaVersion: 3, fontSize: 'maximum' }, { fontSize: 'extra-large' }, false],
    ['very-large without a version', { fontSize: 'very-large' }, { fontSize: 'extra-large', schemaVersion: 3 }, true],
    ['unlisted font word', { schemaVersion: 3, fontSize: 'huge' }, { fontSize: 'normal' }, false],
    ['font size not a text', { schemaVersion: 3, fontSize: 3 }, { fontSize: 'normal' }, false],
    ['shortcut in any order', { schemaVersion: 3, windowScreenshotShortcut: 'shift+alt+x' }, { windowScreenshotShortcut: 'Alt + Shift + X' }, false],
    ['shortcut without modifier', { schemaVersion: 3, windowScreenshotShortcut: 'q' }, { windowScreenshotShortcut: 'Alt + Shift + S' }, false],
    ['shortcut not a text', { schemaVersion: 3, windowScreenshotShortcut: 7 }, { windowScreenshotShortcut: 'Alt + Shift + S' }, false],
    [
      'folder order with repeats and strangers',
      { schemaVersion: 3, sidebarFolderOrder: ['trash', 'trash', 'inbox', 'sent'] },
      { sidebarFolderOrder: ['trash', 'sent', 'starred', 'drafts', 'unread', 'spam', 'archive'] },
      false,
    ],
    [
      'folder map cleaned',
      { schemaVersion: 3, sidebarFolders: { spam: false, sent: 'no', inbox: false } },
      { sidebarFolders: { starred: true, sent: true, drafts: true, unread: true, spam: false, archive: true, trash: true } },
      false,
    ],
    ['screen reader with auto-read', { schemaVersion: 3, screenReaderMode: true, autoReadMessage: true }, { autoReadMessage: false, screenReaderMode: true }, true],
    ['legacy dark mode flag', { schemaVersion: 3, appearanceMode: 'sepia', darkMode: true }, { appearanceMode: 'dark' }, false],
    ['legacy light mode flag', { schemaVersion: 3, appearanceMode: 'sepia', darkMode: false }, { appearanceMode: 'light' }, false],
    ['no appearance mode stored', { schemaVersion: 3, darkMode: false }, { appearanceMode: 'dark' }, false],
    ['compose mode', { schemaVersion: 3, defaultComposeMode: 'html' }, { defaultComposeMode: 'plainText' }, false],
    ['feedback mode', { schemaVersion: 3, windowScreenshotFeedbackMode: 'loud' }, { windowScreenshotFeedbackMode: 'spoken' }, false],
    ['save folder', { schemaVersion: 3, screenshotSaveDirectory: '  /tmp/shots  ' }, { screenshotSaveDirectory: '/tmp/shots' }, false],
    ['save folder not a text', { schemaVersion: 3, screenshotSaveDirectory: null }, { screenshotSaveDirectory: '' }, false],
    ['other keys as stored', { schemaVersion: 3, speechRate: 'ludicrous', readingWidth: 5 }, { speechRate: 'ludicrous', readingWidth: 5 }, false],
  ]

  it.each(cases)('%s', (_name, stored, expected, saved) => {
    const text = JSON.stringify(stored)
    localStorage.setItem(KEY, text)
    mod.loadAccessibilitySettings()
    expect(mod.settings.value).toMatchObject(expected)
    expect(mod.settings.value).not.toHaveProperty('darkMode')
    if (saved) {
      expect(storedRecord()).toMatchObject({ ...expected, schemaVersion: 3 })
    } else {
      expect(localStorage.getItem(KEY)).toBe(text)
    }
  })

  it('gives every palette the single accent of an old appearance, and #FFF the default', () => {
    localStorage.setItem(
      KEY,
      JSON.stringify({ schemaVersion: 3, appearance: { accentColor: 'ABCDEF', accentHover: '#FFF' } }),
    )
    mod.loadAccessibilitySettings()
    const palettes = mod.settings.value.appearance.palettes
    expect(Object.values(palettes).map((p) => [p.accentColor, p.accentHover])).toEqual(
      Array(6).fill(['#abcdef', '#155eef']),
    )
    expect(palettes.darkHighContrast.selectedBg).toBe('#1d4ed8')
  })

  it('carries unknown keys through a load and the next save, and drops darkMode', () => {
    localStorage.setItem(KEY, JSON.stringify({ schemaVersion: 3, futureKey: { a: [1, 2] }, darkMode: true }))
    mod.loadAccessibilitySettings()
    mod.settings.value.readableFont = true
    mod.saveAccessibilitySettings()
    const stored = storedRecord()
    expect(stored.futureKey).toEqual({ a: [1, 2] })
    expect(stored).not.toHaveProperty('darkMode')
    expect(stored.readableFont).toBe(true)
    expect(Object.keys(stored).slice(0, 3)).toEqual(['reduceMotion', 'highContrast', 'appearanceMode'])
  })

  it.each([['{not json'], ['null'], ['[1,2]'], ['"text"']])(
    'keeps the defaults and the stored text for %s',
    (text) => {
      const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
      localStorage.setItem(KEY, text)
      mod.loadAccessibilitySettings()
      expect(mod.settings.value).toEqual(mod.defaultAccessibilitySettings())
      expect(localStorage.getItem(KEY)).toBe(text)
      expect(warn).toHaveBeenCalledWith('Could not load accessibility settings:', expect.anything())
    },
  )

  it('keeps the change in memory when a save fails', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    const real = window.localStorage
    const failing = { getItem: (k: string) => real.getItem(k), setItem: () => { throw new Error('quota exceeded') } }
    vi.spyOn(window, 'localStorage', 'get').mockReturnValue(failing as unknown as Storage)
    mod.settings.value.highContrast = true
    mod.saveAccessibilitySettings()
    expect(mod.settings.value.highContrast).toBe(true)
    expect(warn).toHaveBeenCalledWith('Could not save accessibility settings:', expect.any(Error))
  })

  it('does nothing when nothing is stored', () => {
    mod.loadAccessibilitySettings()
    expect(mod.settings.value).toEqual(mod.defaultAccessibilitySettings())
    expect(localStorage.getItem(KEY)).toBeNull()
  })
})

describe('system preferences', () => {
  const MOTION = '(prefers-reduced-motion: reduce)'
  const CONTRAST = '(prefers-contrast: high)'

  it('seed and follow the record while nothing is stored, until the contrast change saves it', () => {
    const media = installMatchMedia({ [MOTION]: true, [CONTRAST]: false })
    const apply = vi.fn()
    mod.watchSystemPreferences(apply)
    expect(mod.settings.value.reduceMotion).toBe(true)
    expect(localStorage.getItem(KEY)).toBeNull()

    media.set(MOTION, false)
    expect(mod.settings.value.reduceMotion).toBe(false)
    expect(apply).toHaveBeenCalledTimes(1)
    expect(localStorage.getItem(KEY)).toBeNull()

    media.set(CONTRAST, true)
    expect(mod.settings.value.highContrast).toBe(true)
    expect(apply).toHaveBeenCalledTimes(2)
    expect(storedRecord().highContrast).toBe(true)

    // A record exists now: the system no longer changes it.
    media.set(MOTION, true)
    media.set(CONTRAST, false)
    expect(mod.settings.value).toMatchObject({ reduceMotion: false, highContrast: true })
    expect(apply).toHaveBeenCalledTimes(2)
  })

  it('leave a stored record alone and replace earlier watchers', () => {
    localStorage.setItem(KEY, JSON.stringify({ schemaVersion: 3 }))
    const media = installMatchMedia({ [MOTION]: true, [CONTRAST]: true })
    mod.loadAccessibilitySettings()
    mod.watchSystemPreferences()
    mod.watchSystemPreferences()
    expect(mod.settings.value).toMatchObject({ reduceMotion: false, highContrast: false })
    expect(media.listenerCount(MOTION)).toBe(1)
    expect(media.listenerCount(CONTRAST)).toBe(1)
  })
})
