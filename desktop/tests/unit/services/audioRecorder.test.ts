// The composer's audio message recorder with small stand-ins for the
// microphone, the media recorder, the audio analyser and the preview player.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { saidTimes, speakingStatusLine } from '../../support/speakingStatusLine'
import {
  RECORDER_TEXT,
  REPLACE_RECORDING_DIALOG,
  chooseRecordingFormat,
  createAudioRecorder,
  formatClock,
  isRecordingAvailable,
  meterBarHeight,
  playbackProgress,
  playbackValueText,
  recordingFileName,
  type AudioRecorderDeps,
} from '@/services/audioRecorder'

class FakeRecorder {
  static supported = new Set<string>()
  static instances: FakeRecorder[] = []
  static isTypeSupported(type: string) {
    return FakeRecorder.supported.has(type)
  }
  state = 'inactive'
  mimeType: string
  ondataavailable: ((event: { data: Blob }) => void) | null = null
  onerror: ((event: unknown) => void) | null = null
  onstop: ((event: unknown) => void) | null = null
  constructor(
    readonly stream: unknown,
    options?: { mimeType?: string },
  ) {
    this.mimeType = options?.mimeType ?? ''
    FakeRecorder.instances.push(this)
  }
  start() {
    this.state = 'recording'
  }
  stop() {
    this.state = 'inactive'
  }
  /** What the browser does some time after stop(): the last data, then the stop report. */
  report(...chunks: Blob[]) {
    for (const data of chunks) this.ondataavailable?.({ data })
    this.onstop?.({})
  }
}

const lastRecorder = () => FakeRecorder.instances.at(-1)!

interface Microphone {
  getUserMedia: ReturnType<typeof vi.fn>
  trackStops: ReturnType<typeof vi.fn>
}

function installMicrophone(failure?: unknown): Microphone {
  const trackStops = vi.fn()
  const getUserMedia = vi.fn(async () => {
    if (failure) throw failure
    return { getTracks: () => [{ stop: trackStops }] }
  })
  vi.stubGlobal('navigator', { ...navigator, language: 'en-GB', mediaDevices: { getUserMedia } })
  return { getUserMedia, trackStops }
}

/** An analyser that hears a steady tone of the given swing around the midpoint. */
function installAnalyser(swing: number) {
  const analyser = {
    fftSize: 2048,
    smoothingTimeConstant: 0.8,
    getByteTimeDomainData(samples: Uint8Array) {
      samples.forEach((_, i) => (samples[i] = 128 + (i % 2 ? swing : -swing)))
    },
  }
  const contexts: Array<{ closed: boolean }> = []
  class FakeContext {
    state = 'running'
    closed = false
    constructor() {
      contexts.push(this)
    }
    createMediaStreamSource() {
      return { connect: () => {}, disconnect: () => {} }
    }
    createAnalyser() {
      return analyser
    }
    resume() {
      return Promise.resolve()
    }
    close() {
      this.closed = true
      return Promise.resolve()
    }
  }
  vi.stubGlobal('AudioContext', FakeContext)
  return { analyser, contexts }
}

function setup(overrides: Partial<AudioRecorderDeps> = {}) {
  const announce = vi.fn()
  const deps = {
    showStatus: speakingStatusLine(announce),
    announce,
    confirm: vi.fn(async () => true),
    ...overrides,
  }
  return { deps, recorder: createAudioRecorder(deps) }
}

beforeEach(() => {
  vi.useFakeTimers({
    now: new Date(2025, 2, 2, 9, 4, 0),
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'requestAnimationFrame', 'cancelAnimationFrame', 'Date'],
  })
  FakeRecorder.supported = new Set(['audio/mp4', 'audio/webm'])
  FakeRecorder.instances = []
  vi.stubGlobal('MediaRecorder', FakeRecorder)
  vi.spyOn(URL, 'createObjectURL').mockImplementation(() => `blob:rec-${FakeRecorder.instances.length}`)
  vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('texts and names', () => {
  it.each([
    [new Date(2025, 2, 2, 9, 5, 3), 'audio/mp4', 'audio-message-20250302-090503.m4a'],
    [new Date(2024, 11, 31, 23, 59, 59), 'audio/webm;codecs=opus', 'audio-message-20241231-235959.webm'],
    [new Date(2025, 0, 1, 0, 0, 0), 'audio/ogg;codecs=opus', 'audio-message-20250101-000000.ogg'],
    [new Date(2025, 0, 1, 0, 0, 0), 'video/mp4', 'audio-message-20250101-000000.mp4'],
    [new Date(2025, 0, 1, 0, 0, 0), 'audio/x-unknown', 'audio-message-20250101-000000.webm'],
    [new Date(2025, 0, 1, 0, 0, 0), '', 'audio-message-20250101-000000.webm'],
  ])('%s as %s is %s', (stoppedAt, type, name) => {
    expect(recordingFileName(stoppedAt, type)).toBe(name)
  })

  it('writes times as m:ss and the slider value as "<pos> of <dur>"', () => {
    expect([7, 750, 59.9, -3, Number.NaN, Infinity].map(formatClock)).toEqual(['0:07', '12:30', '0:59', '0:00', '0:00', '0:00'])
    expect(playbackValueText(7.4, 750)).toBe('0:07 of 12:30')
    expect([playbackProgress(3, 0), playbackProgress(3, 12), playbackProgress(20, 12)]).toEqual([0, 25, 100])
  })

  it('draws a meter bar from the loudness, between 10 and 100', () => {
    const frame = (swing: number) => Array.from({ length: 128 }, (_, i) => 128 + (i % 2 ? swing : -swing))
    expect(meterBarHeight(frame(0))).toBe(12)
    expect(meterBarHeight(frame(13))).toBe(Math.round(12 + (13 / 128) * 260))
    expect(meterBarHeight(frame(127))).toBe(100)
  })
})

describe('availability and format', () => {
  it('needs a media recorder and microphone capture', () => {
    vi.stubGlobal('navigator', { ...navigator, mediaDevices: undefined })
    expect(isRecordingAvailable()).toBe(false)
    installMicrophone()
    expect(isRecordingAvailable()).toBe(true)
    vi.stubGlobal('MediaRecorder', undefined)
    expect(isRecordingAvailable()).toBe(false)
  })

  it('takes the first supported format in the preferred order', () => {
    expect(chooseRecordingFormat(FakeRecorder)).toBe('audio/mp4')
    FakeRecorder.supported = new Set(['audio/ogg;codecs=opus', 'audio/webm;codecs=opus'])
    expect(chooseRecordingFormat(FakeRecorder)).toBe('audio/webm;codecs=opus')
    FakeRecorder.supported = new Set()
    expect(chooseRecordingFormat(FakeRecorder)).toBeUndefined()
    expect(chooseRecordingFormat(class {} as never)).toBeUndefined()
  })

  it('says so when recording is not available', async () => {
    vi.stubGlobal('MediaRecorder', undefined)
    const { deps, recorder } = setup()
    await recorder.startRecording()
    expect(recorder.state.message).toBe(RECORDER_TEXT.unavailable)
    expect(deps.showStatus).toHaveBeenCalledWith(RECORDER_TEXT.unavailable, 'warning', { announce: 'assertive' })
    expect(saidTimes(deps.announce, RECORDER_TEXT.unavailable)).toEqual(['assertive'])
  })
})

describe('recording', () => {
  it('records, meters and leaves a waiting m4a named after the local stop time', async () => {
    const mic = installMicrophone()
    const { contexts, analyser } = installAnalyser(13)
    const { deps, recorder } = setup()
    await recorder.startRecording()

    expect(mic.getUserMedia).toHaveBeenCalledWith({ audio: true })
    expect(lastRecorder().mimeType).toBe('audio/mp4')
    expect([analyser.fftSize, analyser.smoothingTimeConstant]).toEqual([256, 0.82])
    expect(recorder.state.recording).toBe(true)
    expect(deps.showStatus).toHaveBeenLastCalledWith(RECORDER_TEXT.recordingStatus, 'info')
    expect(deps.announce).toHaveBeenLastCalledWith(RECORDER_TEXT.recordingStarted)

    vi.advanceTimersByTime(100)
    expect(recorder.state.bars).toHaveLength(28)
    expect(recorder.state.bars.at(-1)).toBe(meterBarHeight([128 - 13, 128 + 13]))
    expect(recorder.state.bars[0]).toBe(10)
    vi.advanceTimersByTime(900)
    expect(recorder.state.elapsedMs).toBe(1000)

    vi.setSystemTime(new Date(2025, 2, 2, 9, 5, 3))
    recorder.toggleRecording()
    expect(deps.showStatus).toHaveBeenLastCalledWith(RECORDER_TEXT.processing, 'info')
    // A second press while the report is on its way changes nothing.
    recorder.toggleRecording()
    expect(recorder.state.recording).toBe(true)
    expect(recorder.state.pending).toBeNull()
    lastRecorder().report(new Blob(['ab'], { type: 'audio/mp4' }), new Blob([]), new Blob(['cd']))

    const pending = recorder.state.pending!
    expect(pending).toMatchObject({ name: 'audio-message-20250302-090503.m4a', mimeType: 'audio/mp4', source: 'recording', size: 4 })
    expect((pending.file as File).lastModified).toBe(new Date(2025, 2, 2, 9, 5, 3).getTime())
    expect(pending.previewUrl).toMatch(/^blob:/)
    expect(recorder.state).toMatchObject({ recording: false, elapsedMs: 63_000, bars: Array(28).fill(10) })
    expect(mic.trackStops).toHaveBeenCalled()
    expect(contexts[0]!.closed).toBe(true)
    expect(deps.showStatus).toHaveBeenLastCalledWith(RECORDER_TEXT.recordedStatus, 'success')
    expect(deps.announce).toHaveBeenLastCalledWith(RECORDER_TEXT.recordedAnnouncement)
  })

  it.each([
    ['a refused permission', new DOMException('Permission denied', 'NotAllowedError'), RECORDER_TEXT.denied],
    ['a refusal named only by its text', new Error('The user denied microphone use'), RECORDER_TEXT.denied],
    ['no microphone', new DOMException('Requested device not found', 'NotFoundError'), RECORDER_TEXT.couldNotStart],
  ])('%s gives its message and no recording', async (_case, failure, text) => {
    installMicrophone(failure)
    const { deps, recorder } = setup()
    await recorder.startRecording()
    expect(recorder.state).toMatchObject({ recording: false, pending: null, message: text })
    expect(FakeRecorder.instances).toHaveLength(0)
    expect(deps.showStatus).toHaveBeenCalledWith(text, 'error', { announce: 'assertive' })
    expect(saidTimes(deps.announce, text)).toEqual(['assertive'])
  })

  it('reports nothing captured when stopped before any data', async () => {
    installMicrophone()
    const { deps, recorder } = setup()
    await recorder.startRecording()
    recorder.stopRecording()
    lastRecorder().report(new Blob([]))
    expect(recorder.state).toMatchObject({ pending: null, recording: false, message: RECORDER_TEXT.nothingCaptured })
    expect(deps.showStatus).toHaveBeenLastCalledWith(RECORDER_TEXT.nothingCaptured, 'warning', {})
    expect(saidTimes(deps.announce, RECORDER_TEXT.nothingCaptured)).toEqual(['polite'])
  })

  it('ends on a recorder error and ignores its late stop report', async () => {
    const mic = installMicrophone()
    const { deps, recorder } = setup()
    await recorder.startRecording()
    lastRecorder().onerror?.({})
    lastRecorder().report(new Blob(['late']))
    expect(recorder.state).toMatchObject({ recording: false, pending: null, message: RECORDER_TEXT.unexpectedStop })
    expect(deps.showStatus).toHaveBeenLastCalledWith(RECORDER_TEXT.unexpectedStop, 'error', {})
    expect(saidTimes(deps.announce, RECORDER_TEXT.unexpectedStop)).toEqual(['assertive'])
    expect(mic.trackStops).toHaveBeenCalled()
  })

  it('asks before replacing a waiting recording and keeps it on "Keep current preview"', async () => {
    installMicrophone()
    const confirm = vi.fn(async () => false)
    const { recorder } = setup({ confirm })
    await recorder.startRecording()
    recorder.stopRecording()
    lastRecorder().report(new Blob(['first']))
    const first = recorder.state.pending!
    const firstUrl = first.previewUrl

    await recorder.startRecording()
    expect(confirm).toHaveBeenCalledWith(REPLACE_RECORDING_DIALOG)
    expect(recorder.state.pending).toBe(first)
    expect(FakeRecorder.instances).toHaveLength(1)

    confirm.mockResolvedValueOnce(true)
    await recorder.startRecording()
    expect(recorder.state.pending).toBeNull()
    expect(URL.revokeObjectURL).toHaveBeenCalledWith(firstUrl)
    expect(recorder.state.recording).toBe(true)
  })

  it('discards a recording that runs while the composer closes', async () => {
    const mic = installMicrophone()
    const { deps, recorder } = setup()
    await recorder.startRecording()
    recorder.dispose()
    expect(mic.trackStops).toHaveBeenCalled()
    expect(recorder.state.recording).toBe(false)
    lastRecorder().report(new Blob(['speech']))
    expect(recorder.state.pending).toBeNull()
    expect(deps.showStatus).toHaveBeenLastCalledWith(RECORDER_TEXT.discarded, 'info')
  })
})

describe('the waiting recording', () => {
  async function recorded() {
    installMicrophone()
    const made = setup()
    await made.recorder.startRecording()
    made.recorder.stopRecording()
    lastRecorder().report(new Blob(['voice'], { type: 'audio/mp4' }))
    return made
  }

  function fakePlayer(refuse = false) {
    const element = document.createElement('audio')
    let duration = Infinity
    let currentTime = 0
    Object.defineProperty(element, 'duration', { get: () => duration })
    Object.defineProperty(element, 'currentTime', { get: () => currentTime, set: (v: number) => (currentTime = v) })
    element.play = vi.fn(async () => {
      if (refuse) throw new DOMException('blocked', 'NotAllowedError')
      element.dispatchEvent(new Event('play'))
    })
    element.pause = vi.fn(() => element.dispatchEvent(new Event('pause')))
    return {
      element,
      setDuration: (value: number) => {
        duration = value
        element.dispatchEvent(new Event('durationchange'))
      },
      setTime: (value: number) => (currentTime = value),
    }
  }

  it('plays, follows, scrubs within its length and pauses with announcements', async () => {
    const { deps, recorder } = await recorded()
    const player = fakePlayer()
    recorder.bindPlayer(player.element)
    player.element.dispatchEvent(new Event('loadedmetadata'))
    expect(recorder.state.duration).toBe(0)
    player.setDuration(42)
    expect(recorder.state.duration).toBe(42)

    await recorder.togglePlayback()
    expect(recorder.state.playing).toBe(true)
    expect(deps.announce).toHaveBeenLastCalledWith(RECORDER_TEXT.playing)
    player.setTime(5)
    vi.advanceTimersByTime(20)
    expect(recorder.state.position).toBe(5)

    recorder.beginScrub()
    player.setTime(6)
    vi.advanceTimersByTime(20)
    expect(recorder.state.position).toBe(5)
    recorder.seek(99)
    expect(recorder.state.position).toBe(42)
    recorder.seek(-4)
    expect(recorder.state.position).toBe(0)
    recorder.seek(30)
    window.dispatchEvent(new Event('pointerup'))
    expect(recorder.state.scrubbing).toBe(false)
    recorder.commitSeek()
    expect(deps.announce).toHaveBeenLastCalledWith('Recording position 0:30.')

    await recorder.togglePlayback()
    expect(recorder.state.playing).toBe(false)
    expect(deps.announce).toHaveBeenLastCalledWith(RECORDER_TEXT.paused)
  })

  it('tells when the preview cannot play', async () => {
    const { deps, recorder } = await recorded()
    recorder.bindPlayer(fakePlayer(true).element)
    await recorder.togglePlayback()
    expect(recorder.state.playing).toBe(false)
    expect(deps.showStatus).toHaveBeenLastCalledWith(RECORDER_TEXT.playRefused, 'warning')
  })

  it('is handed over on "Add Audio to Email" and released on "Discard Recording"', async () => {
    const { deps, recorder } = await recorded()
    const name = recorder.state.pending!.name
    const attached = recorder.attachPending()
    expect(attached).toMatchObject({ name, source: 'recording' })
    expect(attached!.previewUrl).not.toBeNull()
    expect(recorder.state.pending).toBeNull()
    expect(deps.showStatus).toHaveBeenLastCalledWith(`${name} attached`, 'success')
    expect(deps.announce).toHaveBeenLastCalledWith(`${name} attached to the email.`)
    expect(recorder.attachPending()).toBeNull()

    await recorder.startRecording()
    recorder.stopRecording()
    lastRecorder().report(new Blob(['again']))
    const second = recorder.state.pending!
    const url = second.previewUrl
    recorder.discardPending()
    expect(recorder.state.pending).toBeNull()
    expect(URL.revokeObjectURL).toHaveBeenCalledWith(url)
    expect(deps.showStatus).toHaveBeenLastCalledWith(`Discarded ${second.name}`, 'info')
  })
})
