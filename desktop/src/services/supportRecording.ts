// Support recordings of the app window: the shell records, the page starts
// and stops it, follows the recorder's status event and tells the user by
// status line, announcement and two short tones. One state for the page.
import { computed, getCurrentInstance, nextTick, onMounted, ref, watch } from 'vue'
import { settings } from '../a11y/accessibilitySettings'
import { announceToScreenReader, playErrorSound } from '../a11y/useAccessibility'
import { desktopBridge, isDesktopRuntime, type StopListening } from '../platform/bridge'
import { openLayer, type PageLayer } from './pageIsolation'
import { showStatus } from './statusLine'
import { closeToneContext, openToneContext } from './toneOutput'

export type RecordingState = 'idle' | 'starting' | 'recording' | 'stopping'

export interface SupportRecordingResult {
  directory: string
  fileName: string
  path: string
}

export interface SupportRecordingStateResult {
  active: boolean
  path: string | null
  fileName: string | null
}

export interface SupportRecordingStatusPayload {
  status: string
  path?: string | null
  fileName?: string | null
  detail?: string | null
}

export const RECORDING_STATUS_EVENT = 'ostrafen:support-recording-status'
export const SAVED_NOTICE = 'video saved to downloads'
export const SAVED_NOTICE_MS = 15_000
export const TONE_CLOSE_MS = 400

export const RECORDING_TEXTS = {
  started:
    'Support recording started. Ostrafen is now recording this app and will try to include system audio such as VoiceOver when macOS makes it available.',
  failed: 'Support recording failed: ',
  startFailed: 'Could not start support recording: ',
  stopFailed: 'Could not stop support recording: ',
  permission:
    'Screen recording permission is turned off for Ostrafen. Allow Screen & System Audio Recording in System Settings, then try again.',
} as const

const INDICATOR: Record<RecordingState, { label: string; description: string }> = {
  starting: { label: 'Starting recording', description: 'Ostrafen is starting the support recording.' },
  stopping: {
    label: 'Saving video',
    description: 'Ostrafen is finishing the support recording and saving it to Downloads.',
  },
  recording: {
    label: 'Stop recording',
    description:
      'Ostrafen is actively recording this app and will try to include system audio such as VoiceOver for support.',
  },
  idle: { label: '', description: '' },
}

export const UNEXPECTED_ERROR = 'An unexpected error occurred.'

/** The user-facing reason of a failure: its message, else its text, else a fixed sentence. */
export function failureText(error: unknown): string {
  const message = error && typeof error === 'object' ? (error as { message?: unknown }).message : undefined
  if (typeof message === 'string' && message.trim()) return message.trim()
  if (typeof error === 'string' && error.trim()) return error.trim()
  return UNEXPECTED_ERROR
}

const PERMISSION_HINTS = ['declined tccs', 'screen recording permission is required', 'screen capture access']

export function startFailureReason(error: unknown): string {
  const text = failureText(error)
  const lower = text.toLowerCase()
  return PERMISSION_HINTS.some((hint) => lower.includes(hint)) ? RECORDING_TEXTS.permission : text
}

// ------------------------------------------------------------- page state

const state = ref<RecordingState>('idle')
const recorderActive = ref(false)
const showSavedNotification = ref(false)
/** Grows with every saved notice, so a view can render each as a new node. */
const savedNoticeKey = ref(0)
let savedNoticeTimer: ReturnType<typeof setTimeout> | null = null
let statusListener: Promise<StopListening> | null = null

const showHeaderButton = computed(
  () => recorderActive.value && (state.value === 'recording' || state.value === 'stopping'),
)
const isStopping = computed(() => state.value === 'stopping')
const indicatorLabel = computed(() => INDICATOR[state.value].label)
const indicatorDescription = computed(() => INDICATOR[state.value].description)

function hideSavedNotice(): void {
  if (savedNoticeTimer !== null) clearTimeout(savedNoticeTimer)
  savedNoticeTimer = null
  showSavedNotification.value = false
}

function showSavedNotice(): void {
  hideSavedNotice()
  savedNoticeKey.value += 1
  showSavedNotification.value = true
  savedNoticeTimer = setTimeout(() => {
    savedNoticeTimer = null
    showSavedNotification.value = false
  }, SAVED_NOTICE_MS)
}

/** The status line speaks the failure (assertively); the error sound is this module's one cue. */
function reportFailure(text: string): void {
  showStatus(text, 'error')
  playErrorSound()
}

// ------------------------------------------------------------------ tones

type ToneStep = { frequency: number; at: number; length: number }
const START_TONES: ToneStep[] = [
  { frequency: 784, at: 0, length: 0.08 },
  { frequency: 1174, at: 0.11, length: 0.14 },
]
const STOP_TONES: ToneStep[] = [
  { frequency: 1174, at: 0, length: 0.08 },
  { frequency: 659, at: 0.1, length: 0.16 },
]

function playRecordingCue(steps: ToneStep[]): void {
  if (!settings.value.soundEnabled) return
  try {
    const context = openToneContext()
    const t = context.currentTime
    const gain = context.createGain()
    gain.connect(context.destination)
    for (const step of steps) {
      const oscillator = context.createOscillator()
      oscillator.type = 'sine'
      oscillator.connect(gain)
      oscillator.frequency.setValueAtTime(step.frequency, t + step.at)
      oscillator.start(t + step.at)
      oscillator.stop(t + step.at + step.length)
    }
    gain.gain.setValueAtTime(0.0001, t)
    gain.gain.exponentialRampToValueAtTime(0.12, t + 0.01)
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.32)
    setTimeout(() => closeToneContext(context), TONE_CLOSE_MS)
  } catch (error) {
    console.warn('Could not play support recording cue:', error)
  }
}

// ----------------------------------------------------------- status event

const STATUS_HANDLERS: Record<string, (payload: SupportRecordingStatusPayload) => void> = {
  started() {
    hideSavedNotice()
    recorderActive.value = true
    state.value = 'recording'
    // The status line speaks the text, once; the tones are the one sound.
    showStatus(RECORDING_TEXTS.started, 'success', { announce: 'assertive' })
    // Each cue opens an audio output, which takes tens of milliseconds: the
    // stop button gets the focus first, the tones follow.
    void nextTick(() => playRecordingCue(START_TONES))
  },
  stopping() {
    state.value = 'stopping'
  },
  finished() {
    recorderActive.value = false
    state.value = 'idle'
    announceToScreenReader(SAVED_NOTICE, 'assertive')
    showSavedNotice()
    playRecordingCue(STOP_TONES)
  },
  error(payload) {
    hideSavedNotice()
    recorderActive.value = false
    state.value = 'idle'
    const detail = typeof payload.detail === 'string' ? payload.detail.trim() : ''
    reportFailure(RECORDING_TEXTS.failed + (detail || UNEXPECTED_ERROR))
  },
}

function handleStatusEvent(payload: SupportRecordingStatusPayload | null | undefined): void {
  if (!payload || typeof payload !== 'object') return
  const handler = Object.prototype.hasOwnProperty.call(STATUS_HANDLERS, payload.status)
    ? STATUS_HANDLERS[payload.status]
    : undefined
  handler?.(payload)
}

/** Subscribes once per page; a failed subscription is forgotten so the next call tries again. */
export function ensureRecordingStatusListener(): Promise<StopListening> {
  if (statusListener) return statusListener
  const attempt = desktopBridge()
    .addEventListener<SupportRecordingStatusPayload>(RECORDING_STATUS_EVENT, (event) => handleStatusEvent(event.payload))
    .catch((error) => {
      if (statusListener === attempt) statusListener = null
      throw error
    })
  statusListener = attempt
  return attempt
}

async function askShellStatus(): Promise<SupportRecordingStateResult> {
  return desktopBridge().invokeCommand<SupportRecordingStateResult>('get_support_screen_recording_status')
}

export async function syncRecordingStateFromNative(): Promise<void> {
  try {
    const answer = await askShellStatus()
    const active = Boolean(answer?.active)
    recorderActive.value = active
    if (active) {
      if (state.value !== 'stopping') state.value = 'recording'
    } else if (state.value !== 'starting' && state.value !== 'stopping') {
      state.value = 'idle'
    }
  } catch {
    recorderActive.value = false
    if (state.value !== 'starting' && state.value !== 'stopping') state.value = 'idle'
  }
}

export async function startSupportRecording(): Promise<void> {
  if (state.value !== 'idle') return
  recorderActive.value = false
  state.value = 'starting'
  try {
    await ensureRecordingStatusListener()
    await desktopBridge().invokeCommand<SupportRecordingResult>('start_support_screen_recording')
  } catch (error) {
    recorderActive.value = false
    state.value = 'idle'
    reportFailure(RECORDING_TEXTS.startFailed + startFailureReason(error))
  }
}

export async function stopSupportRecording(): Promise<void> {
  if (state.value === 'stopping') return
  if (!recorderActive.value && state.value !== 'recording') {
    // Nothing runs in the shell yet (no "started"): nothing to ask it.
    state.value = 'idle'
    recorderActive.value = false
    return
  }
  recorderActive.value = true
  state.value = 'stopping'
  try {
    await desktopBridge().invokeCommand('stop_support_screen_recording')
  } catch (error) {
    recorderActive.value = true
    state.value = 'recording'
    reportFailure(RECORDING_TEXTS.stopFailed + failureText(error))
  }
}

export async function toggleRecordingFromMenu(): Promise<void> {
  if (state.value === 'starting' || state.value === 'stopping') return
  let answer: SupportRecordingStateResult | null = null
  try {
    answer = await askShellStatus()
  } catch {
    answer = null
  }
  if (answer?.active) {
    if (state.value === 'idle') state.value = 'recording'
    await stopSupportRecording()
    return
  }
  await startSupportRecording()
}

// ------------------------------------------------------------------ focus

// The title-bar strip registers its stop button here. A recording is a layer
// of the page that does not isolate it: focus goes to the stop button when
// the recording starts, and the layer gives it back to where it was when the
// recording ends, unless the user has moved on meanwhile.
let stopButton: HTMLElement | null = null
let recordingLayer: PageLayer | null = null
let stopFocusWanted = false

function focusStopButton(): void {
  const button = stopButton
  if (!button || !button.isConnected) return
  stopFocusWanted = false
  // A failed stop brings "recording" back: the layer keeps the place found the first time.
  recordingLayer ??= openLayer()
  recordingLayer.focusIn(button)
}

function restoreFocusAfterRecording(): void {
  recordingLayer?.close()
  recordingLayer = null
}

/** The strip's stop button, or null when it leaves the page. */
export function registerStopButton(element: HTMLElement | null): void {
  stopButton = element
  if (element && stopFocusWanted) focusStopButton()
}

watch(
  state,
  (next, previous) => {
    if (next === 'recording' && previous !== 'recording') {
      stopFocusWanted = true
      focusStopButton()
    } else if (next === 'idle') {
      stopFocusWanted = false
      restoreFocusAfterRecording()
    }
  },
  // After the page has rendered the state: the button exists by then.
  { flush: 'post' },
)

// ------------------------------------------------------------- composable

function onMount(): void {
  if (!isDesktopRuntime()) return
  ensureRecordingStatusListener().catch(() => {})
  void syncRecordingStateFromNative()
}

export function useSupportRecording() {
  if (getCurrentInstance()) onMounted(onMount)
  return {
    state,
    recorderActive,
    showHeaderButton,
    showSavedNotification,
    savedNoticeKey,
    isStopping,
    indicatorLabel,
    indicatorDescription,
    ensureRecordingStatusListener,
    syncRecordingStateFromNative,
    startSupportRecording,
    stopSupportRecording,
    toggleRecordingFromMenu,
    registerStopButton,
  }
}
