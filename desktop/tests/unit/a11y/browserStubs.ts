// Stand-ins for the web-view facilities happy-dom lacks or cannot steer:
// media queries that fire change events and an audio context that records.
import { vi } from 'vitest'

export interface MediaControl {
  set(query: string, matches: boolean): void
  listenerCount(query: string): number
}

export function installMatchMedia(initial: Record<string, boolean> = {}): MediaControl {
  const state = new Map<string, boolean>(Object.entries(initial))
  const listeners = new Map<string, Set<(event: { matches: boolean; media: string }) => void>>()
  const listFor = (query: string) => {
    if (!listeners.has(query)) listeners.set(query, new Set())
    return listeners.get(query)!
  }
  window.matchMedia = ((query: string) => ({
    media: query,
    get matches() {
      return state.get(query) ?? false
    },
    onchange: null,
    addEventListener: (_type: string, fn: (event: { matches: boolean; media: string }) => void) => listFor(query).add(fn),
    removeEventListener: (_type: string, fn: (event: { matches: boolean; media: string }) => void) =>
      listFor(query).delete(fn),
    addListener: (fn: (event: { matches: boolean; media: string }) => void) => listFor(query).add(fn),
    removeListener: (fn: (event: { matches: boolean; media: string }) => void) => listFor(query).delete(fn),
    dispatchEvent: () => true,
  })) as unknown as typeof window.matchMedia
  return {
    set(query, matches) {
      state.set(query, matches)
      for (const fn of [...listFor(query)]) fn({ matches, media: query })
    },
    listenerCount: (query) => listFor(query).size,
  }
}

export interface ParamCall {
  method: string
  value: number
  time: number
}

export interface RecordedOscillator {
  frequency: ParamCall[]
  gain: ParamCall[]
  start: number | null
  stop: number | null
}

export interface AudioRecorder {
  contexts: number
  oscillators: RecordedOscillator[]
}

function recordingParam(calls: ParamCall[]) {
  const record = (method: string) => (value: number, time: number) => {
    calls.push({ method, value, time })
  }
  return {
    value: 0,
    setValueAtTime: record('set'),
    linearRampToValueAtTime: record('linear'),
    exponentialRampToValueAtTime: record('exponential'),
  }
}

/** Installs a recording AudioContext; `fail` makes construction throw. */
export function installAudioContext(options: { fail?: boolean; currentTime?: number } = {}): AudioRecorder {
  const recorder: AudioRecorder = { contexts: 0, oscillators: [] }
  class FakeAudioContext {
    currentTime = options.currentTime ?? 0
    destination = {}
    constructor() {
      if (options.fail) throw new Error('audio refused')
      recorder.contexts += 1
    }
    createOscillator() {
      const entry: RecordedOscillator = { frequency: [], gain: [], start: null, stop: null }
      recorder.oscillators.push(entry)
      return {
        type: 'sine',
        frequency: recordingParam(entry.frequency),
        connect: (gain: { __entry?: RecordedOscillator }) => {
          // The gain node that follows an oscillator records into its entry.
          gain.__entry = entry
          return gain
        },
        start: (time: number) => {
          entry.start = time
        },
        stop: (time: number) => {
          entry.stop = time
        },
        onended: null,
      }
    }
    createGain() {
      // The oscillator connected to this gain names the entry its calls go to.
      const node: { __entry?: RecordedOscillator; gain: unknown; connect: () => void } = { connect: () => {}, gain: null }
      const forward = (method: string) => (value: number, time: number) => {
        node.__entry?.gain.push({ method, value, time })
      }
      node.gain = {
        value: 0,
        setValueAtTime: forward('set'),
        linearRampToValueAtTime: forward('linear'),
        exponentialRampToValueAtTime: forward('exponential'),
      }
      return node
    }
    close() {
      return Promise.resolve()
    }
  }
  vi.stubGlobal('AudioContext', FakeAudioContext)
  ;(window as unknown as Record<string, unknown>).AudioContext = FakeAudioContext
  return recorder
}
