// Dictation into the composer through a stand-in speech recogniser, and the
// text insertion rules for fields and the formatting editor.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { saidTimes, speakingStatusLine } from '../../support/speakingStatusLine'
import {
  DICTATION_SWITCH_DELAY_MS,
  DICTATION_TEXT,
  createDictation,
  dictationButtonText,
  dictationNote,
  insertAtSelection,
  insertIntoEditor,
  recognitionConstructor,
  type RecognitionResultEvent,
} from '@/services/dictation'

class FakeRecognition {
  static instances: FakeRecognition[] = []
  static refuse = false
  continuous = false
  interimResults = true
  lang = ''
  maxAlternatives = 5
  onresult: ((event: RecognitionResultEvent) => void) | null = null
  onerror: ((event: { error?: string }) => void) | null = null
  onend: (() => void) | null = null
  start = vi.fn(() => {
    if (FakeRecognition.refuse) throw new DOMException('already started', 'InvalidStateError')
  })
  stop = vi.fn()
  abort = vi.fn()
  constructor() {
    FakeRecognition.instances.push(this)
  }
}

const recogniser = () => FakeRecognition.instances.at(-1)!

function results(resultIndex: number, list: Array<[transcript: string, isFinal: boolean]>): RecognitionResultEvent {
  return {
    resultIndex,
    results: list.map(([transcript, isFinal]) => Object.assign([{ transcript }], { isFinal })),
  }
}

function setup() {
  const announce = vi.fn()
  const deps = { showStatus: speakingStatusLine(announce), announce, focusTarget: vi.fn(), insert: vi.fn() }
  return { deps, dictation: createDictation(deps) }
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] })
  FakeRecognition.instances = []
  FakeRecognition.refuse = false
  vi.stubGlobal('navigator', { ...navigator, language: 'de-CH' })
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('availability', () => {
  it('finds recognition under its standard or prefixed name', () => {
    vi.stubGlobal('SpeechRecognition', undefined)
    vi.stubGlobal('webkitSpeechRecognition', undefined)
    expect(recognitionConstructor()).toBeNull()
    vi.stubGlobal('webkitSpeechRecognition', FakeRecognition)
    expect(recognitionConstructor()).toBe(FakeRecognition)
    vi.stubGlobal('SpeechRecognition', class {})
    expect(recognitionConstructor()).not.toBe(FakeRecognition)
    expect(dictationNote(false)).toBe(
      'This runtime does not expose in-app speech recognition, so use your operating system dictation for free speech to text.',
    )
    expect([dictationButtonText('subject', false), dictationButtonText('body', true)]).toEqual(['Dictate Subject', 'Stop Message Dictation'])
  })

  it('points to system dictation on a press where there is none', () => {
    vi.stubGlobal('SpeechRecognition', undefined)
    vi.stubGlobal('webkitSpeechRecognition', undefined)
    const { deps, dictation } = setup()
    dictation.state.available = true
    dictation.toggle('subject')
    expect(dictation.state).toMatchObject({ available: false, target: null, message: DICTATION_TEXT.unavailable })
    expect(deps.announce).toHaveBeenCalledWith('In-app speech recognition is unavailable here. Use your system dictation.', 'assertive')
    expect(deps.focusTarget).not.toHaveBeenCalled()
  })
})

describe('listening', () => {
  beforeEach(() => vi.stubGlobal('webkitSpeechRecognition', FakeRecognition))

  it('configures the recogniser, listens and inserts the final results', () => {
    const { deps, dictation } = setup()
    expect(dictation.checkAvailability()).toBe(true)
    dictation.toggle('subject')
    expect(deps.focusTarget).toHaveBeenCalledWith('subject')
    expect(recogniser()).toMatchObject({ continuous: true, interimResults: false, lang: 'de-CH', maxAlternatives: 1 })
    expect(dictation.state).toMatchObject({ target: 'subject', message: 'Listening for subject dictation.' })
    expect(deps.showStatus).toHaveBeenLastCalledWith('Listening for subject dictation.', 'info')
    expect(saidTimes(deps.announce, 'Listening for subject dictation.')).toEqual(['polite'])

    recogniser().onresult!(
      results(1, [
        ['already inserted', true],
        ['still guessing', false],
        ['  quarterly \n  report ', true],
        ['   ', true],
        ['draft', true],
      ]),
    )
    expect(deps.insert).toHaveBeenCalledTimes(1)
    expect(deps.insert).toHaveBeenCalledWith('subject', 'quarterly report draft')
    expect(dictation.state.message).toBe('Inserted speech into the subject.')
  })

  it('switches targets by stopping the first and starting the second 120 ms later', () => {
    const { deps, dictation } = setup()
    dictation.toggle('subject')
    dictation.toggle('body')
    expect(recogniser().stop).toHaveBeenCalledTimes(1)
    expect(dictation.state).toMatchObject({ target: null, message: DICTATION_TEXT.stopped })
    recogniser().onend!()
    vi.advanceTimersByTime(DICTATION_SWITCH_DELAY_MS - 1)
    expect(recogniser().start).toHaveBeenCalledTimes(1)
    vi.advanceTimersByTime(1)
    expect(FakeRecognition.instances).toHaveLength(1)
    expect(recogniser().start).toHaveBeenCalledTimes(2)
    expect(deps.focusTarget).toHaveBeenLastCalledWith('body')
    expect(dictation.state).toMatchObject({ target: 'body', message: 'Listening for message dictation.' })
    expect(deps.announce).not.toHaveBeenCalledWith(DICTATION_TEXT.ended)

    dictation.toggle('body')
    expect(dictation.state.target).toBeNull()
    expect(recogniser().stop).toHaveBeenCalledTimes(2)
  })

  it('says when dictation ended on its own', () => {
    const { deps, dictation } = setup()
    dictation.toggle('body')
    recogniser().onend!()
    expect(dictation.state.target).toBeNull()
    expect(deps.announce).toHaveBeenLastCalledWith(DICTATION_TEXT.ended)
  })

  it.each([
    ['aborted', 'Dictation was stopped.', 'info', 'polite'],
    ['audio-capture', 'Ostrafen could not hear your microphone. Check the microphone and try again.', 'warning', 'assertive'],
    ['language-not-supported', 'Speech recognition is not available for your current language in this runtime.', 'warning', 'assertive'],
    ['network', 'Speech recognition needs a connection in this runtime. Check your network and try again.', 'warning', 'assertive'],
    ['not-allowed', 'Microphone access was denied. Allow microphone access and try dictation again.', 'warning', 'assertive'],
    ['service-not-allowed', 'Microphone access was denied. Allow microphone access and try dictation again.', 'warning', 'assertive'],
    ['no-speech', 'No speech was detected. Try again when you are ready to speak.', 'warning', 'assertive'],
    ['bad-grammar', 'Speech recognition is not available right now. You can still use your system dictation.', 'warning', 'assertive'],
    ['toString', 'Speech recognition is not available right now. You can still use your system dictation.', 'warning', 'assertive'],
  ])('error %s', (code, text, tone, politeness) => {
    const { deps, dictation } = setup()
    dictation.toggle('subject')
    recogniser().onerror!({ error: code })
    expect(dictation.state).toMatchObject({ target: null, message: text })
    expect(deps.showStatus).toHaveBeenLastCalledWith(text, tone, { announce: politeness })
    expect(saidTimes(deps.announce, text)).toEqual([politeness])
  })

  it('reports a recogniser that refuses to start', () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    FakeRecognition.refuse = true
    const { deps, dictation } = setup()
    dictation.toggle('body')
    expect(dictation.state).toMatchObject({ target: null, message: 'Dictation was stopped.' })
    expect(deps.showStatus).toHaveBeenLastCalledWith('Dictation was stopped.', 'warning', { announce: 'assertive' })
    expect(saidTimes(deps.announce, 'Dictation was stopped.')).toEqual(['assertive'])
    expect(warn).toHaveBeenCalledWith('Could not start speech recognition:', expect.anything())
  })

  it('aborts on close and drops a pending switch and late reports', () => {
    const { deps, dictation } = setup()
    dictation.toggle('subject')
    dictation.toggle('body')
    const recognition = recogniser()
    dictation.dispose()
    expect(recognition.abort).toHaveBeenCalled()
    expect(recognition.onresult).toBeNull()
    vi.advanceTimersByTime(DICTATION_SWITCH_DELAY_MS)
    expect(recognition.start).toHaveBeenCalledTimes(1)
    expect(deps.insert).not.toHaveBeenCalled()
  })
})

describe('inserting dictated text', () => {
  it.each([
    ['after a word', 'Hello', 5, 5, 'Hello world', 11],
    ['after a blank', 'Hello ', 6, 6, 'Hello world', 11],
    ['after a line break', 'Hello\n', 6, 6, 'Hello\nworld', 11],
    ['into an empty field', '', 0, 0, 'world', 5],
    ['at the start', 'there', 0, 0, 'worldthere', 5],
    ['over a selection', 'Hello there', 6, 11, 'Hello world', 11],
    ['in the middle of a word', 'ab', 1, 1, 'a worldb', 7],
  ])('%s', (_case, value, start, end, expected, caret) => {
    expect(insertAtSelection(value, start, end, 'world')).toEqual({ value: expected, caret })
  })

  it('puts text into the editor at the saved selection, else at its end', () => {
    const editor = document.createElement('div')
    editor.contentEditable = 'true'
    editor.innerHTML = '<b>Hi</b> there'
    const outside = document.createElement('input')
    document.body.append(editor, outside)
    const saved = document.createRange()
    saved.setStart(editor.querySelector('b')!.firstChild!, 2)
    saved.collapse(true)
    outside.focus()

    const next = insertIntoEditor(editor, '!', saved)
    expect(editor.innerHTML).toBe('<b>Hi!</b> there')
    insertIntoEditor(editor, '?', next)
    expect(editor.textContent).toBe('Hi!? there')

    window.getSelection()!.removeAllRanges()
    insertIntoEditor(editor, ' Bye', null)
    expect(editor.textContent).toBe('Hi!? there Bye')
    editor.remove()
    outside.remove()
  })
})
