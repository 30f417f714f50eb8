import { afterEach, beforeEach, describe, expect, it, vi, type MockInstance } from 'vitest'
import { WAIT } from '../../support/deferred'
import { SHORTCUT_CONFLICT_MESSAGE } from '@/services/shortcuts'
import { installAudioContext, type AudioRecorder } from '../a11y/browserStubs'
import { installFakeShell, uninstallFakeShell, type FakeShell } from '../../support/shell'
import { loadFeedbackKit, type FeedbackKit } from './feedbackKit'

type ScreenshotModule = typeof import('@/services/windowScreenshot')

const DOWNLOADS = '/home/ada/Downloads'
const SAVED = { directory: DOWNLOADS, fileName: 'Ostrafen-screenshot-1700000000000.png', path: `${DOWNLOADS}/Ostrafen-screenshot-1700000000000.png` }
const PNG = [137, 80, 78, 71]

let shell: FakeShell
let kit: FeedbackKit
let mod: ScreenshotModule
let shots: ReturnType<ScreenshotModule['useWindowScreenshot']>
let audio: AudioRecorder
let clipboardWrite: MockInstance<Clipboard['write']>
let speech: { cancel: ReturnType<typeof vi.fn>; speak: ReturnType<typeof vi.fn>; order: string[] }

class Utterance {
  rate = 1
  constructor(public text: string) {}
}

beforeEach(async () => {
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  audio = installAudioContext()
  clipboardWrite = vi.spyOn(navigator.clipboard, 'write').mockResolvedValue(undefined)
  const order: string[] = []
  speech = {
    order,
    cancel: vi.fn(() => order.push('cancel')),
    speak: vi.fn((utterance: Utterance) => order.push(`speak ${utterance.rate}`)),
  }
  vi.stubGlobal('speechSynthesis', speech)
  vi.stubGlobal('SpeechSynthesisUtterance', Utterance)
  shell = installFakeShell()
    .reply('plugin:path|resolve_directory', `  ${DOWNLOADS}  `)
    .reply('capture_window_screenshot', SAVED)
    .reply('plugin:fs|read_file', PNG)
  kit = await loadFeedbackKit()
  Object.assign(kit.settings.value, {
    windowScreenshotShortcutEnabled: true,
    windowScreenshotCopyToClipboard: false,
    windowScreenshotFeedbackMode: 'none',
  })
  mod = await import('@/services/windowScreenshot')
  shots = mod.useWindowScreenshot()
})

afterEach(() => {
  uninstallFakeShell()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
})

describe('the switch', () => {
  it('with screenshots off, the shortcut only says so', async () => {
    kit.settings.value.windowScreenshotShortcutEnabled = false
    const text = 'Window screenshots are off. Turn them on in Accessibility settings.'
    expect(await shots.takeWindowScreenshot({ respectToggle: true, announceDisabled: true })).toBeNull()
    expect(kit.lines).toEqual([[text, 'info']])
    expect(kit.announced()).toEqual([[text, 'polite']])
    expect(await shots.takeWindowScreenshot({ respectToggle: true })).toBeNull()
    expect(kit.lines).toHaveLength(1)
    expect(shell.callsOf('capture_window_screenshot')).toHaveLength(0)
  })

  it('without respectToggle captures even when off', async () => {
    kit.settings.value.windowScreenshotShortcutEnabled = false
    expect(await shots.takeWindowScreenshot()).toEqual(SAVED)
  })
})

describe('capturing', () => {
  it('a second request while the first runs returns null, and the guard is released after', async () => {
    let release!: () => void
    shell.reply('capture_window_screenshot', () => new Promise((resolve) => (release = () => resolve(SAVED))))
    const first = shots.takeWindowScreenshot()
    expect(await shots.takeWindowScreenshot()).toBeNull()
    await vi.waitFor(() => expect(shell.callsOf('capture_window_screenshot')).toHaveLength(1), WAIT)
    release()
    expect(await first).toEqual(SAVED)
    shell.reply('capture_window_screenshot', SAVED)
    expect(await shots.takeWindowScreenshot()).toEqual(SAVED)
    expect(shell.callsOf('capture_window_screenshot')).toHaveLength(2)
  })

  it('saves to the Downloads folder, resolved once, or to the chosen folder', async () => {
    await shots.takeWindowScreenshot()
    kit.settings.value.screenshotSaveDirectory = '  /data/shots  '
    await shots.takeWindowScreenshot()
    expect(shell.callsOf('capture_window_screenshot').map((call) => call.args)).toEqual([
      { directoryPath: DOWNLOADS },
      { directoryPath: '/data/shots' },
    ])
    expect(shell.callsOf('plugin:path|resolve_directory')).toHaveLength(1)
    expect([shots.effectiveSaveDirectory.value, shots.hasCustomSaveDirectory.value]).toEqual(['/data/shots', true])
  })

  it.each([
    ['a blank answer', () => '   '],
    ['a refusal', () => {
      throw 'path service unavailable'
    }],
  ])('falls back to "Downloads" on %s, once', async (_name, answer) => {
    shell.reply('plugin:path|resolve_directory', answer)
    await Promise.all([shots.ensureDefaultDirectoryLoaded(), shots.ensureDefaultDirectoryLoaded()])
    await shots.takeWindowScreenshot()
    expect(shell.callsOf('capture_window_screenshot')[0].args).toEqual({ directoryPath: 'Downloads' })
    expect(shots.effectiveSaveDirectory.value).toBe('Downloads')
    expect(shell.callsOf('plugin:path|resolve_directory')).toHaveLength(1)
  })

  it('reports a refused capture with both prefixes and releases the guard', async () => {
    const refusal = 'macOS could not capture the Ostrafen window. Screen Recording permission may be required.'
    shell.reply('capture_window_screenshot', () => {
      throw refusal
    })
    expect(await shots.takeWindowScreenshot()).toBeNull()
    expect(kit.lines).toEqual([[`Could not save screenshot: ${refusal}`, 'error']])
    expect(kit.announced()).toEqual([[`Could not save screenshot. ${refusal}`, 'assertive']])
    shell.reply('capture_window_screenshot', SAVED)
    expect(await shots.takeWindowScreenshot()).toEqual(SAVED)
  })
})

describe('the clipboard copy', () => {
  const name = SAVED.fileName
  it.each([
    ['switched off', () => (kit.settings.value.windowScreenshotCopyToClipboard = false), `Saved screenshot as ${name}.`, 'success'],
    ['copied', () => {}, `Saved screenshot as ${name} and copied it to the clipboard.`, 'success'],
    [
      'without picture writing',
      () => vi.stubGlobal('ClipboardItem', undefined),
      `Saved screenshot as ${name}, but could not copy it to the clipboard: Clipboard image copy is not available here.`,
      'warning',
    ],
    [
      'refused by the page',
      () => clipboardWrite.mockRejectedValue(new DOMException('Document is not focused.')),
      `Saved screenshot as ${name}, but could not copy it to the clipboard: Document is not focused.`,
      'warning',
    ],
    [
      'refused without a reason',
      () => clipboardWrite.mockRejectedValue(undefined),
      `Saved screenshot as ${name}, but could not copy it to the clipboard: Clipboard access failed.`,
      'warning',
    ],
    [
      'unreadable file',
      () => {
        shell.reply('plugin:fs|read_file', () => {
          throw 'forbidden path'
        })
      },
      `Saved screenshot as ${name}, but could not copy it to the clipboard: forbidden path`,
      'warning',
    ],
  ] as Array<[string, () => unknown, string, 'success' | 'warning']>)('%s', async (_name, arrange, text, tone) => {
    kit.settings.value.windowScreenshotCopyToClipboard = true
    arrange()
    expect(await shots.takeWindowScreenshot()).toEqual(SAVED)
    expect(kit.lines).toEqual([[text, tone]])
    expect(kit.announced()).toEqual([[text, 'polite']])
  })

  it('writes the saved file as one PNG item', async () => {
    kit.settings.value.windowScreenshotCopyToClipboard = true
    await shots.takeWindowScreenshot()
    expect(shell.callsOf('plugin:fs|read_file')[0].args).toEqual({ path: SAVED.path })
    const [items] = clipboardWrite.mock.calls[0] as [ClipboardItem[]]
    expect(items).toHaveLength(1)
    expect(items[0].types).toEqual(['image/png'])
    const blob = await items[0].getType('image/png')
    expect(Array.from(new Uint8Array(await blob.arrayBuffer()))).toEqual(PNG)
  })
})

describe('confirmation feedback', () => {
  it.each([
    ['none', false, false],
    ['shutter', true, false],
    ['spoken', false, true],
    ['both', true, true],
  ] as const)('%s: shutter %s, speech %s', async (mode, shutter, spoken) => {
    Object.assign(kit.settings.value, { windowScreenshotFeedbackMode: mode, speechRate: 'fast' })
    await shots.takeWindowScreenshot()
    expect(audio.oscillators.length > 0).toBe(shutter)
    expect(speech.order).toEqual(spoken ? ['cancel', 'speak 1.15'] : [])
    if (spoken) expect(speech.speak.mock.calls[0][0].text).toBe(`Saved screenshot as ${SAVED.fileName}.`)
  })

  it('the shutter falls from 1320 to 760 Hz in a 0.12 s envelope', async () => {
    kit.settings.value.windowScreenshotFeedbackMode = 'shutter'
    await shots.takeWindowScreenshot()
    const [tone] = audio.oscillators
    const calls = (list: typeof tone.gain) => list.map(({ method, value, time }) => [method, value, time])
    expect(calls(tone.frequency)).toEqual([
      ['set', 1320, 0],
      ['exponential', 760, 0.08],
    ])
    expect(calls(tone.gain)).toEqual([
      ['set', 0.0001, 0],
      ['exponential', 0.14, 0.01],
      ['exponential', 0.0001, 0.12],
    ])
    expect([tone.start, tone.stop]).toEqual([0, 0.12])
  })

  it('a speech failure is only a console warning', async () => {
    kit.settings.value.windowScreenshotFeedbackMode = 'spoken'
    speech.speak.mockImplementation(() => {
      throw new Error('synthesis busy')
    })
    expect(await shots.takeWindowScreenshot()).toEqual(SAVED)
    expect(console.warn).toHaveBeenCalledWith('Could not speak screenshot confirmation:', expect.any(Error))
  })
})

describe('choosing the folder', () => {
  it.each([
    ['the Downloads folder with a trailing slash', `${DOWNLOADS}/`, ''],
    ['the Downloads folder in other letter case', '/HOME/ada/downloads\\', ''],
    ['another folder', '  /data/shots/  ', '/data/shots/'],
  ])('%s stores %j', async (_name, choice, stored) => {
    shell.reply('plugin:dialog|open', choice)
    await shots.chooseSaveDirectory()
    expect(shell.callsOf('plugin:dialog|open')[0].args).toEqual({
      options: { title: 'Choose screenshot folder', directory: true, multiple: false, canCreateDirectories: true, defaultPath: DOWNLOADS },
    })
    expect(kit.settings.value.screenshotSaveDirectory).toBe(stored)
    expect(shots.hasCustomSaveDirectory.value).toBe(stored !== '')
    expect(kit.lines).toEqual([['Screenshot folder updated.', 'success']])
  })

  it('opens at the chosen folder and keeps it when cancelled', async () => {
    kit.settings.value.screenshotSaveDirectory = '/data/shots'
    shell.reply('plugin:dialog|open', null)
    await shots.chooseSaveDirectory()
    expect((shell.callsOf('plugin:dialog|open')[0].args.options as { defaultPath: string }).defaultPath).toBe('/data/shots')
    expect(kit.settings.value.screenshotSaveDirectory).toBe('/data/shots')
    expect(kit.lines).toEqual([])
  })

  it('reports a failed dialog', async () => {
    shell.reply('plugin:dialog|open', () => {
      throw 'no display'
    })
    await shots.chooseSaveDirectory()
    expect(kit.lines).toEqual([['Could not choose a screenshot folder: no display', 'error']])
    expect(kit.announced()).toEqual([['Could not choose a screenshot folder. no display', 'assertive']])
  })
})

describe('recording a shortcut', () => {
  type Modifiers = Partial<Record<'ctrlKey' | 'metaKey' | 'altKey' | 'shiftKey', boolean>>
  const NONE = { ctrlKey: false, metaKey: false, altKey: false, shiftKey: false }
  const press = (key: string, held: Modifiers = {}) => Object.assign({ key }, NONE, held)

  it.each([
    ['Tab', press('Tab', { shiftKey: true }), null],
    ['a letter alone', press('p'), 'Use at least one modifier key with the shortcut.'],
    ['a modifier alone', press('Shift', { shiftKey: true }), 'Use at least one modifier key with the shortcut.'],
    ['a reserved shortcut', press('r', { ctrlKey: true }), SHORTCUT_CONFLICT_MESSAGE],
  ])('%s is not stored', (_name, event, result) => {
    expect(shots.applyShortcutFromEvent(event)).toBe(result)
    expect(kit.settings.value.windowScreenshotShortcut).toBe('Alt + Shift + S')
  })

  it('stores a free shortcut, which the key check then matches', () => {
    expect(shots.applyShortcutFromEvent(press('p', { ctrlKey: true, altKey: true }))).toBeNull()
    expect(kit.settings.value.windowScreenshotShortcut).toBe('Ctrl + Alt + P')
    expect(shots.screenshotShortcutDisplay.value).toBe('Ctrl + Alt + P')
    expect(shots.eventMatchesScreenshotShortcut(press('P', { ctrlKey: true, altKey: true }))).toBe(true)
    expect(shots.eventMatchesScreenshotShortcut(press('S', { altKey: true, shiftKey: true }))).toBe(false)
  })

  it('an empty stored shortcut reads as the default', () => {
    kit.settings.value.windowScreenshotShortcut = ''
    expect(shots.screenshotShortcutDisplay.value).toBe('Alt + Shift + S')
  })
})
