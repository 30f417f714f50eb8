// Mail is never held by an account service that is not there: an
// installation whose account service is the built-in placeholder asks
// nothing of it (every fetch is recorded), and a named service that gives no
// answer leaves the onboarding overlay skippable. A definite answer keeps the
// account required.
import { afterEach, describe, expect, it, vi } from 'vitest'
import type { AccountScript } from '../../support/accountServiceFake'
import { accounts, finish, startWithAccounts } from './accountKit'
import { installStoreHooks, requestsTo, runFor, settle, signIn, standIn, startStores, type Stores } from './storeKit'

installStoreHooks()

const PLACEHOLDER = 'https://account.ostrafen.invalid'

/** Every address fetched, in order. */
let fetched: string[]

/** A release build whose account service is the placeholder, as `vite build` makes it. */
function placeholderBuild() {
  vi.stubEnv('DEV', false)
  vi.stubEnv('PROD', true)
  vi.stubEnv('KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL', PLACEHOLDER)
}

async function startRecorded(): Promise<Stores> {
  const stores = await startStores()
  fetched = []
  const mail = standIn.fetch
  vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
    fetched.push(input instanceof Request ? input.url : String(input))
    return mail(input, init)
  })
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
  return stores
}

const accountRequests = () =>
  fetched.filter((address) => address.startsWith(PLACEHOLDER) || /\/client-sync\/access|\/purge-local-data/.test(address))

afterEach(() => {
  vi.unstubAllEnvs()
})

describe('an installation without an account service', () => {
  it('signs a mailbox in and opens it without asking the account service, and never shows the overlay', async () => {
    placeholderBuild()
    const stores = await startRecorded()
    expect(await stores.productAccount.hydrateOstrafenAccountState()).toBe(true)
    await signIn(stores, 'ada@example.test')
    await stores.accounts.checkAuthStatus({ includeMailbox: false, connectedAccountSync: 'background' })
    await stores.mailbox.openDefaultMailbox({ preferCache: true, skipNetworkIfFresh: true })
    // Longer than two account lookups of 15 s each.
    await runFor(40_000, 500)
    await stores.productAccount.openOstrafenAccountOnboarding({ required: true })
    await settle()

    expect(accountRequests()).toEqual([])
    expect(fetched.some((address) => address.includes('/api/sidecar/auth/login'))).toBe(true)
    expect(stores.accounts.isAuthenticated).toBe(true)
    expect(stores.mailbox.messages.length).toBeGreaterThan(0)
    expect(stores.productAccount.showOstrafenAccountOnboarding).toBe(false)
    expect(stores.productAccount.ostrafenAccountGateRequired).toBe(false)
    expect(stores.status.statusMessage).not.toMatch(/Ostrafen/)
  })

  it('keeps the inboxes of an earlier run and a stored account session untouched at start', async () => {
    placeholderBuild()
    const stores = await startRecorded()
    const session = standIn.addSession('a@example.test', 'other')
    const inbox = { id: 'other:a@example.test', userEmail: 'a@example.test', provider: 'other', token: session.token, sessionId: session.session_id }
    localStorage.setItem('ostrafen_inbox_accounts', JSON.stringify({ activeAccountId: inbox.id, accounts: [inbox] }))
    const stored = JSON.stringify({ token: 'acct-kept', sessionId: 's-1', expiresAt: null, account: { email: 'a@example.test' } })
    localStorage.setItem('ostrafen_account_session', stored)
    const { hydrateAccountState } = await import('../../../src/account/productAccountState')
    await hydrateAccountState()
    await stores.accounts.hydrateStoredAccounts()

    expect(await stores.productAccount.hydrateOstrafenAccountState()).toBe(true)
    await stores.mailbox.openDefaultMailbox({ preferCache: true, skipNetworkIfFresh: true })
    await settle()

    expect(accountRequests()).toEqual([])
    expect(stores.accounts.accounts.map((a) => a.userEmail)).toEqual(['a@example.test'])
    expect(stores.accounts.isAuthenticated).toBe(true)
    expect(stores.productAccount.ostrafenAccount).toBeNull()
    expect(stores.productAccount.lockedInboxCount).toBe(0)
    expect(localStorage.getItem('ostrafen_account_session')).toBe(stored)
  })
})

describe('the desktop page checking its kept mail sessions while it loads', () => {
  // The page sends the check before its interface has loaded only where no
  // product account must be restored first; the start-up's check joins it.
  it.each([
    ['without an account service', PLACEHOLDER, 1],
    ['with a named account service', 'https://accounts.example.test', 0],
  ])('%s', async (_name, service, early) => {
    vi.stubEnv('DEV', false)
    vi.stubEnv('PROD', true)
    vi.stubEnv('KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL', service)
    const stores = await startStores({ desktop: true })
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    standIn.addSession('a@example.test', 'other')
    const { startFrontend } = await import('../../../src/views/root/frontendStart')
    startFrontend()
    await runFor(200)
    expect(requestsTo('/api/sidecar/auth/bootstrap')).toHaveLength(early)

    const checked = stores.accounts.checkAuthStatus({ includeMailbox: false, connectedAccountSync: 'background' })
    await runFor(200)
    await checked
    expect(requestsTo('/api/sidecar/auth/bootstrap')).toHaveLength(1)
    expect(stores.accounts.isAuthenticated).toBe(true)
    expect(stores.accounts.userEmail).toBe('a@example.test')
    // A later check asks again rather than reading the start's answer.
    await Promise.all([stores.accounts.checkAuthStatus(), runFor(200)])
    expect(requestsTo('/api/sidecar/auth/bootstrap')).toHaveLength(2)
  })
})

describe('a named account service after a mailbox sign-in', () => {
  const UNREACHABLE =
    'The Ostrafen account service could not be reached. Choose Skip for now to open your mail; you can set up your Ostrafen account later.'

  it.each<[string, AccountScript, { skip: boolean; mode: string }]>([
    ['that never answers in time', { headersDelayMs: 120_000 }, { skip: true, mode: 'register' }],
    ['that cannot be connected to', { networkError: true }, { skip: true, mode: 'register' }],
    ['that answers "no account"', { status: 200, body: { exists: false } }, { skip: false, mode: 'register' }],
    ['that answers with a server error', { status: 500, body: { detail: 'Lookup is down' } }, { skip: false, mode: 'register' }],
  ])('%s', async (_name, lookup, expected) => {
    const stores = await startWithAccounts()
    accounts.script('POST /app-auth/lookup', lookup)
    const started = Date.now()
    await finish(signIn(stores, 'ada@example.test'), 60_000)
    const waited = Date.now() - started
    await settle()

    // The mail loads behind the overlay whatever the service did.
    expect(stores.accounts.isAuthenticated).toBe(true)
    expect(stores.mailbox.messages.length).toBeGreaterThan(0)
    expect(stores.productAccount.showOstrafenAccountOnboarding).toBe(true)
    expect(stores.productAccount.ostrafenAccountOnboardingMode).toBe(expected.mode)
    // The overlay's "Skip for now" (and Escape) shows exactly when the gate is not required.
    expect(!stores.productAccount.ostrafenAccountGateRequired).toBe(expected.skip)
    if (expected.skip) {
      // One time limit for the sign-in, not one per question.
      expect(accounts.requestsTo('/app-auth/lookup').length).toBe(1)
      expect(waited).toBeLessThanOrEqual(16_000)
      expect(stores.status.error).toBe(UNREACHABLE)
      stores.productAccount.skipOstrafenAccountOnboarding()
      expect(stores.productAccount.showOstrafenAccountOnboarding).toBe(false)
      expect(stores.accounts.isAuthenticated).toBe(true)
      // Later mailbox openings are not held either.
      await finish(stores.mailbox.openDefaultMailbox({ force: true, preferCache: false, skipNetworkIfFresh: false }), 60_000)
      expect(stores.mailbox.messages.length).toBeGreaterThan(0)
    } else {
      expect(stores.status.error ?? '').not.toMatch(/could not be reached/)
    }
  })

  it('offers the skip once a registration gets no answer, where a definite refusal keeps it required', async () => {
    const stores = await startWithAccounts()
    accounts.script('POST /app-auth/lookup', { status: 200, body: { exists: false } })
    await finish(signIn(stores, 'ada@example.test'), 60_000)
    expect(stores.productAccount.ostrafenAccountGateRequired).toBe(true)

    accounts.script('POST /app-auth/register', { status: 422, body: { detail: 'Password is too common' }, times: 1 })
    await finish(stores.productAccount.registerOstrafenAccount({ email: 'ada@example.test', password: 'password1' }).catch(() => null), 60_000)
    expect(stores.productAccount.ostrafenAccountGateRequired).toBe(true)

    accounts.script('POST /app-auth/register', { headersDelayMs: 120_000 })
    await finish(stores.productAccount.registerOstrafenAccount({ email: 'ada@example.test', password: 'password1' }).catch(() => null), 60_000)
    expect(stores.status.statusMessage).toMatch(/^Could not create Ostrafen account: Ostrafen account request timed out/)
    expect(stores.productAccount.showOstrafenAccountOnboarding).toBe(true)
    expect(stores.productAccount.ostrafenAccountGateRequired).toBe(false)
  })
})
