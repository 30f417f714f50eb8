// The start-up sequence on fake timers against a spy of the mail store: when
// the loading dialog shows, which failures go on, stop silently or are
// reported, and that time limits never cancel what they guard.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive } from 'vue'
import { clearAccountSession, setAccountSession } from '@/account/productAccountState'
import { clearMailAuth, setMailToken } from '@/api/mailApi'
import { runStartupSequence, STARTUP_TEXTS, type StartupStore, type StartupView } from '@/views/root/startupSequence'
import { deferred, type Deferred } from '../../support/deferred'

const log = vi.hoisted(() => [] as string[])

vi.mock('@/a11y/useAccessibility', async (original) => {
  const real = await original<typeof import('@/a11y/useAccessibility')>()
  return {
    ...real,
    announceToScreenReader: (text: string, politeness = 'polite') => log.push(`announce(${politeness}):${text}`),
    playSuccessSound: () => log.push('success-sound'),
    playErrorSound: () => log.push('error-sound'),
  }
})

const PRODUCT_SESSION = { token: 'product-token', sessionId: 'p1', expiresAt: null, account: { email: 'owner@example.test' } }

type Step = 'hydrate' | 'checkAuth' | 'restoreInboxes' | 'openDefault' | 'preload'

/** A store whose steps wait for the test to settle them, recording each call. */
function spyStore(accounts: { sessionId?: string; token?: string }[] = []) {
  const pending = new Map<Step, Deferred<unknown>>()
  const step = (name: Step) => (options?: unknown) => {
    log.push(options === undefined ? name : `${name}(${JSON.stringify(options)})`)
    const waiting = deferred<unknown>()
    pending.set(name, waiting)
    return waiting.promise
  }
  const store = reactive({
    isAuthenticated: false,
    userEmail: '',
    accounts,
    ostrafenAccount: null as unknown,
    hydrateOstrafenAccountState: step('hydrate') as () => Promise<boolean>,
    checkAuthStatus: step('checkAuth'),
    restorePersistedInboxAccounts: step('restoreInboxes'),
    openDefaultMailbox: step('openDefault'),
    preloadStartupMailbox: step('preload'),
    showStatus: (text: string, tone = 'info') => log.push(`status(${tone}):${text}`),
  })
  return {
    store: store as StartupStore & typeof store,
    settle(name: Step, outcome: { value?: unknown; error?: string }) {
      const waiting = pending.get(name)
      if (!waiting) throw new Error(`${name} was not called`)
      if (outcome.error !== undefined) waiting.reject(new Error(outcome.error))
      else waiting.resolve(outcome.value)
    },
  }
}

const newView = (): StartupView => reactive({ busy: false, finished: false, loadingText: STARTUP_TEXTS.initial })
const turns = async () => {
  for (let i = 0; i < 10; i++) await Promise.resolve()
}

let warn: ReturnType<typeof vi.spyOn>
let info: ReturnType<typeof vi.spyOn>
let error: ReturnType<typeof vi.spyOn>
const warnings = () => warn.mock.calls.map((call: unknown[]) => call.map(String).join(' '))

beforeEach(() => {
  vi.useFakeTimers()
  log.length = 0
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  info = vi.spyOn(console, 'info').mockImplementation(() => undefined)
  error = vi.spyOn(console, 'error').mockImplementation(() => undefined)
})

afterEach(() => {
  clearAccountSession()
  clearMailAuth()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

describe('start-up sequence', () => {
  it('without any session shows no loading dialog and the sign-in view at once, while the account restore runs', async () => {
    const { store, settle } = spyStore()
    const view = newView()
    const run = runStartupSequence(store, view)
    expect(view).toEqual({ busy: false, finished: true, loadingText: STARTUP_TEXTS.initial })
    settle('hydrate', { value: false })
    await run
    expect(view.busy).toBe(false)
    expect(log).toEqual(['hydrate'])
  })

  it('with a product session only: "Signing in to Ostrafen…" until the restore ends, then no session request', async () => {
    setAccountSession(PRODUCT_SESSION)
    const { store, settle } = spyStore()
    const view = newView()
    const run = runStartupSequence(store, view)
    expect(view).toMatchObject({ busy: true, finished: false, loadingText: 'Signing in to Ostrafen…' })
    settle('hydrate', { value: true })
    await run
    expect(view).toMatchObject({ busy: false, finished: true })
    expect(log).toEqual(['hydrate'])
  })

  it('signs in: restores the session, opens the mailbox from cache, announces and preloads', async () => {
    setAccountSession(PRODUCT_SESSION)
    const { store, settle } = spyStore([{ sessionId: 's1' }])
    const view = newView()
    const run = runStartupSequence(store, view)
    settle('hydrate', { value: true })
    await turns()
    expect(info).toHaveBeenCalledWith(expect.stringContaining('[Ostrafen][startup-bootstrap] Starting sidecar auth bootstrap'))
    store.isAuthenticated = true
    store.ostrafenAccount = PRODUCT_SESSION
    settle('checkAuth', { value: {} })
    await turns()
    expect(view.loadingText).toBe('Opening your mailbox...')
    settle('openDefault', { value: null })
    await run
    expect(log).toEqual([
      'hydrate',
      'checkAuth({"includeMailbox":false,"connectedAccountSync":"background"})',
      'openDefault({"preferCache":true,"skipNetworkIfFresh":true})',
      'announce(polite):Email data loaded successfully',
      'success-sound',
      'preload',
    ])
    expect(view).toMatchObject({ busy: false, finished: true })
  })

  it('a session refused with HTTP 401 goes on to find the saved inboxes', async () => {
    setAccountSession(PRODUCT_SESSION)
    setMailToken('mail-token')
    const { store, settle } = spyStore()
    const run = runStartupSequence(store, newView())
    settle('hydrate', { value: true })
    await turns()
    store.ostrafenAccount = PRODUCT_SESSION
    settle('checkAuth', { error: 'HTTP 401: {"detail":"Invalid or expired session"}' })
    await turns()
    expect(log.at(-1)).toBe('restoreInboxes')
    settle('restoreInboxes', { value: null })
    await run
    expect(log.filter((line) => line.startsWith('status') || line.endsWith('sound'))).toEqual([])
  })

  it.each([
    ['HTTP 500 is reported', 'HTTP 500: {"detail":"Internal Server Error"}', true],
    ['"failed to fetch" in any case only warns', 'TypeError: Failed To Fetch', false],
    ['a 404 is silent', 'HTTP 404: Not Found', false],
  ])('%s', async (_case, failure, reported) => {
    setAccountSession(PRODUCT_SESSION)
    const { store, settle } = spyStore([{ token: 'stored' }])
    const view = newView()
    const run = runStartupSequence(store, view)
    settle('hydrate', { error: failure })
    await run
    expect(view).toMatchObject({ busy: false, finished: true })
    expect(error).toHaveBeenCalledWith('Failed to initialize app:', expect.any(Error))
    expect(log.slice(1)).toEqual(
      reported
        ? [`status(error):Failed to initialize: ${failure}`, `announce(assertive):Application failed to initialize: ${failure}`, 'error-sound']
        : [],
    )
    expect(warnings().some((line) => line.startsWith('[Ostrafen] Suppressing transient'))).toBe(failure.includes('Fetch'))
  })

  it('a slow restore before a mail session: after 1.5 s the mailbox start goes on, and the restore still lands', async () => {
    setAccountSession(PRODUCT_SESSION)
    const { store, settle } = spyStore([{ sessionId: 's1', token: 't1' }])
    const view = newView()
    const run = runStartupSequence(store, view)
    await vi.advanceTimersByTimeAsync(1_499)
    expect(log).toEqual(['hydrate'])
    await vi.advanceTimersByTimeAsync(1)
    expect(warnings()).toContain('[Ostrafen] Continuing mailbox startup while Ostrafen restore finishes in the background.')
    expect(log.at(-1)).toMatch(/^checkAuth/)
    settle('hydrate', { error: 'account service gone' })
    await turns()
    expect(warnings()).toContain('[Ostrafen] Background Ostrafen restore incomplete: account service gone')
    store.isAuthenticated = true
    settle('checkAuth', { value: {} })
    await turns()
    settle('openDefault', { value: null })
    await run
    expect(view).toMatchObject({ busy: false, finished: true })
  })

  it('a slow restore without a mail session ends the start-up silently after 6 s and runs on', async () => {
    setAccountSession(PRODUCT_SESSION)
    const { store, settle } = spyStore()
    const view = newView()
    const run = runStartupSequence(store, view)
    await vi.advanceTimersByTimeAsync(6_000)
    await run
    expect(view).toMatchObject({ busy: false, finished: true })
    expect(log).toEqual(['hydrate'])
    settle('hydrate', { value: true })
    await turns()
    expect(log).toEqual(['hydrate'])
  })

  it('a session restore that times out after 12 s goes on; a mailbox restore that times out only warns', async () => {
    setAccountSession(PRODUCT_SESSION)
    const { store, settle } = spyStore([{ sessionId: 's1' }])
    store.ostrafenAccount = PRODUCT_SESSION
    const view = newView()
    const run = runStartupSequence(store, view)
    settle('hydrate', { value: true })
    await vi.advanceTimersByTimeAsync(12_000)
    // The accounts are resumable: their discovery runs on in the background.
    expect(log.slice(2)).toEqual(['restoreInboxes', 'openDefault({"preferCache":true,"skipNetworkIfFresh":true})'])
    expect(view.loadingText).toBe('Opening your saved mailbox...')
    await vi.advanceTimersByTimeAsync(12_000)
    await run
    expect(warnings()).toContain('[Ostrafen] Mailbox restore incomplete: Saved mailbox restore timed out')
    expect(log.filter((line) => line.startsWith('status'))).toEqual([])
    expect(view).toMatchObject({ busy: false, finished: true })
  })

  // The desktop page forgets its copy of the mail sessions at start; the
  // service keeps them, so the start-up asks it whenever mail may go on.
  describe('with the sessions kept by the service', () => {
    it.each([
      ['with a product account that allows mail', true, 'Signing in to Ostrafen…'],
      ['without a product account, where mail needs none', false, 'Checking saved mailbox access…'],
    ])('%s: restores the kept session and opens the default mailbox from the cache', async (_case, held, text) => {
      if (held) setAccountSession(PRODUCT_SESSION)
      const { store, settle } = spyStore()
      const view = newView()
      const run = runStartupSequence(store, view, { sessionsKeptByService: true })
      expect(view).toMatchObject({ busy: true, finished: false, loadingText: text })
      settle('hydrate', { value: true })
      await turns()
      // Restored by the service: the account list arrives with the session.
      store.isAuthenticated = true
      store.accounts = [{ sessionId: 'kept' }]
      settle('checkAuth', { value: { authenticated: true } })
      await turns()
      expect(view.loadingText).toBe('Opening your mailbox...')
      settle('openDefault', { value: null })
      await run
      expect(log).toEqual([
        'hydrate',
        'checkAuth({"includeMailbox":false,"connectedAccountSync":"background"})',
        'openDefault({"preferCache":true,"skipNetworkIfFresh":true})',
        'announce(polite):Email data loaded successfully',
        'success-sound',
        'preload',
      ])
      expect(view).toMatchObject({ busy: false, finished: true })
    })

    it('asks nothing of the service while the account restore keeps mail locked', async () => {
      const { store, settle } = spyStore()
      const view = newView()
      const run = runStartupSequence(store, view, { sessionsKeptByService: true })
      settle('hydrate', { value: false })
      await run
      expect(log).toEqual(['hydrate'])
      expect(view).toMatchObject({ busy: false, finished: true })
    })

    it('nothing kept (never signed in, or signed out): the sign-in view, without a word', async () => {
      const { store, settle } = spyStore()
      const view = newView()
      const run = runStartupSequence(store, view, { sessionsKeptByService: true })
      settle('hydrate', { value: true })
      await turns()
      settle('checkAuth', { value: { authenticated: false } })
      await run
      expect(log).toEqual(['hydrate', expect.stringMatching(/^checkAuth/)])
      expect(view).toMatchObject({ busy: false, finished: true })
    })
  })

  it('waits at most 8 s for inbox discovery when the saved inboxes cannot resume', async () => {
    setAccountSession(PRODUCT_SESSION)
    setMailToken('mail-token')
    const { store, settle } = spyStore()
    store.ostrafenAccount = PRODUCT_SESSION
    const run = runStartupSequence(store, newView())
    settle('hydrate', { value: true })
    await turns()
    settle('checkAuth', { value: {} })
    await vi.advanceTimersByTimeAsync(8_000)
    await run
    expect(warnings()).toContain('[Ostrafen] Persisted inbox discovery incomplete: Persisted inbox discovery timed out')
    expect(log).toEqual(['hydrate', expect.stringMatching(/^checkAuth/), 'restoreInboxes'])
  })
})
