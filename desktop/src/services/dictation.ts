// Dictation into the composer's subject or message through the page's
// speech recognition. Runtimes without it get a pointer to the system's own
// dictation instead. One controller per open composer; `dispose` on close.
import { shallowReactive } from 'vue'
import { announceToScreenReader } from '../a11y/useAccessibility'
import type { Announce, ShowStatus } from './audioRecorder'

export type DictationTarget = 'subject' | 'body'

/** Time for the recogniser to end one target before the other starts. */
export const DICTATION_SWITCH_DELAY_MS = 120

export const DICTATION_TEXT = {
  noteAvailable:
    'Uses built-in speech recognition when this desktop runtime exposes it. If not, you can still use your system dictation.',
  noteUnavailable:
    'This runtime does not expose in-app speech recognition, so use your operating system dictation for free speech to text.',
  unavailable: 'In-app speech recognition is unavailable here. Use your system dictation.',
  stopped: 'Dictation stopped.',
  startFailed: 'Dictation was stopped.',
  ended: 'Dictation ended. Start it again when you want to keep speaking.',
} as const

const ERROR_TEXT: Readonly<Record<string, string>> = Object.freeze({
  aborted: 'Dictation was stopped.',
  'audio-capture': 'Ostrafen could not hear your microphone. Check the microphone and try again.',
  'language-not-supported': 'Speech recognition is not available for your current language in this runtime.',
  network: 'Speech recognition needs a connection in this runtime. Check your network and try again.',
  'not-allowed': 'Microphone access was denied. Allow microphone access and try dictation again.',
  'service-not-allowed': 'Microphone access was denied. Allow microphone access and try dictation again.',
  'no-speech': 'No speech was detected. Try again when you are ready to speak.',
})
const OTHER_ERROR_TEXT = 'Speech recognition is not available right now. You can still use your system dictation.'

export function dictationErrorText(code: unknown): string {
  return (typeof code === 'string' && Object.hasOwn(ERROR_TEXT, code) && ERROR_TEXT[code]) || OTHER_ERROR_TEXT
}

const spokenTarget = (target: DictationTarget) => (target === 'subject' ? 'subject' : 'message')

export function dictationNote(available: boolean): string {
  return available ? DICTATION_TEXT.noteAvailable : DICTATION_TEXT.noteUnavailable
}

export function dictationButtonText(target: DictationTarget, listening: boolean): string {
  const name = target === 'subject' ? 'Subject' : 'Message'
  return listening ? `Stop ${name} Dictation` : `Dictate ${name}`
}

interface RecognitionAlternative {
  transcript: string
}

interface RecognitionResult {
  readonly isFinal: boolean
  readonly length: number
  [index: number]: RecognitionAlternative
}

export interface RecognitionResultEvent {
  resultIndex: number
  results: ArrayLike<RecognitionResult>
}

export interface Recognition {
  continuous: boolean
  interimResults: boolean
  lang: string
  maxAlternatives: number
  onresult: ((event: RecognitionResultEvent) => void) | null
  onerror: ((event: { error?: string }) => void) | null
  onend: (() => void) | null
  start(): void
  stop(): void
  abort(): void
}

type RecognitionConstructor = new () => Recognition

/** Speech recognition under its standard or prefixed name, else null. */
export function recognitionConstructor(): RecognitionConstructor | null {
  const scope = globalThis as unknown as {
    SpeechRecognition?: RecognitionConstructor
    webkitSpeechRecognition?: RecognitionConstructor
  }
  const found = scope.SpeechRecognition ?? scope.webkitSpeechRecognition
  return typeof found === 'function' ? found : null
}

/** The final results from the event's index on, white space collapsed, joined by blanks. */
export function finalTranscript(event: RecognitionResultEvent): string {
  const parts: string[] = []
  const results = event.results
  for (let i = Math.max(0, event.resultIndex ?? 0); i < results.length; i += 1) {
    const result = results[i]
    if (!result?.isFinal) continue
    const text = String(result[0]?.transcript ?? '')
      .replace(/\s+/g, ' ')
      .trim()
    if (text) parts.push(text)
  }
  return parts.join(' ')
}

/** Text put in place of a field's selection, with a blank in front when it would touch a word. */
export function insertAtSelection(value: string, start: number, end: number, text: string): { value: string; caret: number } {
  const from = Math.max(0, Math.min(start, value.length))
  const to = Math.max(from, Math.min(end, value.length))
  const before = value.slice(0, from)
  const spaced = from > 0 && !/\s/.test(before.slice(-1)) ? ` ${text}` : text
  return { value: before + spaced + value.slice(to), caret: from + spaced.length }
}

/**
 * Puts dictated text into the formatting editor at the saved selection (else
 * where the editor's caret is). Returns the selection to keep afterwards.
 */
export function insertIntoEditor(editor: HTMLElement, text: string, saved: Range | null): Range | null {
  const selection = window.getSelection()
  if (saved && selection) {
    selection.removeAllRanges()
    selection.addRange(saved)
  }
  editor.focus()
  let inserted = false
  try {
    inserted = typeof document.execCommand === 'function' && document.execCommand('insertText', false, text)
  } catch {
    inserted = false
  }
  if (!inserted) {
    let range: Range
    if (selection && selection.rangeCount > 0 && editor.contains(selection.getRangeAt(0).commonAncestorContainer)) {
      range = selection.getRangeAt(0)
    } else {
      range = document.createRange()
      range.selectNodeContents(editor)
      range.collapse(false)
    }
    range.deleteContents()
    const node = document.createTextNode(text)
    range.insertNode(node)
    range.setStartAfter(node)
    range.collapse(true)
    selection?.removeAllRanges()
    selection?.addRange(range)
  }
  if (!selection || selection.rangeCount === 0) return null
  const current = selection.getRangeAt(0)
  return editor.contains(current.commonAncestorContainer) ? current.cloneRange() : null
}

export interface DictationDeps {
  /** The store's status line. */
  showStatus: ShowStatus
  announce?: Announce
  /** Focuses the subject field or the message body, ready for text. */
  focusTarget: (target: DictationTarget) => void
  /** Inserts recognised text into the target. */
  insert: (target: DictationTarget, text: string) => void
  language?: () => string
}

export interface DictationState {
  available: boolean
  target: DictationTarget | null
  message: string
}

export function createDictation(deps: DictationDeps) {
  const announce: Announce = deps.announce ?? announceToScreenReader
  const state = shallowReactive<DictationState>({ available: false, target: null, message: '' })
  let recogniser: Recognition | null = null
  let stoppedByUser = false
  let switchTimer: ReturnType<typeof setTimeout> | null = null
  let pendingTarget: DictationTarget | null = null
  let disposed = false

  function checkAvailability(): boolean {
    state.available = recognitionConstructor() !== null
    return state.available
  }

  function language(): string {
    const given = deps.language?.() ?? (typeof navigator !== 'undefined' ? navigator.language : '')
    return given || 'en-US'
  }

  function onResult(event: RecognitionResultEvent): void {
    const target = state.target
    if (!target) return
    const text = finalTranscript(event)
    if (!text) return
    deps.insert(target, text)
    state.message = `Inserted speech into the ${spokenTarget(target)}.`
  }

  function onError(event: { error?: string }): void {
    const code = event?.error
    const aborted = code === 'aborted'
    state.message = dictationErrorText(code)
    state.target = null
    // The status line says it, once.
    deps.showStatus(state.message, aborted ? 'info' : 'warning', { announce: aborted ? 'polite' : 'assertive' })
  }

  function onEnd(): void {
    if (!stoppedByUser && state.target) announce(DICTATION_TEXT.ended)
    stoppedByUser = false
    state.target = null
  }

  function recogniserFor(Constructor: RecognitionConstructor): Recognition {
    if (!recogniser) {
      recogniser = new Constructor()
      recogniser.onresult = onResult
      recogniser.onerror = onError
      recogniser.onend = onEnd
    }
    return recogniser
  }

  function start(target: DictationTarget): void {
    if (disposed) return
    const Constructor = recognitionConstructor()
    if (!Constructor) {
      state.available = false
      state.message = DICTATION_TEXT.unavailable
      announce(state.message, 'assertive')
      return
    }
    deps.focusTarget(target)
    try {
      const recognition = recogniserFor(Constructor)
      recognition.continuous = true
      recognition.interimResults = false
      recognition.lang = language()
      recognition.maxAlternatives = 1
      recognition.start()
    } catch (error) {
      state.message = DICTATION_TEXT.startFailed
      deps.showStatus(state.message, 'warning', { announce: 'assertive' })
      console.warn('Could not start speech recognition:', error)
      return
    }
    state.target = target
    state.message = `Listening for ${spokenTarget(target)} dictation.`
    deps.showStatus(state.message, 'info')
  }

  function stop(): void {
    stoppedByUser = true
    state.target = null
    state.message = DICTATION_TEXT.stopped
    try {
      recogniser?.stop()
    } catch {
      // Not running any more.
    }
  }

  /** "Dictate Subject" / "Dictate Message". */
  function toggle(target: DictationTarget): void {
    if (switchTimer !== null) {
      // A second press while a switch waits: the same target cancels it, the other one takes its place.
      clearTimeout(switchTimer)
      switchTimer = null
      if (pendingTarget === target) {
        pendingTarget = null
        return
      }
      startAfterSwitch(target)
      return
    }
    if (state.target === target) {
      stop()
    } else if (state.target) {
      stop()
      startAfterSwitch(target)
    } else {
      start(target)
    }
  }

  function startAfterSwitch(target: DictationTarget): void {
    pendingTarget = target
    switchTimer = setTimeout(() => {
      switchTimer = null
      pendingTarget = null
      start(target)
    }, DICTATION_SWITCH_DELAY_MS)
  }

  /** The composer is closing: stop listening and drop whatever the recogniser still reports. */
  function dispose(): void {
    disposed = true
    if (switchTimer !== null) clearTimeout(switchTimer)
    switchTimer = null
    pendingTarget = null
    stoppedByUser = true
    state.target = null
    const recognition = recogniser
    recogniser = null
    if (!recognition) return
    recognition.onresult = null
    recognition.onerror = null
    recognition.onend = null
    try {
      recognition.abort()
    } catch {
      // Not running.
    }
  }

  return { state, checkAvailability, start, stop, toggle, dispose }
}

export type Dictation = ReturnType<typeof createDictation>
