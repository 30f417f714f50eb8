import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick, watchEffect } from 'vue'
import { installAudioContext, type AudioRecorder } from '../a11y/browserStubs'
import { installFakeShell, uninstallFakeShell, type FakeShell } from '../../support/shell'
import { loadFeedbackKit, type FeedbackKit } from './feedbackKit'

type RecordingModule = typeof import('@/services/supportRecording')
type Recording = ReturnType<RecordingModule['useSupportRecording']>
type State = Recording['state']['value']

const EVENT = 'ostrafen:support-recording-status'
const STARTED =
  'Support recording started. Ostrafen is now recording this app and will try to include system audio such as VoiceOver when macOS makes it available.'
const PERMISSION =
  'Screen recording permission is turned off for Ostrafen. Allow Screen & System Audio Recording in System Settings, then try again.'

let shell: FakeShell
let audio: AudioRecorder
let kit: FeedbackKit
let mod: RecordingModule
let rec: Recording

async function load() {
  kit = await loadFeedbackKit()
  mod = await import('@/services/supportRecording')
  rec = mod.useSupportRecording()
}

/** Subscribes and sets the page's state as if it had got there. */
async function at(state: State, recorderActive = state === 'recording' || state === 'stopping') {
  await rec.ensureRecordingStatusListener()
  rec.state.value = state
  rec.recorderActive.value = recorderActive
}

const emit = (status: string, extra: Record<string, unknown> = {}) =>
  shell.emit(EVENT, { status, path: null, fileName: null, detail: null, ...extra })

const frequencies = () => audio.oscillators.map((tone) => [tone.frequency[0]?.value, tone.start, tone.stop])

beforeEach(async () => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  document.body.innerHTML = ''
  audio = installAudioContext()
  shell = installFakeShell()
    .reply('start_support_screen_recording', { directory: '/home/ada/Downloads', fileName: 'r.mp4', path: '/home/ada/Downloads/r.mp4' })
    .reply('stop_support_screen_recording', null)
    .reply('get_support_screen_recording_status', { active: false, path: null, fileName: null })
  await load()
})

afterEach(() => {
  uninstallFakeShell()
  vi.useRealTimers()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

describe('status events', () => {
  const STATES: State[] = ['idle', 'starting', 'recording', 'stopping']
  const OUTCOME: Record<string, { state: State | 'same'; active: boolean | 'same' }> = {
    started: { state: 'recording', active: true },
    stopping: { state: 'stopping', active: 'same' },
    finished: { state: 'idle', active: false },
    error: { state: 'idle', active: false },
    paused: { state: 'same', active: 'same' },
  }
  const cases = STATES.flatMap((from) => Object.keys(OUTCOME).map((status) => [from, status] as const))

  it.each(cases)('from %s, "%s"', async (from, status) => {
    await at(from)
    const activeBefore = rec.recorderActive.value
    emit(status)
    const { state, active } = OUTCOME[status]
    expect(rec.state.value).toBe(state === 'same' ? from : state)
    expect(rec.recorderActive.value).toBe(active === 'same' ? activeBefore : active)
    expect(rec.showHeaderButton.value).toBe(
      rec.recorderActive.value && (rec.state.value === 'recording' || rec.state.value === 'stopping'),
    )
  })

  it('"started" reports success, speaks assertively and plays the rising tones', async () => {
    await at('starting', false)
    emit('started')
    await nextTick()
    expect(kit.lines).toEqual([[STARTED, 'success']])
    expect(kit.announced()).toEqual([[STARTED, 'assertive']])
    expect(rec.indicatorLabel.value).toBe('Stop recording')
    expect(frequencies()).toEqual([
      [784, 0, 0.08],
      [1174, 0.11, 0.25],
    ])
    const envelope = audio.oscillators.flatMap((tone) => tone.gain).map(({ method, value, time }) => [method, value, time])
    expect(envelope).toEqual([
      ['set', 0.0001, 0],
      ['exponential', 0.12, 0.01],
      ['exponential', 0.0001, 0.32],
    ])
  })

  it('closes the audio output 400 ms after a cue starts', async () => {
    const close = vi.spyOn((window as unknown as { AudioContext: { prototype: AudioContext } }).AudioContext.prototype, 'close')
    await at('starting', false)
    emit('started')
    await nextTick()
    vi.advanceTimersByTime(399)
    expect(close).not.toHaveBeenCalled()
    vi.advanceTimersByTime(1)
    expect(close).toHaveBeenCalledTimes(1)
  })

  it('"finished" announces the saved video, plays the falling tones and shows the notice for 15 s, restarted by a new one', async () => {
    await at('stopping')
    emit('finished')
    expect(kit.announced()).toEqual([['video saved to downloads', 'assertive']])
    expect(frequencies()).toEqual([
      [1174, 0, 0.08],
      [659, 0.1, 0.26],
    ])
    expect(rec.showSavedNotification.value).toBe(true)
    const firstKey = rec.savedNoticeKey.value
    vi.advanceTimersByTime(10_000)
    await at('stopping')
    emit('finished')
    expect(rec.savedNoticeKey.value).toBe(firstKey + 1)
    vi.advanceTimersByTime(14_999)
    expect(rec.showSavedNotification.value).toBe(true)
    vi.advanceTimersByTime(1)
    expect(rec.showSavedNotification.value).toBe(false)
  })

  it.each(['started', 'error'])('"%s" hides a saved notice', async (status) => {
    await at('stopping')
    emit('finished')
    emit(status)
    expect(rec.showSavedNotification.value).toBe(false)
  })

  it.each([
    ['  Support recording needs an X11 desktop session on this device.  ', 'Support recording failed: Support recording needs an X11 desktop session on this device.'],
    ['   ', 'Support recording failed: An unexpected error occurred.'],
    [null, 'Support recording failed: An unexpected error occurred.'],
  ])('"error" with detail %j reads %j', async (detail, text) => {
    await at('recording')
    emit('error', { detail })
    expect(kit.lines).toEqual([[text, 'error']])
    expect(kit.announced()).toEqual([[text, 'assertive']])
    expect(kit.errorSounds()).toBe(1)
  })

  it('plays no tone while sound cues are off, and still speaks', async () => {
    kit.settings.value.soundEnabled = false
    await at('starting', false)
    emit('started')
    emit('finished')
    expect(audio.oscillators).toHaveLength(0)
    expect(kit.announced().map(([text]) => text)).toEqual([STARTED, 'video saved to downloads'])
  })
})

describe('the status subscription', () => {
  it('is made once for the page', async () => {
    const first = rec.ensureRecordingStatusListener()
    const second = mod.useSupportRecording().ensureRecordingStatusListener()
    expect(second).toBe(first)
    await first
    expect(shell.listenerCount(EVENT)).toBe(1)
  })

  it('is tried again after a failed subscribe', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => {})
    uninstallFakeShell()
    await load()
    await expect(rec.ensureRecordingStatusListener()).rejects.toThrow('Hostkit listen not available')
    shell = installFakeShell()
    await rec.ensureRecordingStatusListener()
    expect(shell.listenerCount(EVENT)).toBe(1)
  })
})

describe('starting', () => {
  it('asks the shell and waits for "started"', async () => {
    await rec.startSupportRecording()
    expect(shell.callsOf('start_support_screen_recording')).toHaveLength(1)
    expect(rec.state.value).toBe('starting')
    expect(rec.indicatorLabel.value).toBe('Starting recording')
    emit('started')
    expect(rec.state.value).toBe('recording')
  })

  it('is ignored unless idle', async () => {
    await at('recording')
    await rec.startSupportRecording()
    expect(shell.callsOf('start_support_screen_recording')).toHaveLength(0)
  })

  it.each([
    ['ScreenCaptureKit: the user declined TCCs for application', PERMISSION],
    ['Screen Capture Access was denied', PERMISSION],
    ['Screen recording permission is required to record', PERMISSION],
    ['A support recording is already in progress.', 'A support recording is already in progress.'],
    ['   ', 'An unexpected error occurred.'],
  ])('a refusal %j reads %j', async (refusal, reason) => {
    shell.reply('start_support_screen_recording', () => {
      throw refusal
    })
    await rec.startSupportRecording()
    const text = `Could not start support recording: ${reason}`
    expect(rec.state.value).toBe('idle')
    expect(rec.recorderActive.value).toBe(false)
    expect(kit.lines).toEqual([[text, 'error']])
    expect(kit.announced()).toEqual([[text, 'assertive']])
    expect(kit.errorSounds()).toBe(1)
  })
})

describe('stopping', () => {
  it('while still starting goes back to idle without asking the shell', async () => {
    await rec.startSupportRecording()
    await rec.stopSupportRecording()
    expect(rec.state.value).toBe('idle')
    expect(shell.callsOf('stop_support_screen_recording')).toHaveLength(0)
  })

  it('asks the shell and waits for "finished"', async () => {
    await at('recording')
    await rec.stopSupportRecording()
    expect(shell.callsOf('stop_support_screen_recording')).toHaveLength(1)
    expect([rec.state.value, rec.isStopping.value, rec.indicatorLabel.value]).toEqual(['stopping', true, 'Saving video'])
    await rec.stopSupportRecording()
    expect(shell.callsOf('stop_support_screen_recording')).toHaveLength(1)
  })

  it('returns to recording when the shell refuses', async () => {
    shell.reply('stop_support_screen_recording', () => {
      throw 'Support recording is not currently running.'
    })
    await at('recording')
    await rec.stopSupportRecording()
    const text = 'Could not stop support recording: Support recording is not currently running.'
    expect([rec.state.value, rec.recorderActive.value]).toEqual(['recording', true])
    expect(kit.lines).toEqual([[text, 'error']])
    expect(kit.announced()).toEqual([[text, 'assertive']])
  })
})

describe('the menu toggle', () => {
  it('stops a recording the shell already makes, the page first showing it as recording', async () => {
    shell.reply('get_support_screen_recording_status', { active: true, path: '/d/r.mp4', fileName: 'r.mp4' })
    const seen: State[] = []
    shell.reply('stop_support_screen_recording', () => {
      seen.push(rec.state.value)
      return null
    })
    await rec.toggleRecordingFromMenu()
    expect(shell.callsOf('stop_support_screen_recording')).toHaveLength(1)
    expect(shell.callsOf('start_support_screen_recording')).toHaveLength(0)
    expect(seen).toEqual(['stopping'])
    expect(rec.state.value).toBe('stopping')
  })

  it.each([
    ['an idle shell', { active: false, path: null, fileName: null }],
    ['a failed status question', 'no state'],
  ])('starts with %s', async (_name, answer) => {
    shell.reply('get_support_screen_recording_status', () => {
      if (typeof answer === 'string') throw answer
      return answer
    })
    await rec.toggleRecordingFromMenu()
    expect(shell.callsOf('start_support_screen_recording')).toHaveLength(1)
  })

  it.each(['starting', 'stopping'] as State[])('is ignored while %s', async (state) => {
    await at(state)
    await rec.toggleRecordingFromMenu()
    expect(shell.callsOf('get_support_screen_recording_status')).toHaveLength(0)
  })
})

describe('reading the shell’s state', () => {
  it.each([
    [true, 'idle', 'recording'],
    [true, 'starting', 'recording'],
    [true, 'stopping', 'stopping'],
    [false, 'recording', 'idle'],
    [false, 'starting', 'starting'],
    [false, 'stopping', 'stopping'],
    ['fails', 'recording', 'idle'],
    ['fails', 'starting', 'starting'],
  ] as const)('active %s from %s gives %s', async (answer, from, to) => {
    shell.reply('get_support_screen_recording_status', () => {
      if (answer === 'fails') throw 'Failed to access app state'
      return { active: answer, path: null, fileName: null }
    })
    await at(from)
    await rec.syncRecordingStateFromNative()
    expect(rec.state.value).toBe(to)
    expect(rec.recorderActive.value).toBe(answer === true)
  })
})

describe('focus and the stop button', () => {
  let field: HTMLInputElement
  let button: HTMLButtonElement
  let stopRendering: (() => void) | null = null

  /** The strip as the root view renders it: before post-render work, like a component update. */
  const renderStrip = () =>
    watchEffect(
      () => {
        // Chromium drops focus from a button that becomes disabled.
        if (rec.isStopping.value && document.activeElement === button) button.blur()
        button.disabled = rec.isStopping.value
        if (rec.showHeaderButton.value && !button.isConnected) {
          document.body.append(button)
          rec.registerStopButton(button)
        } else if (!rec.showHeaderButton.value && button.isConnected) {
          button.remove()
          rec.registerStopButton(null)
        }
      },
      { flush: 'pre' },
    )

  beforeEach(async () => {
    document.body.innerHTML = '<main id="main-content" tabindex="-1"><input id="field"><input id="other"></main>'
    field = document.getElementById('field') as HTMLInputElement
    button = document.createElement('button')
    button.textContent = 'Stop recording'
    field.focus()
    await at('starting', false)
  })

  afterEach(() => stopRendering?.())

  it('moves to the stop button on "started" and back when the recording ends', async () => {
    stopRendering = renderStrip()
    emit('started')
    await nextTick()
    expect(document.activeElement).toBe(button)
    emit('stopping')
    await nextTick()
    expect(button.disabled).toBe(true)
    emit('finished')
    await nextTick()
    expect(button.isConnected).toBe(false)
    expect(document.activeElement).toBe(field)
  })

  it('returns to the stop button after a refused stop, and still back to the first place at the end', async () => {
    shell.reply('stop_support_screen_recording', () => {
      throw 'Could not control the support recorder process.'
    })
    stopRendering = renderStrip()
    emit('started')
    await nextTick()
    await rec.stopSupportRecording()
    await nextTick()
    expect(rec.state.value).toBe('recording')
    expect(document.activeElement).toBe(button)
    emit('finished')
    await nextTick()
    expect(document.activeElement).toBe(field)
  })

  it('focuses a button registered after the state changed', async () => {
    emit('started')
    await nextTick()
    expect(document.activeElement).toBe(field)
    stopRendering = renderStrip()
    expect(document.activeElement).toBe(button)
  })

  it('leaves focus where the user moved it while recording', async () => {
    stopRendering = renderStrip()
    emit('started')
    await nextTick()
    const other = document.getElementById('other') as HTMLInputElement
    other.focus()
    emit('error', { detail: 'recorder ended' })
    await nextTick()
    expect(document.activeElement).toBe(other)
  })

  it('lands on the main region when the earlier place is gone', async () => {
    stopRendering = renderStrip()
    emit('started')
    await nextTick()
    field.remove()
    emit('finished')
    await nextTick()
    expect(document.activeElement?.id).toBe('main-content')
  })
})
