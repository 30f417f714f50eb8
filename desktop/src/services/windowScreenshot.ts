// Window screenshots: the shell saves a PNG of the window; the page copies it
// to the clipboard when asked and confirms by voice, a shutter sound or both.
// Also the screenshot settings' operations (folder, shortcut).
import { computed, getCurrentInstance, onMounted, ref } from 'vue'
import { settings, type ScreenshotFeedbackMode } from '../a11y/accessibilitySettings'
import {
  DEFAULT_WINDOW_SCREENSHOT_SHORTCUT,
  eventMatchesShortcut,
  normalizeShortcutText,
  shortcutFromKeyboardEvent,
  type ShortcutKeyPress,
} from '../a11y/shortcutText'
import { announceToScreenReader, speechRateValue, updateSetting } from '../a11y/useAccessibility'
import { desktopBridge, isDesktopRuntime } from '../platform/bridge'
import { loadHostPlugin } from '../platform/hostPlugins'
import { validateShortcut } from './shortcuts'
import { showStatus } from './statusLine'
import { failureText, type SupportRecordingResult } from './supportRecording'
import { closeToneContext, openToneContext } from './toneOutput'

export const SCREENSHOT_TEXTS = {
  disabled: 'Window screenshots are off. Turn them on in Accessibility settings.',
  clipboardUnavailable: 'Clipboard image copy is not available here.',
  clipboardFailed: 'Clipboard access failed.',
  folderUpdated: 'Screenshot folder updated.',
  modifierNeeded: 'Use at least one modifier key with the shortcut.',
  folderDialogTitle: 'Choose screenshot folder',
} as const

export const DOWNLOADS_FALLBACK = 'Downloads'

export const screenshotFeedbackOptions: ReadonlyArray<{ id: ScreenshotFeedbackMode; label: string }> = Object.freeze([
  { id: 'spoken', label: 'Spoken confirmation' },
  { id: 'shutter', label: 'Shutter sound' },
  { id: 'both', label: 'Spoken + shutter' },
  { id: 'none', label: 'No extra feedback' },
])

/** Two folder texts name the same folder: trailing separators and letter case aside. */
export function sameFolder(a: string, b: string): boolean {
  const plain = (text: string) => text.trim().replace(/[/\\]+$/, '').toLowerCase()
  return plain(a) === plain(b)
}

export type ClipboardOutcome = { attempted: false } | { attempted: true; error: string | null }

/** The confirmation after a saved screenshot, and its status-line tone. */
export function screenshotConfirmation(fileName: string, clipboard: ClipboardOutcome): { text: string; tone: 'success' | 'warning' } {
  if (!clipboard.attempted) return { text: `Saved screenshot as ${fileName}.`, tone: 'success' }
  if (clipboard.error === null) {
    return { text: `Saved screenshot as ${fileName} and copied it to the clipboard.`, tone: 'success' }
  }
  return {
    text: `Saved screenshot as ${fileName}, but could not copy it to the clipboard: ${clipboard.error || SCREENSHOT_TEXTS.clipboardFailed}`,
    tone: 'warning',
  }
}

// ------------------------------------------------------------- page state

const downloadsFolder = ref('')
let downloadsPending: Promise<string> | null = null
let capturing = false

const customSaveDirectory = computed(() => {
  const value = settings.value.screenshotSaveDirectory
  return typeof value === 'string' ? value.trim() : ''
})
const hasCustomSaveDirectory = computed(() => customSaveDirectory.value !== '')
const effectiveSaveDirectory = computed(() => customSaveDirectory.value || downloadsFolder.value || DOWNLOADS_FALLBACK)
const screenshotShortcutDisplay = computed(() =>
  normalizeShortcutText(settings.value.windowScreenshotShortcut || DEFAULT_WINDOW_SCREENSHOT_SHORTCUT),
)

export function speechSynthesisAvailable(): boolean {
  return typeof window !== 'undefined' && 'speechSynthesis' in window && typeof SpeechSynthesisUtterance !== 'undefined'
}

/** Resolves the Downloads folder once per page; "Downloads" when the shell cannot say. */
export function ensureDefaultDirectoryLoaded(): Promise<string> {
  if (downloadsFolder.value) return Promise.resolve(downloadsFolder.value)
  if (downloadsPending) return downloadsPending
  const resolution = (async () => {
    let folder = ''
    try {
      if (isDesktopRuntime()) {
        const path = await loadHostPlugin('path')
        const answer = await path.downloadDir()
        folder = typeof answer === 'string' ? answer.trim() : ''
      }
    } catch {
      folder = ''
    }
    downloadsFolder.value = folder || DOWNLOADS_FALLBACK
    return downloadsFolder.value
  })().finally(() => {
    downloadsPending = null
  })
  downloadsPending = resolution
  return resolution
}

function clipboardCanWritePictures(): boolean {
  return (
    typeof navigator !== 'undefined' &&
    typeof navigator.clipboard?.write === 'function' &&
    typeof ClipboardItem !== 'undefined'
  )
}

async function copyToClipboard(path: string): Promise<ClipboardOutcome> {
  if (!settings.value.windowScreenshotCopyToClipboard) return { attempted: false }
  if (!clipboardCanWritePictures()) return { attempted: true, error: SCREENSHOT_TEXTS.clipboardUnavailable }
  try {
    const fs = await loadHostPlugin('fs')
    const bytes = await fs.readFile(path)
    const picture = new Blob([bytes as Uint8Array<ArrayBuffer>], { type: 'image/png' })
    await navigator.clipboard.write([new ClipboardItem({ 'image/png': picture })])
    return { attempted: true, error: null }
  } catch (error) {
    const message = error && typeof error === 'object' ? (error as { message?: unknown }).message : error
    return { attempted: true, error: typeof message === 'string' ? message.trim() : '' }
  }
}

function playShutterSound(): void {
  try {
    const context = openToneContext()
    const t = context.currentTime
    const oscillator = context.createOscillator()
    const gain = context.createGain()
    oscillator.type = 'triangle'
    oscillator.connect(gain)
    gain.connect(context.destination)
    oscillator.frequency.setValueAtTime(1320, t)
    oscillator.frequency.exponentialRampToValueAtTime(760, t + 0.08)
    gain.gain.setValueAtTime(0.0001, t)
    gain.gain.exponentialRampToValueAtTime(0.14, t + 0.01)
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.12)
    oscillator.onended = () => closeToneContext(context)
    oscillator.start(t)
    oscillator.stop(t + 0.12)
  } catch (error) {
    console.warn('Could not play screenshot shutter sound:', error)
  }
}

function speakConfirmation(text: string): void {
  try {
    if (!speechSynthesisAvailable()) throw new Error('Speech synthesis is not available')
    const synthesis = window.speechSynthesis
    synthesis.cancel()
    const utterance = new SpeechSynthesisUtterance(text)
    utterance.rate = speechRateValue(settings.value.speechRate)
    synthesis.speak(utterance)
  } catch (error) {
    console.warn('Could not speak screenshot confirmation:', error)
  }
}

export async function takeWindowScreenshot(
  options: { respectToggle?: boolean; announceDisabled?: boolean } = {},
): Promise<SupportRecordingResult | null> {
  if (options.respectToggle && !settings.value.windowScreenshotShortcutEnabled) {
    if (options.announceDisabled) showStatus(SCREENSHOT_TEXTS.disabled, 'info')
    return null
  }
  if (capturing) return null
  capturing = true
  try {
    const downloads = await ensureDefaultDirectoryLoaded()
    const result = await desktopBridge().invokeCommand<SupportRecordingResult>('capture_window_screenshot', {
      directoryPath: customSaveDirectory.value || downloads,
    })
    const clipboard = await copyToClipboard(result.path)
    const { text, tone } = screenshotConfirmation(result.fileName, clipboard)
    // Spoken once by the status line (politely); the shutter is the one sound.
    showStatus(text, tone, { announce: 'polite' })
    const mode = settings.value.windowScreenshotFeedbackMode
    if (mode === 'shutter' || mode === 'both') playShutterSound()
    if (mode === 'spoken' || mode === 'both') speakConfirmation(text)
    return result
  } catch (error) {
    const reason = failureText(error)
    // The line reads with a colon; the spoken form pauses at a full stop instead. One is said.
    showStatus(`Could not save screenshot: ${reason}`, 'error', { announce: false })
    announceToScreenReader(`Could not save screenshot. ${reason}`, 'assertive')
    return null
  } finally {
    capturing = false
  }
}

export async function chooseSaveDirectory(): Promise<void> {
  try {
    const downloads = await ensureDefaultDirectoryLoaded()
    const dialog = await loadHostPlugin('dialog')
    const choice = await dialog.open({
      title: SCREENSHOT_TEXTS.folderDialogTitle,
      directory: true,
      multiple: false,
      canCreateDirectories: true,
      defaultPath: customSaveDirectory.value || downloads,
    })
    const picked = Array.isArray(choice) ? choice[0] : choice
    const folder = typeof picked === 'string' ? picked.trim() : ''
    if (!folder) return
    updateSetting('screenshotSaveDirectory', sameFolder(folder, downloads) ? '' : folder)
    showStatus(SCREENSHOT_TEXTS.folderUpdated, 'success')
  } catch (error) {
    const reason = failureText(error)
    showStatus(`Could not choose a screenshot folder: ${reason}`, 'error', { announce: false })
    announceToScreenReader(`Could not choose a screenshot folder. ${reason}`, 'assertive')
  }
}

/** Records a new shortcut from a key press: null when stored or ignored, else why not. */
export function applyShortcutFromEvent(event: ShortcutKeyPress): string | null {
  if (event.key === 'Tab') return null
  const text = shortcutFromKeyboardEvent(event)
  if (!text) return SCREENSHOT_TEXTS.modifierNeeded
  const refusal = validateShortcut(text)
  if (refusal) return refusal
  updateSetting('windowScreenshotShortcut', text)
  return null
}

export function eventMatchesScreenshotShortcut(event: ShortcutKeyPress): boolean {
  return eventMatchesShortcut(event, screenshotShortcutDisplay.value)
}

export function useWindowScreenshot() {
  if (getCurrentInstance()) onMounted(() => void ensureDefaultDirectoryLoaded())
  return {
    takeWindowScreenshot,
    eventMatchesScreenshotShortcut,
    applyShortcutFromEvent,
    chooseSaveDirectory,
    effectiveSaveDirectory,
    hasCustomSaveDirectory,
    ensureDefaultDirectoryLoaded,
    screenshotShortcutDisplay,
    speechSynthesisAvailable: speechSynthesisAvailable(),
    screenshotFeedbackOptions,
  }
}
