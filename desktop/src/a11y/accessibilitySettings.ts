// The accessibility settings record: keys, defaults, palettes, loading with
// migration and cleaning, saving, and seeding from the system preferences.

import { ref } from 'vue'
import { DEFAULT_WINDOW_SCREENSHOT_SHORTCUT, normalizeShortcutText } from './shortcutText'

export const ACCESSIBILITY_SETTINGS_KEY = 'accessibility-settings'
export const SCHEMA_VERSION = 3

export const PALETTE_IDS = [
  'light',
  'warm',
  'dark',
  'lightHighContrast',
  'warmHighContrast',
  'darkHighContrast',
] as const
export type PaletteId = (typeof PALETTE_IDS)[number]

export const PALETTE_NAMES: Record<PaletteId, string> = {
  light: 'Light',
  warm: 'Warm',
  dark: 'Dark',
  lightHighContrast: 'Light high contrast',
  warmHighContrast: 'Warm high contrast',
  darkHighContrast: 'Dark high contrast',
}

export const PALETTE_COLOR_KEYS = [
  'accentColor',
  'accentHover',
  'focusColor',
  'hoverEmailBg',
  'scrollbarThumb',
  'selectedBg',
  'selectedText',
  'listEmailRowBg',
  'listEmailSenderText',
  'listEmailSubjectText',
  'listEmailPreviewText',
  'listEmailTimeText',
  'selectedEmailBg',
  'selectedEmailSenderText',
  'selectedEmailSubjectText',
  'selectedEmailPreviewText',
  'selectedEmailTimeText',
] as const
export type PaletteColorKey = (typeof PALETTE_COLOR_KEYS)[number]
export type ColorPalette = Record<PaletteColorKey, string>

export const PALETTE_COLOR_LABELS: Record<PaletteColorKey, string> = {
  accentColor: 'accent color',
  accentHover: 'accent hover color',
  focusColor: 'focus ring color',
  hoverEmailBg: 'hovered email background',
  scrollbarThumb: 'scrollbar color',
  selectedBg: 'selection background',
  selectedText: 'selection text color',
  listEmailRowBg: 'message list row background',
  listEmailSenderText: 'message list sender text color',
  listEmailSubjectText: 'message list subject text color',
  listEmailPreviewText: 'message list preview text color',
  listEmailTimeText: 'message list time text color',
  selectedEmailBg: 'selected or focused row background',
  selectedEmailSenderText: 'selected or focused row sender text color',
  selectedEmailSubjectText: 'selected or focused row subject text color',
  selectedEmailPreviewText: 'selected or focused row preview text color',
  selectedEmailTimeText: 'selected or focused row time text color',
}

// Columns in PALETTE_IDS order. Time texts of light, warm and dark, and the
// selected-row time text of warm high contrast, are shades of their hue that
// reach 4.5:1 on every row background of their palette.
const PALETTE_TABLE: Record<PaletteColorKey, readonly string[]> = {
  accentColor: ['#1f6feb', '#2563eb', '#4f9cf7', '#1d4ed8', '#c2410c', '#3b82f6'],
  accentHover: ['#155eef', '#1d4ed8', '#6db3ff', '#1e40af', '#9a3412', '#60a5fa'],
  focusColor: ['#1f6feb', '#2563eb', '#4f9cf7', '#1d4ed8', '#ea580c', '#60a5fa'],
  hoverEmailBg: ['#edf4fd', '#e8ecf7', '#1c232d', '#dcfce7', '#ffedd5', '#0f2d1d'],
  scrollbarThumb: ['#c2cfe0', '#c4b8a8', '#3a4554', '#1d4ed8', '#c2410c', '#3b82f6'],
  selectedBg: ['#155eef', '#2563eb', '#1e40af', '#1d4ed8', '#c2410c', '#1d4ed8'],
  selectedText: ['#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff'],
  listEmailRowBg: ['#f5f8fc', '#f7f4ef', '#131920', '#ffffff', '#fffbf5', '#0a0a0a'],
  listEmailSenderText: ['#10213a', '#1e2430', '#e8edf4', '#000000', '#000000', '#ffffff'],
  listEmailSubjectText: ['#10213a', '#1e2430', '#e8edf4', '#000000', '#000000', '#ffffff'],
  listEmailPreviewText: ['#55687f', '#4a5568', '#8b949e', '#262626', '#292524', '#d4d4d4'],
  listEmailTimeText: ['#5e718a', '#636a77', '#828a94', '#000000', '#000000', '#ffffff'],
  selectedEmailBg: ['#155eef', '#2563eb', '#1e40af', '#1d4ed8', '#c2410c', '#1d4ed8'],
  selectedEmailSenderText: ['#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff'],
  selectedEmailSubjectText: ['#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff', '#ffffff'],
  selectedEmailPreviewText: ['#ffffff', '#ffffff', '#eff6ff', '#dcfce7', '#ffedd5', '#dcfce7'],
  selectedEmailTimeText: ['#ffffff', '#ffffff', '#dbeafe', '#bbf7d0', '#ffedd8', '#bbf7d0'],
}

export function isPaletteId(value: unknown): value is PaletteId {
  return typeof value === 'string' && (PALETTE_IDS as readonly string[]).includes(value)
}

/** A fresh copy of a palette's defaults; an unknown id gives the light one. */
export function defaultPalette(id: string): ColorPalette {
  const column = Math.max(0, PALETTE_IDS.indexOf(id as PaletteId))
  const palette = {} as ColorPalette
  for (const key of PALETTE_COLOR_KEYS) palette[key] = PALETTE_TABLE[key][column]
  return palette
}

export function defaultPalettes(): Record<PaletteId, ColorPalette> {
  const palettes = {} as Record<PaletteId, ColorPalette>
  for (const id of PALETTE_IDS) palettes[id] = defaultPalette(id)
  return palettes
}

export interface AppearanceSettings {
  palettes: Record<PaletteId, ColorPalette>
  largerControls: boolean
  strongerBorders: boolean
  reduceTransparency: boolean
}

export type AppearancePreferenceKey = 'largerControls' | 'strongerBorders' | 'reduceTransparency'

export const APPEARANCE_PREFERENCE_LABELS: Record<AppearancePreferenceKey, string> = {
  largerControls: 'Larger controls',
  strongerBorders: 'Stronger borders',
  reduceTransparency: 'Reduce transparency',
}

export function defaultAppearanceSettings(): AppearanceSettings {
  return { palettes: defaultPalettes(), largerControls: false, strongerBorders: false, reduceTransparency: false }
}

export const SIDEBAR_FOLDER_KEYS = ['starred', 'sent', 'drafts', 'unread', 'spam', 'archive', 'trash'] as const
export type SidebarFolderKey = (typeof SIDEBAR_FOLDER_KEYS)[number]

export type AppearanceMode = 'light' | 'warm' | 'dark'
export type FontSize = 'normal' | 'large' | 'even-larger' | 'extra-large' | 'double'
export const FONT_SIZES: readonly FontSize[] = ['normal', 'large', 'even-larger', 'extra-large', 'double']
export type ScreenshotFeedbackMode = 'none' | 'shutter' | 'spoken' | 'both'
const FEEDBACK_MODES: readonly string[] = ['none', 'shutter', 'spoken', 'both']

export interface AccessibilitySettingsRecord {
  reduceMotion: boolean
  highContrast: boolean
  appearanceMode: AppearanceMode
  autoDarkMode: boolean
  darkModeSchedule: { startTime: string; endTime: string }
  fontSize: FontSize
  schemaVersion: number
  readableFont: boolean
  textSpacing: boolean
  readingWidth: 'default' | 'narrow'
  screenReaderMode: boolean
  alwaysPreferPlainText: boolean
  defaultComposeMode: 'plainText' | 'formatting'
  autoReadMessage: boolean
  speechRate: 'slow' | 'normal' | 'fast'
  soundEnabled: boolean
  windowScreenshotShortcutEnabled: boolean
  windowScreenshotShortcut: string
  windowScreenshotCopyToClipboard: boolean
  windowScreenshotFeedbackMode: ScreenshotFeedbackMode
  screenshotSaveDirectory: string
  solVista: boolean
  sidebarFolders: Record<SidebarFolderKey, boolean>
  sidebarFolderOrder: SidebarFolderKey[]
  appearance: AppearanceSettings
  // Keys written by other versions are carried along unchanged.
  [extra: string]: unknown
}

export type AccessibilitySettingKey = Exclude<keyof AccessibilitySettingsRecord, number>

export const SETTING_LABELS: Record<string, string> = {
  reduceMotion: 'Reduce motion',
  highContrast: 'High contrast mode',
  appearanceMode: 'Appearance mode',
  autoDarkMode: 'Automatic dark mode',
  darkModeSchedule: 'Dark mode schedule',
  fontSize: 'Font size',
  schemaVersion: 'Settings schema version',
  readableFont: 'Readable font',
  textSpacing: 'Increased text spacing',
  readingWidth: 'Reading width',
  screenReaderMode: 'Screen reader mode',
  alwaysPreferPlainText: 'Plain text view by default',
  defaultComposeMode: 'Default compose mode',
  autoReadMessage: 'Auto read opened message',
  speechRate: 'Speech rate',
  soundEnabled: 'Sound effects',
  windowScreenshotShortcutEnabled: 'Window screenshot shortcut',
  windowScreenshotShortcut: 'Window screenshot shortcut key',
  windowScreenshotCopyToClipboard: 'Copy screenshots to clipboard',
  windowScreenshotFeedbackMode: 'Screenshot confirmation style',
  screenshotSaveDirectory: 'Screenshot save folder',
  solVista: 'Solvista mode',
  sidebarFolders: 'Sidebar folders',
  sidebarFolderOrder: 'Sidebar folder order',
  appearance: 'Appearance settings',
}

export function defaultSidebarFolders(): Record<SidebarFolderKey, boolean> {
  const folders = {} as Record<SidebarFolderKey, boolean>
  for (const key of SIDEBAR_FOLDER_KEYS) folders[key] = true
  return folders
}

export function defaultAccessibilitySettings(): AccessibilitySettingsRecord {
  return {
    reduceMotion: false,
    highContrast: false,
    appearanceMode: 'dark',
    autoDarkMode: false,
    darkModeSchedule: { startTime: '20:00', endTime: '06:00' },
    fontSize: 'normal',
    schemaVersion: SCHEMA_VERSION,
    readableFont: false,
    textSpacing: false,
    readingWidth: 'default',
    screenReaderMode: false,
    alwaysPreferPlainText: false,
    defaultComposeMode: 'plainText',
    autoReadMessage: false,
    speechRate: 'normal',
    soundEnabled: true,
    windowScreenshotShortcutEnabled: false,
    windowScreenshotShortcut: DEFAULT_WINDOW_SCREENSHOT_SHORTCUT,
    windowScreenshotCopyToClipboard: true,
    windowScreenshotFeedbackMode: 'spoken',
    screenshotSaveDirectory: '',
    solVista: false,
    sidebarFolders: defaultSidebarFolders(),
    sidebarFolderOrder: [...SIDEBAR_FOLDER_KEYS],
    appearance: defaultAppearanceSettings(),
  }
}

/** The page's one settings record. */
export const settings = ref<AccessibilitySettingsRecord>(defaultAccessibilitySettings())

function isPlainObject(value: unknown): value is Record<string, unknown> {
  return typeof value === 'object' && value !== null && !Array.isArray(value)
}

export function normalizeHexColor(value: unknown, fallback: string): string {
  const text = typeof value === 'string' ? value.trim() : ''
  if (/^#[0-9a-fA-F]{6}$/.test(text)) return text.toLowerCase()
  if (/^[0-9a-fA-F]{6}$/.test(text)) return `#${text.toLowerCase()}`
  return String(fallback).toLowerCase()
}

const HIGH_CONTRAST_IDS: readonly PaletteId[] = ['lightHighContrast', 'warmHighContrast', 'darkHighContrast']

function singleAccentPalettes(source: Record<string, unknown>): Record<string, Partial<ColorPalette>> {
  const light = defaultPalette('light')
  const lightHc = defaultPalette('lightHighContrast')
  const accentColor = normalizeHexColor(source.accentColor, light.accentColor)
  const accentHover = normalizeHexColor(source.accentHover, light.accentHover)
  const focusColor = normalizeHexColor(source.focusColor, light.focusColor)
  const selectedBg = normalizeHexColor(source.highContrastSelectedBg, lightHc.selectedBg)
  const selectedText = normalizeHexColor(source.highContrastSelectedText, lightHc.selectedText)
  const palettes: Record<string, Partial<ColorPalette>> = {}
  for (const id of PALETTE_IDS) {
    const palette: ColorPalette = { ...defaultPalette(id), accentColor, accentHover, focusColor }
    if (HIGH_CONTRAST_IDS.includes(id)) {
      palette.selectedBg = selectedBg
      palette.selectedText = selectedText
    }
    palettes[id] = palette
  }
  return palettes
}

export function normalizeAppearanceSettings(value: unknown): AppearanceSettings {
  const source = isPlainObject(value) ? value : {}
  const sourcePalettes = isPlainObject(source.palettes)
    ? (source.palettes as Record<string, unknown>)
    : singleAccentPalettes(source)
  const palettes = {} as Record<PaletteId, ColorPalette>
  for (const id of PALETTE_IDS) {
    const defaults = defaultPalette(id)
    const given = isPlainObject(sourcePalettes[id]) ? (sourcePalettes[id] as Record<string, unknown>) : {}
    const palette = {} as ColorPalette
    for (const key of PALETTE_COLOR_KEYS) {
      const raw = given[key]
      const candidate = raw === undefined || raw === null || raw === '' ? defaults[key] : raw
      palette[key] = normalizeHexColor(candidate, defaults[key])
    }
    palettes[id] = palette
  }
  return {
    palettes,
    largerControls: Boolean(source.largerControls),
    strongerBorders: Boolean(source.strongerBorders),
    reduceTransparency: Boolean(source.reduceTransparency),
  }
}

export function normalizeSidebarFolders(value: unknown): Record<SidebarFolderKey, boolean> {
  const source = isPlainObject(value) ? value : {}
  const folders = {} as Record<SidebarFolderKey, boolean>
  for (const key of SIDEBAR_FOLDER_KEYS) folders[key] = typeof source[key] === 'boolean' ? (source[key] as boolean) : true
  return folders
}

export function normalizeSidebarFolderOrder(value: unknown): SidebarFolderKey[] {
  const order: SidebarFolderKey[] = []
  if (Array.isArray(value)) {
    for (const entry of value) {
      if ((SIDEBAR_FOLDER_KEYS as readonly unknown[]).includes(entry) && !order.includes(entry)) order.push(entry)
    }
  }
  for (const key of SIDEBAR_FOLDER_KEYS) if (!order.includes(key)) order.push(key)
  return order
}

function pageStorage(): Storage | null {
  if (typeof window === 'undefined') return null
  try {
    return window.localStorage ?? null
  } catch {
    // Storage refused by the web view's privacy settings: behave as without storage.
    return null
  }
}

function hasStoredRecord(): boolean {
  try {
    return pageStorage()?.getItem(ACCESSIBILITY_SETTINGS_KEY) != null
  } catch {
    return false
  }
}

function cleanFontSize(value: unknown): FontSize {
  if (typeof value !== 'string') return 'normal'
  if (value === 'maximum' || value === 'very-large') return 'extra-large'
  return (FONT_SIZES as readonly string[]).includes(value) ? (value as FontSize) : 'normal'
}

export function loadAccessibilitySettings(): void {
  const storage = pageStorage()
  if (!storage) return
  try {
    const text = storage.getItem(ACCESSIBILITY_SETTINGS_KEY)
    if (text === null) return
    const stored: unknown = JSON.parse(text)
    if (!isPlainObject(stored)) throw new TypeError('the stored settings are not an object')

    if ('solVista' in stored) stored.solVista = false
    const storedVersion = typeof stored.schemaVersion === 'number' ? stored.schemaVersion : 0
    if (storedVersion < SCHEMA_VERSION) {
      if (stored.fontSize === 'very-large' || stored.fontSize === 'maximum') stored.fontSize = 'extra-large'
      else if (stored.fontSize === 'extra-large') stored.fontSize = 'even-larger'
      stored.schemaVersion = SCHEMA_VERSION
    }

    const record = { ...defaultAccessibilitySettings(), ...stored } as AccessibilitySettingsRecord
    if (!['light', 'warm', 'dark'].includes(record.appearanceMode as string)) {
      record.appearanceMode = stored.darkMode === true ? 'dark' : 'light'
    }
    delete record.darkMode
    record.appearance = normalizeAppearanceSettings(stored.appearance)
    record.sidebarFolders = normalizeSidebarFolders(stored.sidebarFolders)
    record.sidebarFolderOrder = normalizeSidebarFolderOrder(stored.sidebarFolderOrder)
    record.fontSize = cleanFontSize(record.fontSize)
    if (record.defaultComposeMode !== 'formatting') record.defaultComposeMode = 'plainText'
    const shortcut = record.windowScreenshotShortcut as unknown
    record.windowScreenshotShortcut =
      typeof shortcut === 'string' && shortcut.length > 0
        ? normalizeShortcutText(shortcut)
        : DEFAULT_WINDOW_SCREENSHOT_SHORTCUT
    if (!FEEDBACK_MODES.includes(record.windowScreenshotFeedbackMode as string)) {
      record.windowScreenshotFeedbackMode = 'spoken'
    }
    const folder = record.screenshotSaveDirectory as unknown
    record.screenshotSaveDirectory = typeof folder === 'string' ? folder.trim() : ''
    let autoReadSwitchedOff = false
    if (record.screenReaderMode === true && record.autoReadMessage === true) {
      record.autoReadMessage = false
      autoReadSwitchedOff = true
    }

    settings.value = record
    if (storedVersion < SCHEMA_VERSION || autoReadSwitchedOff) saveAccessibilitySettings()
  } catch (error) {
    console.warn('Could not load accessibility settings:', error)
  }
}

export function saveAccessibilitySettings(): void {
  const storage = pageStorage()
  if (!storage) return
  try {
    storage.setItem(ACCESSIBILITY_SETTINGS_KEY, JSON.stringify(settings.value))
  } catch (error) {
    console.warn('Could not save accessibility settings:', error)
  }
}

let systemWatchRemovers: Array<() => void> = []

/** Follows a media query's changes; returns the remover. */
export function watchMediaQuery(query: string, onChange: (matches: boolean) => void): (() => void) | null {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return null
  const list = window.matchMedia(query)
  const listener = (event: MediaQueryListEvent | MediaQueryList) => onChange(Boolean(event.matches))
  if (typeof list.addEventListener === 'function') {
    list.addEventListener('change', listener)
    return () => list.removeEventListener('change', listener)
  }
  if (typeof list.addListener === 'function') {
    list.addListener(listener)
    return () => list.removeListener(listener)
  }
  return null
}

export function mediaQueryMatches(query: string): boolean {
  if (typeof window === 'undefined' || typeof window.matchMedia !== 'function') return false
  try {
    return Boolean(window.matchMedia(query).matches)
  } catch {
    return false
  }
}

export const REDUCED_MOTION_QUERY = '(prefers-reduced-motion: reduce)'
export const HIGH_CONTRAST_QUERY = '(prefers-contrast: high)'

/**
 * Seeds reduced motion and high contrast from the system while nothing is
 * stored. `apply` re-applies the styles after a change.
 */
export function watchSystemPreferences(apply: () => void = () => {}): void {
  for (const remove of systemWatchRemovers) remove()
  systemWatchRemovers = []
  if (typeof window === 'undefined') return
  if (!hasStoredRecord()) {
    settings.value.reduceMotion = mediaQueryMatches(REDUCED_MOTION_QUERY)
    settings.value.highContrast = mediaQueryMatches(HIGH_CONTRAST_QUERY)
  }
  const motion = watchMediaQuery(REDUCED_MOTION_QUERY, (matches) => {
    if (hasStoredRecord()) return
    settings.value.reduceMotion = matches
    apply()
  })
  const contrast = watchMediaQuery(HIGH_CONTRAST_QUERY, (matches) => {
    if (hasStoredRecord()) return
    settings.value.highContrast = matches
    apply()
    saveAccessibilitySettings()
  })
  if (motion) systemWatchRemovers.push(motion)
  if (contrast) systemWatchRemovers.push(contrast)
}
