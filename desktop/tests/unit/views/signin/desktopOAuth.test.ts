import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { ref } from 'vue'
import { MailApiStandIn } from '../../../support/mailApiStandIn'
import { installFakeShell, uninstallFakeShell, type FakeShell } from '../../../support/shell'
import type { DesktopOAuthOptions } from '../../../../src/views/signin/desktopOAuth'

type OAuthModule = typeof import('../../../../src/views/signin/desktopOAuth')
let oauthModule: OAuthModule
let apiRequest: DesktopOAuthOptions['apiRequest']
let standIn: MailApiStandIn
let shell: FakeShell

const POLLS = '/api/sidecar/auth/poll/'

beforeEach(async () => {
  vi.resetModules()
  vi.useFakeTimers()
  standIn = new MailApiStandIn({ messagesPerFolder: 1 })
  vi.stubGlobal('fetch', standIn.fetch)
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined)
  vi.spyOn(window, 'open').mockImplementation(() => {
    throw new Error('no window here')
  })
  const api = await import('../../../../src/api/mailApi')
  oauthModule = await import('../../../../src/views/signin/desktopOAuth')
  await import('../../../../src/platform/hostkitCore')
  await import('../../../../src/platform/hostkitEvent')
  shell = installFakeShell({ metadata: { nativeMenu: true, platform: 'linux' }, replies: { open_external_url: null } })
  await api.ensureSidecarIsRunning()
  await settle()
  apiRequest = api.apiRequest
})

afterEach(() => {
  uninstallFakeShell()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

async function settle() {
  await vi.dynamicImportSettled()
  await vi.advanceTimersByTimeAsync(0)
}

const polls = () => standIn.requests.filter((r) => r.path.startsWith(POLLS))

function wizard(overrides: Partial<DesktopOAuthOptions> = {}) {
  const toasts: [string, string, string | null][] = []
  const spoken: [string, string][] = []
  const loading = ref(false)
  const options = {
    apiRequest,
    loading,
    emailStore: { handleLoginSuccess: vi.fn(async () => undefined) },
    isAddInboxMode: false,
    promptOstrafenAccountOnboarding: true,
    showStatus: (text: string, tone = 'info', link: string | null = null) => void toasts.push([text, tone, link]),
    announceToScreenReader: (text: string, politeness = 'polite') => void spoken.push([text, politeness]),
    playErrorSound: vi.fn(),
    playSuccessSound: vi.fn(),
    emitConnected: vi.fn(),
    oauthBodyProvider: 'gmail' as const,
    onFailed: vi.fn(),
    ...overrides,
  } satisfies DesktopOAuthOptions
  const signIn = oauthModule.useDesktopOAuthSignIn(options)
  const errors = () => toasts.filter((t) => t[1] === 'error').map((t) => t[0])
  return { ...signIn, options, loading, toasts, spoken, errors }
}

describe('browser sign-in', () => {
  it.each([
    {
      name: 'Gmail in the first-run wizard',
      provider: 'gmail' as const,
      addInbox: false,
      prompt: true,
      expected: { provider: 'gmail', sync: 'background', label: 'Google' },
    },
    {
      name: 'Outlook in the add-inbox dialog',
      provider: 'outlook' as const,
      addInbox: true,
      prompt: false,
      expected: { provider: 'outlook_graph', sync: 'blocking', label: 'Microsoft' },
    },
  ])('$name: opens the page, polls twice pending, then signs in once', async ({ provider, addInbox, prompt, expected }) => {
    const w = wizard({ oauthBodyProvider: provider, isAddInboxMode: addInbox, promptOstrafenAccountOnboarding: prompt })
    const starting = w.initiateOAuth()
    expect(w.loading.value).toBe(true)
    await starting
    expect(JSON.parse(standIn.requestsTo('/api/sidecar/auth/login')[0].body)).toEqual({ provider })
    const [opened] = shell.callsOf('open_external_url')
    expect(String(opened.args.url)).toMatch(/^https:\/\/.+-signin\.stand-in\.invalid\/authorize\?state=/)
    expect(w.loading.value).toBe(false)
    expect(polls()).toHaveLength(1)

    await vi.advanceTimersByTimeAsync(3_000)
    const store = vi.mocked(w.options.emailStore.handleLoginSuccess)
    expect(store).toHaveBeenCalledTimes(1)
    const [token, email, sessionProvider, sessionId, mailbox, folder, size, passed] = store.mock.calls[0]
    expect([email, sessionProvider, mailbox, folder, size]).toEqual(['reader@example.test', expected.provider, null, 'inbox', 25])
    expect(standIn.sessions.get(String(token))?.session_id).toBe(sessionId)
    expect(passed).toEqual({ promptOstrafenAccountOnboarding: prompt, connectedAccountSync: expected.sync })
    expect(w.options.emitConnected).toHaveBeenCalledTimes(addInbox ? 1 : 0)
    expect(w.toasts).toEqual([
      [`Opening ${expected.label} sign-in in your browser...`, 'info', null],
      [`${expected.label} sign-in opened in your browser — complete it there`, 'info', null],
      ['Signed in as reader@example.test', 'success', null],
    ])
    expect(w.spoken.at(-1)).toEqual(['Successfully signed in as reader@example.test', 'polite'])
    expect(w.options.playSuccessSound).toHaveBeenCalledTimes(1)
    expect(w.pollInterval.value).toBeNull()

    await vi.advanceTimersByTimeAsync(15_000)
    expect(polls()).toHaveLength(3)
  })

  it.each([
    ['a failed flow (401)', { outcome: 'failed' as const, error: 'Token exchange failed' }, 'Google sign-in failed. Please try again.'],
    ['a forgotten token (404)', { outcome: 'expired' as const }, 'Sign-in session expired. Please try again.'],
  ])('ends on %s', async (_name, outcome, message) => {
    standIn.browserSignIn = { pendingPolls: 1, ...outcome }
    const w = wizard()
    await w.initiateOAuth()
    await vi.advanceTimersByTimeAsync(1_500)
    expect(w.errors()).toEqual([message])
    expect(w.spoken.at(-1)).toEqual([message, 'assertive'])
    expect(w.options.onFailed).toHaveBeenCalledTimes(1)
    expect(w.options.playErrorSound).toHaveBeenCalledTimes(1)
    expect(w.options.emailStore.handleLoginSuccess).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(15_000)
    expect(polls()).toHaveLength(2)

    // Over: a new start is allowed again.
    await w.initiateOAuth()
    expect(standIn.requestsTo('/api/sidecar/auth/login')).toHaveLength(2)
  })

  it('ignores a poll that fails for another reason and asks again', async () => {
    standIn.script('GET /api/sidecar/auth/poll/*', { networkError: true, times: 1 })
    standIn.script('GET /api/sidecar/auth/poll/*', { status: 500, body: { detail: 'Internal Server Error' }, times: 1 })
    standIn.browserSignIn = { pendingPolls: 0, outcome: 'authenticated', email: 'ada@example.test' }
    const w = wizard()
    await w.initiateOAuth()
    await vi.advanceTimersByTimeAsync(3_000)
    expect(polls()).toHaveLength(3)
    expect(w.errors()).toEqual([])
    expect(w.options.onFailed).not.toHaveBeenCalled()
    expect(w.options.emailStore.handleLoginSuccess).toHaveBeenCalledTimes(1)
    expect(w.toasts.at(-1)).toEqual(['Signed in as ada@example.test', 'success', null])
  })

  it('polls on the interval without waiting, and drops answers that arrive after a stop', async () => {
    standIn.script('GET /api/sidecar/auth/poll/*', {
      delayMs: 6_000,
      body: { authenticated: true, token: 'late', user_email: 'late@example.test', provider: 'gmail', session_id: 's', mailbox: null },
      times: 2,
    })
    standIn.script('GET /api/sidecar/auth/poll/*', { delayMs: 6_000, status: 401, body: { detail: 'Denied' }, times: 2 })
    const w = wizard()
    await w.initiateOAuth()
    await vi.advanceTimersByTimeAsync(4_500)
    expect(polls()).toHaveLength(4)
    w.stopPolling()
    expect(w.pollInterval.value).toBeNull()
    await vi.advanceTimersByTimeAsync(20_000)
    expect(polls()).toHaveLength(4)
    expect(w.options.emailStore.handleLoginSuccess).not.toHaveBeenCalled()
    expect(w.options.onFailed).not.toHaveBeenCalled()
    expect(w.errors()).toEqual([])
    expect(w.toasts.map((t) => t[1])).not.toContain('success')
  })

  it('gives up after five minutes of pending polls', async () => {
    standIn.browserSignIn = { pendingPolls: Number.POSITIVE_INFINITY, outcome: 'authenticated' }
    const w = wizard()
    await w.initiateOAuth()
    await vi.advanceTimersByTimeAsync(300_000)
    expect(w.errors()).toEqual([])
    expect(polls()).toHaveLength(201)
    await vi.advanceTimersByTimeAsync(1_500)
    expect(w.errors()).toEqual(['Sign-in timed out. Please try again.'])
    expect(w.options.onFailed).toHaveBeenCalledTimes(1)
    expect(polls()).toHaveLength(201)
    expect(w.pollInterval.value).toBeNull()
  })

  it('ignores a second start while one runs', async () => {
    standIn.browserSignIn = { pendingPolls: Number.POSITIVE_INFINITY, outcome: 'authenticated' }
    const w = wizard()
    const first = w.initiateOAuth()
    await w.initiateOAuth()
    await first
    // Polling: the button is enabled again, but a press does nothing.
    expect(w.loading.value).toBe(false)
    await w.initiateOAuth()
    expect(standIn.requestsTo('/api/sidecar/auth/login')).toHaveLength(1)
    w.stopPolling()
  })

  it.each<[string, () => void, string, string | null]>([
    [
      'no answer within 90 s',
      () => standIn.script('POST /api/sidecar/auth/login', { delayMs: 120_000, body: {} }),
      'Google sign-in start timed out',
      null,
    ],
    [
      'a bridge that is still starting',
      () =>
        standIn.script('POST /api/sidecar/auth/login', {
          status: 503,
          body: { detail: 'Google sign-in is still starting. See https://status.example.test/bridge, then retry.' },
        }),
      'Google sign-in is still starting. See https://status.example.test/bridge, then retry.',
      'https://status.example.test/bridge',
    ],
    [
      'an answer without a sign-in page',
      () => standIn.script('POST /api/sidecar/auth/login', { body: { success: true, pending_token: 'p' } }),
      'Could not start Google sign-in. Please try again.',
      null,
    ],
    [
      'a browser that cannot be opened',
      () => {
        shell.reply('open_external_url', () => {
          throw 'no browser'
        })
        shell.reply('plugin:opener|open_url', () => {
          throw 'no opener'
        })
        shell.reply('plugin:shell|open', () => {
          throw 'no shell'
        })
      },
      'Could not open the sign-in page in your desktop browser.',
      null,
    ],
  ])('fails to start on %s', async (_name, arrange, message, link) => {
    standIn.browserSignIn = { pendingPolls: Number.POSITIVE_INFINITY, outcome: 'authenticated' }
    arrange()
    const w = wizard()
    const starting = w.initiateOAuth()
    await vi.advanceTimersByTimeAsync(90_000)
    await starting
    expect(w.toasts.filter((t) => t[1] === 'error')).toEqual([[message, 'error', link]])
    expect(w.options.onFailed).toHaveBeenCalledTimes(1)
    expect(w.options.playErrorSound).toHaveBeenCalledTimes(1)
    expect(w.spoken.at(-1)?.[1]).toBe('assertive')
    expect(w.loading.value).toBe(false)
    expect(w.pollInterval.value).toBeNull()
    const polled = polls().length
    await vi.advanceTimersByTimeAsync(10_000)
    expect(polls()).toHaveLength(polled)
  })

  it('neither opens the page nor polls when the wizard closed during the start', async () => {
    standIn.script('POST /api/sidecar/auth/login', { delayMs: 2_000, times: 1 })
    const w = wizard()
    const starting = w.initiateOAuth()
    await vi.advanceTimersByTimeAsync(500)
    w.stopPolling()
    await vi.advanceTimersByTimeAsync(2_000)
    await starting
    expect(shell.callsOf('open_external_url')).toEqual([])
    await vi.advanceTimersByTimeAsync(10_000)
    expect(polls()).toHaveLength(0)
    expect(w.loading.value).toBe(false)
  })

  it('reports a mailbox that the store could not take, instead of going silent', async () => {
    standIn.browserSignIn = { pendingPolls: 0, outcome: 'authenticated' }
    const w = wizard({ emailStore: { handleLoginSuccess: vi.fn(async () => Promise.reject(new Error('Could not open the inbox: disk full'))) } })
    await w.initiateOAuth()
    await settle()
    expect(w.errors()).toEqual(['Could not open the inbox: disk full'])
    expect(w.options.onFailed).toHaveBeenCalledTimes(1)
    expect(w.toasts.map((t) => t[1])).not.toContain('success')
  })
})
