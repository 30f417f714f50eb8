// The running side of the accessibility settings: root classes and colour
// variables, announcements through the live regions, sound cues, setting
// changes and the focus helpers of dialogs.

import { getCurrentInstance, onMounted, ref } from 'vue'
import {
  APPEARANCE_PREFERENCE_LABELS,
  PALETTE_COLOR_LABELS,
  PALETTE_NAMES,
  SETTING_LABELS,
  defaultAppearanceSettings,
  defaultPalette,
  defaultSidebarFolders,
  isPaletteId,
  loadAccessibilitySettings,
  mediaQueryMatches,
  normalizeAppearanceSettings,
  normalizeHexColor,
  normalizeSidebarFolderOrder,
  normalizeSidebarFolders,
  saveAccessibilitySettings,
  settings,
  watchMediaQuery,
  watchSystemPreferences,
  type AccessibilitySettingKey,
  type AccessibilitySettingsRecord,
  type AppearanceMode,
  type AppearancePreferenceKey,
  type ColorPalette,
  type PaletteColorKey,
  type PaletteId,
  type SidebarFolderKey,
  SIDEBAR_FOLDER_KEYS,
} from './accessibilitySettings'
import { createPacedRegions, type Politeness } from './pacedRegions'
// Folder names are plain data shared by every layer.
import { folderLabel } from '../mail/folders'

export type { Politeness }

export interface AnnounceOptions {
  /**
   * The text tells where the focus has gone (a row the arrow keys reached):
   * where texts are paced, a newer polite text makes it stale.
   */
  followsFocus?: boolean
}

export const READY_MESSAGE = 'Ostrafen is loaded and ready.'
export const ANNOUNCEMENT_CLEAR_MS = 1800
export const ICON_REPAINT_RESTORE_MS = 220
const DARK_SCHEME_QUERY = '(prefers-color-scheme: dark)'

// Page-wide state: one copy however many views use the module.
export const isScreenReaderActive = ref(false)
const clearTimers = new Map<string, ReturnType<typeof setTimeout>>()
let autoDarkWatchRemover: (() => void) | null = null
let settingsStarted = false
let readyAnnounced = false
let repaintFrame: number | null = null
let repaintTimer: ReturnType<typeof setTimeout> | null = null
let repaintRestoreSteps: Array<() => void> = []

/**
 * Black or white, whichever reads better on `background` (a #rrggbb colour):
 * focused and hovered buttons of high contrast take the accent hover colour,
 * which is light in dark high contrast.
 */
function readableOn(background: string, fallback: string): string {
  if (!/^#[0-9a-f]{6}$/i.test(background)) return fallback
  const channel = (at: number) => {
    const c = parseInt(background.slice(at, at + 2), 16) / 255
    return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4
  }
  const light = 0.2126 * channel(1) + 0.7152 * channel(3) + 0.0722 * channel(5)
  return (light + 0.05) / 0.05 > 1.05 / (light + 0.05) ? '#000000' : '#ffffff'
}

function hasWindow(): boolean {
  return typeof window !== 'undefined'
}

function hasDocument(): boolean {
  return typeof document !== 'undefined' && document !== null
}

function nextFrame(callback: () => void): number {
  if (typeof requestAnimationFrame === 'function') return requestAnimationFrame(() => callback())
  return setTimeout(callback, 16) as unknown as number
}

function cancelFrame(handle: number): void {
  if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(handle)
  else clearTimeout(handle)
}

// ---------------------------------------------------------------- appearance

export function effectiveAppearance(record: AccessibilitySettingsRecord = settings.value): AppearanceMode {
  if (record.solVista) return 'dark'
  if (record.autoDarkMode) {
    if (mediaQueryMatches(DARK_SCHEME_QUERY)) return 'dark'
    return record.appearanceMode === 'dark' ? 'light' : record.appearanceMode
  }
  return record.appearanceMode
}

export function choosePalette(appearance: AppearanceMode, highContrast: boolean): PaletteId {
  if (appearance === 'dark') return highContrast ? 'darkHighContrast' : 'dark'
  if (appearance === 'warm') return highContrast ? 'warmHighContrast' : 'warm'
  return highContrast ? 'lightHighContrast' : 'light'
}

function rgbaText(hex: string, alpha: number): string {
  const value = hex.replace('#', '')
  const r = parseInt(value.slice(0, 2), 16)
  const g = parseInt(value.slice(2, 4), 16)
  const b = parseInt(value.slice(4, 6), 16)
  return `rgba(${r}, ${g}, ${b}, ${alpha})`
}

const FONT_CLASSES: Record<string, string> = {
  large: 'font-large',
  'even-larger': 'font-even-larger',
  'extra-large': 'font-extra-large',
  double: 'font-double',
}

const THEME_COLORS: Record<AppearanceMode, string> = { dark: '#0b0f14', warm: '#f7f4ef', light: '#ffffff' }

/** The thirty colour variables written onto the root element. */
export function paletteVariables(palette: ColorPalette, paletteId: PaletteId, highContrast: boolean): Record<string, string> {
  const subtleAlpha = highContrast ? 0.18 : paletteId === 'dark' ? 0.12 : 0.1
  return {
    '--accent-color': palette.accentColor,
    '--button-active-bg': palette.accentColor,
    '--link-color': palette.accentColor,
    '--info-color': palette.accentColor,
    '--accent-hover': palette.accentHover,
    '--accent-emphasis': palette.accentHover,
    '--link-hover': palette.accentHover,
    '--accent-subtle': rgbaText(palette.accentColor, subtleAlpha),
    '--hover-email-bg': palette.hoverEmailBg,
    '--scrollbar-thumb': palette.scrollbarThumb,
    '--selected-bg': palette.selectedBg,
    '--active-bg': palette.selectedBg,
    '--selection-bg': palette.selectedBg,
    '--high-contrast-selected-bg': palette.selectedBg,
    '--selected-text': palette.selectedText,
    '--selection-text': palette.selectedText,
    '--high-contrast-selected-text': palette.selectedText,
    '--high-contrast-accent-text': readableOn(palette.accentHover, palette.selectedText),
    '--selected-email-bg': palette.selectedEmailBg,
    '--selected-email-sender-text': palette.selectedEmailSenderText,
    '--selected-email-subject-text': palette.selectedEmailSubjectText,
    '--selected-email-preview-text': palette.selectedEmailPreviewText,
    '--selected-email-time-text': palette.selectedEmailTimeText,
    '--list-email-row-bg': palette.listEmailRowBg,
    '--list-email-sender-text': palette.listEmailSenderText,
    '--list-email-subject-text': palette.listEmailSubjectText,
    '--list-email-preview-text': palette.listEmailPreviewText,
    '--list-email-time-text': palette.listEmailTimeText,
    '--focus-color': palette.focusColor,
    '--focus-shadow': rgbaText(palette.focusColor, highContrast ? 0.55 : 0.35),
  }
}

export function applyAccessibilityStyles(): void {
  if (!hasDocument()) return
  const root = document.documentElement
  if (!root) return
  const record = settings.value
  const appearanceSettings = normalizeAppearanceSettings(record.appearance)
  record.appearance = appearanceSettings
  const appearance = effectiveAppearance(record)
  const paletteId = choosePalette(appearance, Boolean(record.highContrast))
  const palette = appearanceSettings.palettes[paletteId]
  const classes = root.classList

  if (record.solVista) {
    cancelIconRepaint()
    classes.add('solvista-mode')
    classes.remove('dark-mode', 'warm-mode')
    root.setAttribute('data-theme', 'solvista')
    if (!record.screenReaderMode) record.screenReaderMode = true
    if (!record.soundEnabled) record.soundEnabled = true
  } else {
    classes.remove('solvista-mode')
    classes.toggle('dark-mode', appearance === 'dark')
    classes.toggle('warm-mode', appearance === 'warm')
    root.setAttribute('data-theme', appearance)
  }

  classes.toggle('high-contrast-mode', Boolean(record.highContrast))
  classes.toggle('reduce-motion', Boolean(record.reduceMotion))
  classes.remove(...Object.values(FONT_CLASSES))
  const fontClass = FONT_CLASSES[record.fontSize as string]
  if (fontClass) classes.add(fontClass)
  classes.toggle('readable-font', Boolean(record.readableFont))
  classes.toggle('text-spacing-comfortable', Boolean(record.textSpacing))
  classes.toggle('reading-width-narrow', record.readingWidth === 'narrow')
  classes.toggle('prefer-plain-text', Boolean(record.alwaysPreferPlainText))
  classes.toggle('screen-reader-mode', Boolean(record.screenReaderMode))
  classes.toggle('larger-controls', appearanceSettings.largerControls)
  classes.toggle('stronger-borders', appearanceSettings.strongerBorders)
  classes.toggle('reduce-transparency', appearanceSettings.reduceTransparency)

  const variables = paletteVariables(palette, paletteId, Boolean(record.highContrast))
  for (const [name, value] of Object.entries(variables)) root.style.setProperty(name, value)

  // index.html may carry one theme colour per colour scheme: the choice here wins over both.
  const themeColor = record.solVista ? '#000000' : THEME_COLORS[appearance]
  document.querySelectorAll('meta[name="theme-color"]').forEach((meta) => meta.setAttribute('content', themeColor))
}

function startAutoDarkWatch(): void {
  stopAutoDarkWatch()
  if (settings.value.autoDarkMode) applyAccessibilityStyles()
  autoDarkWatchRemover = watchMediaQuery(DARK_SCHEME_QUERY, () => {
    if (settings.value.autoDarkMode) applyAccessibilityStyles()
  })
}

function stopAutoDarkWatch(): void {
  autoDarkWatchRemover?.()
  autoDarkWatchRemover = null
}

// ------------------------------------------------------------- screen reader

const SCREEN_READER_GLOBALS = ['NVDA', 'JAWS', 'orca', 'VoiceOver']

function detectScreenReader(): void {
  if (!hasWindow()) return
  const globals = window as unknown as Record<string, unknown>
  const present = SCREEN_READER_GLOBALS.some((name) => globals[name] !== undefined)
  isScreenReaderActive.value = present || Boolean(settings.value.screenReaderMode)
  if (present && !settings.value.screenReaderMode) {
    settings.value.screenReaderMode = true
    settings.value.autoReadMessage = false
    saveAccessibilitySettings()
  }
}

/**
 * Speaks a text through the live region of that politeness. Each message is
 * written as a new child element: some web views raise no accessibility event
 * for an in-place text change of a live region, but always do for an added node.
 */
export function announceToScreenReader(
  text: string,
  politeness: Politeness = 'polite',
  delayMs = 80,
  options: AnnounceOptions = {},
): void {
  if (!text || !hasWindow() || !hasDocument()) return
  if (!regionsNeedPacing()) {
    setTimeout(() => writeAnnouncement(text, politeness), delayMs)
    return
  }
  const followsFocus = Boolean(options.followsFocus)
  if (heldUntilReady && text !== READY_MESSAGE) {
    heldUntilReady.push([text, politeness, followsFocus])
    return
  }
  setTimeout(() => enqueueAnnouncement(text, politeness, followsFocus), delayMs)
}

/** Says where the focus has gone (a row, a page of a list): a newer text may make it stale before it is said. */
export function announceFocusMove(text: string): void {
  announceToScreenReader(text, 'polite', undefined, { followsFocus: true })
}

/** Writes the text in the next frame; `shown` runs once it is there (or could not be). */
function writeAnnouncement(text: string, politeness: Politeness, shown?: () => void): void {
  // The page may be gone by then (a closed test environment): nothing to speak into.
  const region = !hasDocument()
    ? null
    : (document.getElementById(`sr-announcements-${politeness}`) ?? document.getElementById('sr-announcements'))
  if (!region) {
    shown?.()
    return
  }
  const key = `${politeness}:${region.id}`
  const pending = clearTimers.get(key)
  if (pending !== undefined) clearTimeout(pending)
  region.replaceChildren()
  nextFrame(() => {
    if (hasDocument()) {
      const message = document.createElement('div')
      message.textContent = text
      region.replaceChildren(message)
    }
    shown?.()
  })
  clearTimers.set(
    key,
    setTimeout(() => {
      clearTimers.delete(key)
      region.replaceChildren()
    }, ANNOUNCEMENT_CLEAR_MS),
  )
}

// The desktop web view hears a region only once a screen reader has read it,
// which it does after the page has loaded: there the first view's texts wait
// for the ready message, and each region is paced (pacedRegions.ts).
const HELD_TEXT_DELAY_MS = 500

function regionsNeedPacing(): boolean {
  const agent = typeof navigator === 'undefined' ? '' : navigator.userAgent
  return /AppleWebKit\//.test(agent) && !/Chrome\/|Chromium|HappyDOM/.test(agent)
}

let heldUntilReady: Array<[string, Politeness, boolean]> | null = null
const pacedRegions = createPacedRegions((text, politeness, shown) => writeAnnouncement(text, politeness, shown))

function enqueueAnnouncement(text: string, politeness: Politeness, followsFocus: boolean): void {
  pacedRegions.say(text, politeness, { followsFocus, onShown: text === READY_MESSAGE ? releaseHeldTexts : undefined })
}

function releaseHeldTexts(): void {
  const held = heldUntilReady ?? []
  heldUntilReady = null
  // Long enough after the ready message for a screen reader to have read it.
  pacedRegions.holdUntil(Date.now() + HELD_TEXT_DELAY_MS)
  for (const [text, politeness, followsFocus] of held) enqueueAnnouncement(text, politeness, followsFocus)
}

// ---------------------------------------------------------------- sound cues

type AudioContextCtor = new () => AudioContext

function playCue(build: (context: AudioContext, start: number) => OscillatorNode[]): void {
  if (!settings.value.soundEnabled) return
  try {
    const scope = (hasWindow() ? window : globalThis) as unknown as {
      AudioContext?: AudioContextCtor
      webkitAudioContext?: AudioContextCtor
    }
    const Context = scope.AudioContext ?? scope.webkitAudioContext
    if (!Context) throw new Error('Web Audio is not available')
    const context = new Context()
    const oscillators = build(context, context.currentTime)
    // Browsers cap the number of live audio contexts: close each one once its tones end.
    const last = oscillators[oscillators.length - 1]
    if (last && typeof context.close === 'function') {
      last.onended = () => {
        void context.close().catch(() => {})
      }
    }
  } catch (error) {
    console.warn('Could not play accessibility sound:', error)
  }
}

function tone(context: AudioContext): { oscillator: OscillatorNode; gain: GainNode } {
  const oscillator = context.createOscillator()
  const gain = context.createGain()
  oscillator.connect(gain)
  gain.connect(context.destination)
  return { oscillator, gain }
}

export function playSuccessSound(): void {
  playCue((context, t) => {
    const { oscillator, gain } = tone(context)
    oscillator.frequency.setValueAtTime(800, t)
    oscillator.frequency.setValueAtTime(1000, t + 0.1)
    gain.gain.setValueAtTime(0, t)
    gain.gain.linearRampToValueAtTime(0.1, t + 0.01)
    gain.gain.exponentialRampToValueAtTime(0.001, t + 0.2)
    oscillator.start(t)
    oscillator.stop(t + 0.2)
    return [oscillator]
  })
}

export function playErrorSound(): void {
  playCue((context, t) => {
    const { oscillator, gain } = tone(context)
    oscillator.frequency.setValueAtTime(400, t)
    oscillator.frequency.setValueAtTime(300, t + 0.1)
    gain.gain.setValueAtTime(0, t)
    gain.gain.linearRampToValueAtTime(0.15, t + 0.01)
    gain.gain.exponentialRampToValueAtTime(0.001, t + 0.3)
    oscillator.start(t)
    oscillator.stop(t + 0.3)
    return [oscillator]
  })
}

export function playNavigationSound(): void {
  playCue((context, t) => {
    const { oscillator, gain } = tone(context)
    oscillator.frequency.setValueAtTime(600, t)
    gain.gain.setValueAtTime(0, t)
    gain.gain.linearRampToValueAtTime(0.05, t + 0.01)
    gain.gain.exponentialRampToValueAtTime(0.001, t + 0.1)
    oscillator.start(t)
    oscillator.stop(t + 0.1)
    return [oscillator]
  })
}

export function playPageChangeSound(): void {
  playCue((context, t) => {
    const first = tone(context)
    first.oscillator.frequency.setValueAtTime(500, t)
    first.oscillator.frequency.exponentialRampToValueAtTime(800, t + 0.1)
    first.gain.gain.setValueAtTime(0, t)
    first.gain.gain.linearRampToValueAtTime(0.08, t + 0.01)
    first.gain.gain.exponentialRampToValueAtTime(0.01, t + 0.1)
    first.oscillator.start(t)
    first.oscillator.stop(t + 0.1)

    const t2 = t + 0.12
    const second = tone(context)
    second.oscillator.frequency.setValueAtTime(800, t2)
    second.oscillator.frequency.exponentialRampToValueAtTime(1200, t2 + 0.1)
    second.gain.gain.setValueAtTime(0, t2)
    second.gain.gain.linearRampToValueAtTime(0.1, t2 + 0.01)
    second.gain.gain.exponentialRampToValueAtTime(0.001, t2 + 0.2)
    second.oscillator.start(t2)
    second.oscillator.stop(t + 0.32)
    return [first.oscillator, second.oscillator]
  })
}

export function speechRateValue(rate: unknown): number {
  if (rate === 'slow') return 0.9
  if (rate === 'fast') return 1.15
  return 1
}

// ------------------------------------------------------------- icon repaint

const ICON_SELECTOR = [
  'span[aria-hidden="true"]',
  'svg[aria-hidden="true"]',
  'img[aria-hidden="true"]',
  '[class*="icon"]',
  '[class*="spinner"]',
  '[class*="logo"]',
].join(', ')

const REMEMBERED_PROPERTIES = [
  'display',
  'visibility',
  'opacity',
  'width',
  'height',
  'overflow',
  'font-size',
  '-webkit-text-fill-color',
]

function cancelIconRepaint(): void {
  if (repaintFrame !== null) cancelFrame(repaintFrame)
  repaintFrame = null
  if (repaintTimer !== null) clearTimeout(repaintTimer)
  repaintTimer = null
  const steps = repaintRestoreSteps
  repaintRestoreSteps = []
  for (const step of steps) step()
}

function forceIconVisible(element: HTMLElement | SVGElement): void {
  const style = element.style
  const remembered = REMEMBERED_PROPERTIES.map((name) => [name, style.getPropertyValue(name)] as const)
  repaintRestoreSteps.push(() => {
    for (const [name, value] of remembered) {
      if (value) style.setProperty(name, value)
      else style.removeProperty(name)
    }
  })
  const computed = getComputedStyle(element)
  const isGraphic = element.tagName.toLowerCase() === 'svg' || element.tagName.toLowerCase() === 'img'
  const display = computed.display
  style.setProperty('display', display && display !== 'none' ? display : isGraphic ? 'inline-block' : 'inline')
  style.setProperty('visibility', 'visible')
  style.setProperty('opacity', '1')
  style.setProperty('width', style.getPropertyValue('width') || 'auto')
  style.setProperty('height', style.getPropertyValue('height') || 'auto')
  style.setProperty('overflow', 'visible')
  if (computed.fontSize && computed.fontSize !== '0px') style.setProperty('font-size', computed.fontSize)
  else style.removeProperty('font-size')
  const fill = computed.getPropertyValue('-webkit-text-fill-color')
  style.setProperty(
    '-webkit-text-fill-color',
    fill && fill !== 'transparent' && fill !== 'rgba(0, 0, 0, 0)' ? fill : 'currentColor',
  )
  void element.getBoundingClientRect()
}

/** Forces icon-like elements visible for a moment so the web view paints them again. */
export function repaintIcons(): void {
  if (!hasDocument()) return
  cancelIconRepaint()
  repaintFrame = nextFrame(() => {
    repaintFrame = nextFrame(() => {
      repaintFrame = null
      const seen = new Set<Element>()
      for (const element of Array.from(document.querySelectorAll(ICON_SELECTOR))) {
        if (seen.has(element)) continue
        seen.add(element)
        if (element instanceof HTMLElement || element instanceof SVGElement) forceIconVisible(element)
      }
      repaintTimer = setTimeout(() => {
        repaintTimer = null
        const steps = repaintRestoreSteps
        repaintRestoreSteps = []
        for (const step of steps) step()
      }, ICON_REPAINT_RESTORE_MS)
    })
  })
}

// ------------------------------------------------------------ setting changes

const FONT_SIZE_WORDS: Record<string, string> = {
  normal: 'normal',
  large: 'large',
  'even-larger': 'even larger',
  'extra-large': 'extra large',
  double: 'double, two hundred percent',
}

const FEEDBACK_WORDS: Record<string, string> = {
  none: 'no extra audio feedback',
  shutter: 'a shutter sound',
  spoken: 'spoken confirmation',
  both: 'a shutter sound and spoken confirmation',
}

const SOLVISTA_ON = 'Solvista mode activated. The interface is hidden and screen reader support is prioritized.'
const SOLVISTA_OFF = 'Solvista mode turned off. The visual interface is visible again.'
const AUTO_READ_OFF = 'Auto read message was turned off so it does not talk over your screen reader.'

function settingAnnouncement(key: string, value: unknown, record: AccessibilitySettingsRecord): string {
  switch (key) {
    case 'autoDarkMode':
      return value ? 'Automatic dark mode enabled.' : 'Automatic dark mode disabled.'
    case 'appearanceMode':
      return `Appearance set to ${String(value)}.`
    case 'fontSize':
      return `Font size set to ${FONT_SIZE_WORDS[String(value)] ?? String(value)}.`
    case 'readingWidth':
      return value === 'narrow'
        ? 'Reading width set to a comfortable line length.'
        : 'Reading width set to full width.'
    case 'defaultComposeMode':
      return value === 'formatting'
        ? 'New messages will open in formatting mode.'
        : 'New messages will open in plain text mode.'
    case 'speechRate':
      return `Speech rate set to ${String(value)}.`
    case 'windowScreenshotShortcutEnabled':
      return value
        ? `Window screenshot shortcut enabled. Press ${record.windowScreenshotShortcut} to save the current Ostrafen window.`
        : 'Window screenshot shortcut disabled.'
    case 'windowScreenshotShortcut':
      return `Window screenshot shortcut set to ${String(value)}.`
    case 'windowScreenshotCopyToClipboard':
      return value
        ? 'Screenshots will also be copied to the clipboard.'
        : 'Screenshots will no longer be copied to the clipboard.'
    case 'windowScreenshotFeedbackMode':
      return `Screenshot capture feedback uses ${FEEDBACK_WORDS[String(value)] ?? String(value)}.`
    case 'screenshotSaveDirectory': {
      const folder = typeof value === 'string' ? value.trim() : ''
      return folder
        ? `Screenshots will be saved to ${folder}.`
        : 'Screenshots will be saved to your Downloads folder.'
    }
    case 'darkModeSchedule':
      return 'Dark mode schedule updated.'
    default:
      return `${SETTING_LABELS[key] ?? key} ${value === true ? 'enabled' : 'disabled'}.`
  }
}

/** Sets one key, saves and applies it; `announce: false` leaves out the spoken and sounded feedback. */
export function updateSetting<K extends AccessibilitySettingKey>(
  key: K,
  value: AccessibilitySettingsRecord[K],
  options: { announce?: boolean } = {},
): void {
  const announce = options.announce !== false
  const record = settings.value
  record[key] = value
  let autoReadSwitchedOff = false
  if (key === 'screenReaderMode') {
    isScreenReaderActive.value = Boolean(value)
    if (value && record.autoReadMessage) {
      record.autoReadMessage = false
      autoReadSwitchedOff = true
    }
  }
  saveAccessibilitySettings()
  applyAccessibilityStyles()

  if (key === 'solVista') {
    if (value) {
      if (!announce) return
      playNavigationSound()
      announceToScreenReader(SOLVISTA_ON, 'assertive')
    } else {
      repaintIcons()
      if (!announce) return
      playSuccessSound()
      announceToScreenReader(SOLVISTA_OFF, 'assertive')
    }
    return
  }
  if (key === 'autoDarkMode') {
    if (value) startAutoDarkWatch()
    else stopAutoDarkWatch()
  } else if (key === 'darkModeSchedule' && record.autoDarkMode) {
    startAutoDarkWatch()
  }
  if (!announce) return
  const text = settingAnnouncement(key, value, record)
  if (autoReadSwitchedOff) {
    announceToScreenReader(`${text} ${AUTO_READ_OFF}`)
    return
  }
  announceToScreenReader(text)
}

// ------------------------------------------------------------------- sidebar

export function setSidebarFolderVisibility(folder: SidebarFolderKey, visible: boolean): void {
  const folders = normalizeSidebarFolders(settings.value.sidebarFolders)
  folders[folder] = visible
  settings.value.sidebarFolders = folders
  saveAccessibilitySettings()
  announceToScreenReader(
    visible
      ? `${folderLabel(folder)} is visible in the sidebar again.`
      : `${folderLabel(folder)} is now hidden from the sidebar. Inbox stays visible.`,
  )
}

export function resetSidebarFolderVisibility(options: { announce?: boolean } = {}): void {
  settings.value.sidebarFolders = defaultSidebarFolders()
  saveAccessibilitySettings()
  if (options.announce !== false) announceToScreenReader('Sidebar folders reset to their default visibility.')
}

export function moveSidebarFolder(
  folder: SidebarFolderKey,
  direction: 'up' | 'down',
): { order: SidebarFolderKey[]; position: number } | null {
  const order = normalizeSidebarFolderOrder(settings.value.sidebarFolderOrder)
  const index = order.indexOf(folder)
  if (index < 0) return null
  const target = direction === 'up' ? index - 1 : index + 1
  if (target < 0 || target >= order.length) return null
  ;[order[index], order[target]] = [order[target], order[index]]
  settings.value.sidebarFolderOrder = order
  saveAccessibilitySettings()
  const position = target + 1
  announceToScreenReader(`${folderLabel(folder)} moved to position ${position} in the sidebar order.`)
  return { order: [...order], position }
}

export function resetSidebarFolderOrder(options: { announce?: boolean } = {}): void {
  settings.value.sidebarFolderOrder = [...SIDEBAR_FOLDER_KEYS]
  saveAccessibilitySettings()
  if (options.announce !== false) announceToScreenReader('Sidebar folder order reset to the default layout.')
}

// ---------------------------------------------------------------- appearance

function changeAppearance(change: (appearance: ReturnType<typeof normalizeAppearanceSettings>) => void, text: string, announce = true): void {
  const appearance = normalizeAppearanceSettings(settings.value.appearance)
  change(appearance)
  settings.value.appearance = appearance
  saveAccessibilitySettings()
  applyAccessibilityStyles()
  if (announce) announceToScreenReader(text)
}

export function updateAppearancePaletteColor(paletteId: PaletteId, colorKey: PaletteColorKey, color: string): void {
  if (!isPaletteId(paletteId) || !(colorKey in PALETTE_COLOR_LABELS)) return
  const stored = normalizeHexColor(color, defaultPalette(paletteId)[colorKey])
  changeAppearance(
    (appearance) => {
      appearance.palettes[paletteId][colorKey] = stored
    },
    `${PALETTE_NAMES[paletteId]} ${PALETTE_COLOR_LABELS[colorKey]} set to ${stored}.`,
  )
}

export function updateAppearancePreference(key: AppearancePreferenceKey, value: boolean): void {
  if (!(key in APPEARANCE_PREFERENCE_LABELS)) return
  changeAppearance(
    (appearance) => {
      appearance[key] = Boolean(value)
    },
    `${APPEARANCE_PREFERENCE_LABELS[key]} ${value ? 'enabled' : 'disabled'}.`,
  )
}

export function resetAppearancePalette(paletteId: PaletteId, options: { announce?: boolean } = {}): void {
  if (!isPaletteId(paletteId)) return
  changeAppearance(
    (appearance) => {
      appearance.palettes[paletteId] = defaultPalette(paletteId)
    },
    `${PALETTE_NAMES[paletteId]} colors reset to defaults.`,
    options.announce !== false,
  )
}

export function resetAppearanceSettings(options: { announce?: boolean } = {}): void {
  changeAppearance(
    (appearance) => {
      Object.assign(appearance, defaultAppearanceSettings())
    },
    'Appearance settings reset to defaults.',
    options.announce !== false,
  )
}

// --------------------------------------------------------------------- focus

const FOCUSABLE_SELECTOR = [
  'a[href]',
  'button:not([disabled])',
  'textarea:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'summary',
  '[tabindex]:not([tabindex="-1"])',
  '[contenteditable="true"]',
].join(', ')

/** Whether an element can take focus now: present, enabled, shown and laid out. */
export function isUsableFocusTarget(element: Element | null): element is HTMLElement {
  if (!element || !(element instanceof HTMLElement) || !element.isConnected) return false
  if ((element as HTMLButtonElement).disabled) return false
  for (let node: HTMLElement | null = element; node; node = node.parentElement) {
    if (node.hidden || node.getAttribute('aria-hidden') === 'true' || node.hasAttribute('inert')) return false
    if (node !== element && node.tagName === 'DETAILS' && !(node as HTMLDetailsElement).open) {
      const summary: Element | null = node.querySelector(':scope > summary')
      if (!summary || !summary.contains(element)) return false
    }
  }
  const style = getComputedStyle(element)
  if (style.display === 'none' || style.visibility === 'hidden') return false
  return element.getClientRects().length > 0
}

export function focusableElements(container: ParentNode): HTMLElement[] {
  return Array.from(container.querySelectorAll(FOCUSABLE_SELECTOR)).filter(isUsableFocusTarget)
}

/** Keeps Tab and Shift+Tab inside the container; the result removes the trap. */
export function trapFocus(container: HTMLElement): () => void {
  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key !== 'Tab') return
    const items = focusableElements(container)
    if (items.length === 0) return
    const first = items[0]
    const last = items[items.length - 1]
    const active = document.activeElement
    if (event.shiftKey && active === first) {
      event.preventDefault()
      last.focus()
    } else if (!event.shiftKey && active === last) {
      event.preventDefault()
      first.focus()
    }
  }
  container.addEventListener('keydown', onKeyDown)
  return () => container.removeEventListener('keydown', onKeyDown)
}

// ------------------------------------------------------------------ start-up

export function startAccessibility(): void {
  if (!settingsStarted) {
    settingsStarted = true
    loadAccessibilitySettings()
    detectScreenReader()
    watchSystemPreferences(applyAccessibilityStyles)
    applyAccessibilityStyles()
    if (settings.value.autoDarkMode) startAutoDarkWatch()
  }
  if (!readyAnnounced) {
    readyAnnounced = true
    if (regionsNeedPacing()) heldUntilReady = []
    announceToScreenReader(READY_MESSAGE, 'polite', 800)
  }
}

export function useAccessibility() {
  if (getCurrentInstance()) onMounted(startAccessibility)
  else startAccessibility()
  return {
    settings,
    isScreenReaderActive,
    announceToScreenReader,
    playSuccessSound,
    playErrorSound,
    playNavigationSound,
    playPageChangeSound,
    updateSetting,
    setSidebarFolderVisibility,
    resetSidebarFolderVisibility,
    moveSidebarFolder,
    resetSidebarFolderOrder,
    updateAppearancePaletteColor,
    updateAppearancePreference,
    resetAppearancePalette,
    resetAppearanceSettings,
    applyAccessibilityStyles,
    trapFocus,
  }
}
