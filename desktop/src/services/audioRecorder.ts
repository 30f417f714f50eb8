// The composer's audio message: records the microphone with a live activity
// meter, keeps the result as a waiting recording the user can play and move
// through, and hands it over as an ordinary attachment only when asked.
// One controller per open composer; `dispose` when the composer closes.
import { shallowReactive } from 'vue'
import { announceToScreenReader, type Politeness } from '../a11y/useAccessibility'
import { confirmAction, type DialogOptions } from './dialog'
import {
  createComposeAttachment,
  mimeTypeForFile,
  normalizeMimeType,
  releaseComposeAttachment,
  type ComposeAttachment,
} from './composeAttachments'
import type { StatusTone } from './statusLine'

/** The store's status line: it speaks the text itself, in `announce`'s region when given (false: not at all). */
export type ShowStatus = (text: string, tone: StatusTone, options?: { announce?: Politeness | false }) => void
export type Announce = (text: string, politeness?: Politeness) => void

/** Tried in this order; the first the recorder supports is used. */
export const RECORDING_FORMATS = ['audio/webm;codecs=opus', 'audio/mp4', 'audio/webm', 'audio/ogg;codecs=opus'] as const
export const METER_BARS = 28
export const METER_FFT_SIZE = 256
export const METER_SMOOTHING = 0.82
export const ELAPSED_TICK_MS = 250
const RESTING_BAR = 10

export const RECORDER_TEXT = {
  unavailable: 'Audio recording is not available in this app runtime yet.',
  denied: 'Microphone access was denied. Allow microphone access and try again.',
  couldNotStart: 'Ostrafen could not start recording. Check your microphone and try again.',
  unexpectedStop: 'Recording stopped unexpectedly. Please try again.',
  nothingCaptured: 'No audio was captured. Please try recording again.',
  recordingStatus: 'Recording audio message',
  recordingStarted: 'Recording started.',
  processing: 'Processing your audio message',
  discarded: 'Recording discarded',
  recordedStatus: 'Audio message recorded. Listen to it, then add it to the email.',
  recordedAnnouncement: 'Audio message recorded. Preview it and add it when ready.',
  paused: 'Recording paused.',
  playing: 'Recording playing.',
  playRefused: 'Ostrafen could not play the recording preview.',
} as const

export const REPLACE_RECORDING_DIALOG: Readonly<DialogOptions> = Object.freeze({
  title: 'Record a new audio message?',
  description: 'Starting a new recording will replace the current audio preview that has not been attached yet.',
  confirmLabel: 'Replace recording',
  cancelLabel: 'Keep current preview',
  priority: 'warning',
})

const EXTENSION_BY_TYPE: Readonly<Record<string, string>> = Object.freeze({
  'audio/aac': 'aac',
  'audio/mp4': 'm4a',
  'audio/mpeg': 'mp3',
  'audio/ogg': 'ogg',
  'audio/wav': 'wav',
  'audio/webm': 'webm',
  'video/mp4': 'mp4',
  'video/quicktime': 'mov',
  'video/webm': 'webm',
})

export function recordingExtension(mimeType: unknown): string {
  const type = normalizeMimeType(mimeType)
  return (Object.hasOwn(EXTENSION_BY_TYPE, type) && EXTENSION_BY_TYPE[type]) || 'webm'
}

const two = (value: number) => String(value).padStart(2, '0')

/** "audio-message-<YYYYMMDD>-<HHMMSS>.<ext>" in local time. */
export function recordingFileName(stoppedAt: Date, mimeType: unknown): string {
  const date = `${stoppedAt.getFullYear()}${two(stoppedAt.getMonth() + 1)}${two(stoppedAt.getDate())}`
  const time = `${two(stoppedAt.getHours())}${two(stoppedAt.getMinutes())}${two(stoppedAt.getSeconds())}`
  return `audio-message-${date}-${time}.${recordingExtension(mimeType)}`
}

/** Whole seconds as m:ss ("0:07", "12:30"). */
export function formatClock(seconds: unknown): string {
  const value = typeof seconds === 'number' && Number.isFinite(seconds) ? Math.max(0, Math.floor(seconds)) : 0
  return `${Math.floor(value / 60)}:${two(value % 60)}`
}

/** The position slider's spoken value. */
export function playbackValueText(position: number, duration: number): string {
  return `${formatClock(position)} of ${formatClock(duration)}`
}

/** How far the slider's fill reaches, 0 to 100. */
export function playbackProgress(position: number, duration: number): number {
  if (!(duration > 0) || !Number.isFinite(position)) return 0
  return Math.min(100, Math.max(0, (position / duration) * 100))
}

/** One bar of the meter from a time-domain frame: 10 at rest, 100 at most. */
export function meterBarHeight(samples: ArrayLike<number>): number {
  if (samples.length === 0) return RESTING_BAR
  let sum = 0
  for (let i = 0; i < samples.length; i += 1) {
    const centred = (samples[i]! - 128) / 128
    sum += centred * centred
  }
  const rms = Math.sqrt(sum / samples.length)
  return Math.max(RESTING_BAR, Math.min(100, Math.round(12 + rms * 260)))
}

const restingBars = () => Array.from({ length: METER_BARS }, () => RESTING_BAR)

interface RecorderLike {
  readonly state: string
  readonly mimeType: string
  ondataavailable: ((event: { data: Blob }) => void) | null
  onerror: ((event: unknown) => void) | null
  onstop: ((event: unknown) => void) | null
  start(): void
  stop(): void
}

interface RecorderConstructor {
  new (stream: MediaStream, options?: { mimeType?: string }): RecorderLike
  isTypeSupported?: (type: string) => boolean
}

type AudioContextConstructor = new () => AudioContext

interface RecorderGlobals {
  MediaRecorder?: RecorderConstructor
  AudioContext?: AudioContextConstructor
  webkitAudioContext?: AudioContextConstructor
  navigator?: { mediaDevices?: { getUserMedia?: (constraints: MediaStreamConstraints) => Promise<MediaStream> } }
}

const globals = () => globalThis as unknown as RecorderGlobals

export function isRecordingAvailable(): boolean {
  const scope = globals()
  return typeof scope.MediaRecorder === 'function' && typeof scope.navigator?.mediaDevices?.getUserMedia === 'function'
}

/** The first preferred format the recorder supports; undefined leaves the recorder's default. */
export function chooseRecordingFormat(recorder: RecorderConstructor | undefined): string | undefined {
  const supports = recorder?.isTypeSupported
  if (typeof supports !== 'function') return undefined
  return RECORDING_FORMATS.find((format) => {
    try {
      return supports.call(recorder, format)
    } catch {
      return false
    }
  })
}

function failureText(error: unknown): string {
  if (error instanceof Error || (error && typeof error === 'object' && 'message' in error)) {
    const { name, message } = error as { name?: unknown; message?: unknown }
    return `${String(name ?? '')} ${String(message ?? '')}`
  }
  return String(error)
}

function nextFrame(callback: () => void): number {
  if (typeof requestAnimationFrame === 'function') return requestAnimationFrame(() => callback())
  return setTimeout(callback, 16) as unknown as number
}

function cancelFrame(handle: number | null): void {
  if (handle === null) return
  if (typeof cancelAnimationFrame === 'function') cancelAnimationFrame(handle)
  else clearTimeout(handle)
}

export interface AudioRecorderDeps {
  /** The store's status line. */
  showStatus: ShowStatus
  announce?: Announce
  confirm?: (options: DialogOptions) => Promise<boolean>
}

export interface AudioRecorderState {
  available: boolean
  recording: boolean
  elapsedMs: number
  bars: number[]
  /** The finished recording not yet added to the mail. */
  pending: ComposeAttachment | null
  playing: boolean
  position: number
  duration: number
  scrubbing: boolean
  message: string
}

interface Session {
  recorder: RecorderLike
  chunks: Blob[]
  format: string | undefined
  startedAt: number
  /** Stop was asked for; the report is on its way. */
  stopRequested: boolean
  /** The composer closed while it ran: its late stop report only says so. */
  discarded: boolean
}

interface Meter {
  context: AudioContext
  source: MediaStreamAudioSourceNode | null
  frame: number | null
}

export function createAudioRecorder(deps: AudioRecorderDeps) {
  const showStatus = deps.showStatus
  const announce: Announce = deps.announce ?? announceToScreenReader
  const confirm = deps.confirm ?? confirmAction

  const state = shallowReactive<AudioRecorderState>({
    available: false,
    recording: false,
    elapsedMs: 0,
    bars: restingBars(),
    pending: null,
    playing: false,
    position: 0,
    duration: 0,
    scrubbing: false,
    message: '',
  })

  let session: Session | null = null
  let stream: MediaStream | null = null
  let tick: ReturnType<typeof setInterval> | null = null
  let meter: Meter | null = null
  let starting = false
  let closing = false
  let player: HTMLAudioElement | null = null
  let unbindPlayer: (() => void) | null = null
  let followFrame: number | null = null
  let endScrubListeners: (() => void) | null = null

  function checkAvailability(): boolean {
    state.available = isRecordingAvailable()
    return state.available
  }

  function fail(text: string, tone: StatusTone, assertive: boolean): void {
    state.message = text
    // The status line says it, once.
    showStatus(text, tone, assertive ? { announce: 'assertive' } : {})
  }

  // ------------------------------------------------------------ meter

  function startMeter(media: MediaStream): void {
    try {
      const scope = globals()
      const Context = scope.AudioContext ?? scope.webkitAudioContext
      if (!Context) throw new Error('Web Audio is not available')
      const context = new Context()
      meter = { context, source: null, frame: null }
      // Not awaited: a context the page may not resume yet must not hold up the recording.
      if (context.state === 'suspended') void context.resume().catch(() => {})
      const source = context.createMediaStreamSource(media)
      meter.source = source
      const analyser = context.createAnalyser()
      analyser.fftSize = METER_FFT_SIZE
      analyser.smoothingTimeConstant = METER_SMOOTHING
      source.connect(analyser)
      const samples = new Uint8Array(analyser.fftSize)
      const running = meter
      const draw = () => {
        if (meter !== running) return
        analyser.getByteTimeDomainData(samples)
        state.bars = [...state.bars.slice(1), meterBarHeight(samples)]
        running.frame = nextFrame(draw)
      }
      running.frame = nextFrame(draw)
    } catch (error) {
      console.warn('Could not start recording waveform preview:', error)
      stopMeter()
    }
  }

  function stopMeter(): void {
    const running = meter
    meter = null
    if (running) {
      cancelFrame(running.frame)
      try {
        running.source?.disconnect()
      } catch {
        // Already disconnected.
      }
      try {
        void running.context.close().catch(() => {})
      } catch {
        // Closed already.
      }
    }
    state.bars = restingBars()
  }

  // ------------------------------------------------------------ recording

  function stopTracks(): void {
    for (const track of stream?.getTracks() ?? []) {
      try {
        track.stop()
      } catch {
        // A track that is already over.
      }
    }
    stream = null
  }

  function cleanup(): void {
    state.recording = false
    if (tick !== null) clearInterval(tick)
    tick = null
    stopMeter()
    stopTracks()
    session = null
  }

  function finishRecording(ended: Session): void {
    if (ended.discarded) {
      if (session === ended) cleanup()
      showStatus(RECORDER_TEXT.discarded, 'info')
      return
    }
    if (session !== ended) return
    const stoppedAt = Date.now()
    state.elapsedMs = stoppedAt - ended.startedAt
    cleanup()
    if (ended.chunks.length === 0) {
      fail(RECORDER_TEXT.nothingCaptured, 'warning', false)
      return
    }
    const type = ended.recorder.mimeType || ended.chunks[0]!.type || ended.format || 'audio/webm'
    const name = recordingFileName(new Date(stoppedAt), type)
    const fileType = normalizeMimeType(type) || mimeTypeForFile('', 'audio-message.webm')
    const file = new File(ended.chunks, name, { type: fileType, lastModified: stoppedAt })
    state.pending = createComposeAttachment(file, 'recording')
    showStatus(RECORDER_TEXT.recordedStatus, 'success')
    announce(RECORDER_TEXT.recordedAnnouncement)
  }

  async function startRecording(): Promise<void> {
    if (state.recording || starting || closing) return
    if (!checkAvailability()) {
      fail(RECORDER_TEXT.unavailable, 'warning', true)
      return
    }
    starting = true
    try {
      if (state.pending) {
        const replace = await confirm({ ...REPLACE_RECORDING_DIALOG })
        if (!replace || closing) return
        releasePending()
      }
      state.message = ''
      const scope = globals()
      const Recorder = scope.MediaRecorder!
      try {
        const media = await scope.navigator!.mediaDevices!.getUserMedia!({ audio: true })
        stream = media
        if (closing) {
          stopTracks()
          return
        }
        startMeter(media)
        const format = chooseRecordingFormat(Recorder)
        const recorder = format ? new Recorder(media, { mimeType: format }) : new Recorder(media)
        const current: Session = { recorder, chunks: [], format, startedAt: 0, stopRequested: false, discarded: false }
        recorder.ondataavailable = (event) => {
          if (event.data && event.data.size > 0) current.chunks.push(event.data)
        }
        recorder.onerror = () => {
          if (session !== current) return
          cleanup()
          fail(RECORDER_TEXT.unexpectedStop, 'error', false)
        }
        recorder.onstop = () => finishRecording(current)
        session = current
        recorder.start()
        current.startedAt = Date.now()
        state.recording = true
        state.elapsedMs = 0
        tick = setInterval(() => {
          state.elapsedMs = Date.now() - current.startedAt
        }, ELAPSED_TICK_MS)
        showStatus(RECORDER_TEXT.recordingStatus, 'info')
        announce(RECORDER_TEXT.recordingStarted)
      } catch (error) {
        cleanup()
        const denied = /denied|permission/i.test(failureText(error))
        fail(denied ? RECORDER_TEXT.denied : RECORDER_TEXT.couldNotStart, 'error', true)
      }
    } finally {
      starting = false
    }
  }

  function stopRecording(): void {
    const current = session
    if (!current || !state.recording || current.stopRequested) return
    if (current.recorder.state === 'inactive') {
      cleanup()
      return
    }
    try {
      current.recorder.stop()
      current.stopRequested = true
    } catch (error) {
      console.warn('Could not stop the audio recording:', error)
      cleanup()
      fail(RECORDER_TEXT.unexpectedStop, 'error', false)
      return
    }
    showStatus(RECORDER_TEXT.processing, 'info')
  }

  /** The recording button: stops a running recording, else starts one. */
  function toggleRecording(): Promise<void> {
    if (state.recording) {
      stopRecording()
      return Promise.resolve()
    }
    return startRecording()
  }

  // ------------------------------------------------------------ preview

  function stopFollowing(): void {
    cancelFrame(followFrame)
    followFrame = null
  }

  function follow(): void {
    stopFollowing()
    const step = () => {
      if (!player || !state.playing) {
        followFrame = null
        return
      }
      if (!state.scrubbing) state.position = player.currentTime
      followFrame = nextFrame(step)
    }
    followFrame = nextFrame(step)
  }

  function takeDuration(): void {
    const duration = player?.duration
    state.duration = typeof duration === 'number' && Number.isFinite(duration) ? duration : 0
  }

  /** Connects the card's hidden audio element (null when it goes away). */
  function bindPlayer(element: HTMLAudioElement | null): void {
    unbindPlayer?.()
    unbindPlayer = null
    player = element
    if (!element) return
    const onPlay = () => {
      state.playing = true
      follow()
    }
    const onPause = () => {
      state.playing = false
      stopFollowing()
    }
    const onEnded = () => {
      state.playing = false
      stopFollowing()
      state.position = element.currentTime
    }
    const listeners: Array<[string, () => void]> = [
      ['loadedmetadata', takeDuration],
      // Recorded webm often learns its length only later.
      ['durationchange', takeDuration],
      ['play', onPlay],
      ['pause', onPause],
      ['ended', onEnded],
    ]
    for (const [type, listener] of listeners) element.addEventListener(type, listener)
    unbindPlayer = () => {
      for (const [type, listener] of listeners) element.removeEventListener(type, listener)
      stopFollowing()
    }
  }

  async function togglePlayback(): Promise<void> {
    if (!player || !state.pending) return
    if (state.playing) {
      player.pause()
      announce(RECORDER_TEXT.paused)
      return
    }
    try {
      await player.play()
      announce(RECORDER_TEXT.playing)
    } catch {
      showStatus(RECORDER_TEXT.playRefused, 'warning')
    }
  }

  function endScrub(): void {
    state.scrubbing = false
    endScrubListeners?.()
    endScrubListeners = null
  }

  /** Pointer pressed on the slider: the position stops following playback until released anywhere. */
  function beginScrub(): void {
    state.scrubbing = true
    if (endScrubListeners || typeof window === 'undefined') return
    window.addEventListener('pointerup', endScrub)
    window.addEventListener('pointercancel', endScrub)
    endScrubListeners = () => {
      window.removeEventListener('pointerup', endScrub)
      window.removeEventListener('pointercancel', endScrub)
    }
  }

  function seek(value: unknown): void {
    let target = Number(value)
    if (!Number.isFinite(target)) return
    const duration = player?.duration
    target = typeof duration === 'number' && Number.isFinite(duration) ? Math.min(Math.max(0, target), duration) : Math.max(0, target)
    if (player) player.currentTime = target
    state.position = target
  }

  /** The slider was let go. */
  function commitSeek(): void {
    announce(`Recording position ${formatClock(state.position)}.`)
  }

  /** Ends the preview of the waiting recording and lets go of it (its address stays alive). */
  function takePending(): ComposeAttachment | null {
    const pending = state.pending
    player?.pause()
    stopFollowing()
    state.playing = false
    state.position = 0
    state.duration = 0
    state.pending = null
    return pending
  }

  function releasePending(): void {
    const pending = takePending()
    if (pending) releaseComposeAttachment(pending)
  }

  /** "Add Audio to Email": the waiting recording for the composer's list, or null. */
  function attachPending(): ComposeAttachment | null {
    const pending = takePending()
    if (!pending) return null
    state.message = ''
    showStatus(`${pending.name} attached`, 'success')
    announce(`${pending.name} attached to the email.`)
    return pending
  }

  function discardPending(): void {
    const pending = state.pending
    if (!pending) return
    releasePending()
    state.message = ''
    showStatus(`Discarded ${pending.name}`, 'info')
  }

  /** The composer is closing: a running recording is discarded, the waiting one released. */
  function dispose(): void {
    closing = true
    const current = session
    if (current) {
      current.discarded = true
      let reportComing = current.stopRequested
      try {
        if (current.recorder.state !== 'inactive') {
          current.recorder.stop()
          reportComing = true
        }
      } catch {
        stopTracks()
      }
      cleanup()
      // Without a stop report to come, say it now.
      if (!reportComing) showStatus(RECORDER_TEXT.discarded, 'info')
    }
    endScrub()
    releasePending()
    bindPlayer(null)
  }

  return {
    state,
    checkAvailability,
    startRecording,
    stopRecording,
    toggleRecording,
    bindPlayer,
    togglePlayback,
    beginScrub,
    seek,
    commitSeek,
    attachPending,
    discardPending,
    dispose,
  }
}

export type AudioRecorder = ReturnType<typeof createAudioRecorder>
