// Each status of the recording, the screenshot and the start-up is said
// exactly once, with at most one sound, over the status store's real status line.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import { installAudioContext, type AudioRecorder } from '../a11y/browserStubs'
import { installFakeShell, uninstallFakeShell, type FakeShell } from '../../support/shell'
import { loadFeedbackKit, type FeedbackKit } from './feedbackKit'

const STARTED =
  'Support recording started. Ostrafen is now recording this app and will try to include system audio such as VoiceOver when macOS makes it available.'
const SAVED = { directory: '/home/ada/Downloads', fileName: 'shot.png', path: '/home/ada/Downloads/shot.png' }
const STATUS_EVENT = 'ostrafen:support-recording-status'

let shell: FakeShell
let audio: AudioRecorder
let kit: FeedbackKit

beforeEach(async () => {
  vi.useFakeTimers()
  vi.spyOn(console, 'error').mockImplementation(() => {})
  vi.spyOn(console, 'warn').mockImplementation(() => {})
  audio = installAudioContext()
  shell = installFakeShell()
    .reply('plugin:path|resolve_directory', SAVED.directory)
    .reply('capture_window_screenshot', SAVED)
    .reply('get_support_screen_recording_status', { active: false, path: null, fileName: null })
  kit = await loadFeedbackKit()
})

afterEach(() => {
  uninstallFakeShell()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

const recording = () => import('@/services/supportRecording')
const screenshots = () => import('@/services/windowScreenshot')

async function recorderSays(status: string, detail: string | null = null) {
  const mod = await recording()
  await mod.ensureRecordingStatusListener()
  const rec = mod.useSupportRecording()
  rec.state.value = status === 'started' ? 'starting' : 'recording'
  rec.recorderActive.value = status !== 'started'
  shell.emit(STATUS_EVENT, { status, path: null, fileName: null, detail })
  await nextTick()
}

/** The start-up over the real status line; `hydrate` decides how it goes. */
async function startUp(hydrate: () => Promise<boolean>) {
  const { setAccountSession, clearAccountSession } = await import('@/account/productAccountState')
  const { runStartupSequence } = await import('@/views/root/startupSequence')
  setAccountSession({ token: 't', sessionId: 'p1', expiresAt: null, account: { email: 'owner@example.test' } as never })
  const store = {
    isAuthenticated: false,
    userEmail: '',
    accounts: [{ sessionId: 's1' }],
    ostrafenAccount: null as unknown,
    hydrateOstrafenAccountState: hydrate,
    async checkAuthStatus() {
      store.isAuthenticated = true
      return {}
    },
    restorePersistedInboxAccounts: () => Promise.resolve(),
    openDefaultMailbox: () => Promise.resolve(),
    preloadStartupMailbox: () => new Promise(() => {}),
    showStatus: kit.status.showStatus,
  }
  await runStartupSequence(store, { busy: false, finished: false, loadingText: '' })
  clearAccountSession()
}

const CASES: Array<{
  name: string
  run: () => Promise<unknown>
  line: [string, string] | null
  spoken: [string, 'polite' | 'assertive']
  sounds: number
}> = [
  {
    name: 'recording started',
    run: () => recorderSays('started'),
    line: [STARTED, 'success'],
    spoken: [STARTED, 'assertive'],
    sounds: 1,
  },
  {
    name: 'recording failed',
    run: () => recorderSays('error', 'encoder gone'),
    line: ['Support recording failed: encoder gone', 'error'],
    spoken: ['Support recording failed: encoder gone', 'assertive'],
    sounds: 1,
  },
  {
    name: 'recording refused to start',
    run: async () => {
      shell.reply('start_support_screen_recording', () => {
        throw 'A support recording is already in progress.'
      })
      await (await recording()).startSupportRecording()
    },
    line: ['Could not start support recording: A support recording is already in progress.', 'error'],
    spoken: ['Could not start support recording: A support recording is already in progress.', 'assertive'],
    sounds: 1,
  },
  {
    name: 'screenshot saved with the shutter',
    run: async () => {
      Object.assign(kit.settings.value, { windowScreenshotFeedbackMode: 'shutter', windowScreenshotCopyToClipboard: false })
      await (await screenshots()).takeWindowScreenshot()
    },
    line: ['Saved screenshot as shot.png.', 'success'],
    spoken: ['Saved screenshot as shot.png.', 'polite'],
    sounds: 1,
  },
  {
    name: 'screenshots switched off',
    run: async () => {
      kit.settings.value.windowScreenshotShortcutEnabled = false
      await (await screenshots()).takeWindowScreenshot({ respectToggle: true, announceDisabled: true })
    },
    line: ['Window screenshots are off. Turn them on in Accessibility settings.', 'info'],
    spoken: ['Window screenshots are off. Turn them on in Accessibility settings.', 'polite'],
    sounds: 0,
  },
  {
    name: 'screenshot refused',
    run: async () => {
      shell.reply('capture_window_screenshot', () => {
        throw 'no window'
      })
      await (await screenshots()).takeWindowScreenshot()
    },
    line: ['Could not save screenshot: no window', 'error'],
    spoken: ['Could not save screenshot. no window', 'assertive'],
    sounds: 0,
  },
  {
    name: 'start-up failed',
    run: () => startUp(() => Promise.reject(new Error('HTTP 500: down'))),
    line: null,
    spoken: ['Application failed to initialize: HTTP 500: down', 'assertive'],
    sounds: 1,
  },
  {
    name: 'start-up opened the mailbox',
    run: () => startUp(() => Promise.resolve(true)),
    line: null,
    spoken: ['Email data loaded successfully', 'polite'],
    sounds: 1,
  },
]

describe('each status is said once', () => {
  it.each(CASES)('$name', async ({ run, line, spoken, sounds }) => {
    await run()
    await vi.advanceTimersByTimeAsync(0)
    if (line) expect(kit.lines).toEqual([line])
    kit.expectSpokenOnce(...spoken)
    // Nothing else said about the same event: one text in all.
    expect(kit.announced()).toHaveLength(1)
    expect(kit.cues().length + audio.contexts).toBe(sounds)
  })

  it('the start-up failure shows its own wording on the status line without saying it', async () => {
    await startUp(() => Promise.reject(new Error('HTTP 500: down')))
    expect(kit.status.statusMessage).toBe('Failed to initialize: HTTP 500: down')
    expect(kit.cues()).toEqual(['playErrorSound'])
  })
})
