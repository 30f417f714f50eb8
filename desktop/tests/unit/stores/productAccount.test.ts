import { describe, expect, it, vi } from 'vitest'
import { NOT_AUTHENTICATED } from '../../support/accountServiceFake'
import { COMPLETE, PASSWORD, accounts, finish, holdProductAccount, startWithAccounts } from './accountKit'
import { api, installStoreHooks, runFor, settle, signIn, standIn, type Stores } from './storeKit'

installStoreHooks()

const PURGE = '/api/sidecar/auth/purge-local-data'
const ACCESS = '/api/client-sync/access'
const REVOKED =
  'Your Ostrafen account was removed on the backend, so this device was signed out and saved mailbox/account data was cleared.'
const DELETED = 'Your Ostrafen account was deleted. This device has been signed out.'

/** Two inboxes left on the device by an earlier run of a plain browser. */
function storedInboxes() {
  const account = (email: string, displayOrder: number) => {
    const session = standIn.addSession(email, 'other')
    return { id: `other:${email}`, userEmail: email, provider: 'other', token: session.token, sessionId: session.session_id, displayOrder }
  }
  const list = [account('a@example.test', 0), account('b@example.test', 1)]
  localStorage.setItem('ostrafen_inbox_accounts', JSON.stringify({ activeAccountId: list[0].id, accounts: list }))
}

/** A page whose earlier run left two inboxes and, unless "none", a product-account session in storage. */
async function restartedWith(session: 'valid' | 'stale' | 'none'): Promise<Stores> {
  const stores = await startWithAccounts()
  storedInboxes()
  if (session !== 'none') {
    const email = 'owner@example.test'
    accounts.addAccount(email, PASSWORD, COMPLETE)
    const token = session === 'valid' ? accounts.signIn(email) : 'acct-forgotten'
    localStorage.setItem('ostrafen_account_session', JSON.stringify({ token, sessionId: 's-1', expiresAt: null, account: { email } }))
  }
  await stores.accounts.hydrateStoredAccounts()
  return stores
}

/** The revocation handler as the page installs it at start. */
async function installRevocation() {
  const [{ createApp }, { accountRevocation }] = await Promise.all([import('vue'), import('../../../src/stores/accountRevocation')])
  createApp({}).use(accountRevocation)
}

/** A product account, one signed-in inbox, the handler installed and every check older than 15 s. */
async function signedIn() {
  const stores = await startWithAccounts()
  await installRevocation()
  const token = await holdProductAccount(stores)
  await signIn(stores, 'ada@example.test')
  await settle()
  await runFor(16_000, 1_000)
  standIn.requests.length = 0
  accounts.requests.length = 0
  return { stores, token }
}

describe('restoring the product account at start', () => {
  it.each([
    ['a valid session', 'valid', undefined, { opens: true, session: true, locked: 0, inboxes: 2, purged: 0 }],
    ['a session the service cannot check now', 'valid', { networkError: true }, { opens: false, session: false, locked: 2, inboxes: 2, purged: 0 }],
    ['a session the service no longer knows', 'stale', undefined, { opens: false, session: false, locked: 0, inboxes: 0, purged: 1 }],
    ['no session at all', 'none', undefined, { opens: false, session: false, locked: 0, inboxes: 0, purged: 1 }],
  ] as const)('with two inboxes and %s', async (_case, session, profileFailure, expected) => {
    const stores = await restartedWith(session)
    if (profileFailure) accounts.script('GET /app-auth/me', profileFailure)
    expect(stores.accounts.accounts).toHaveLength(2)
    expect(await finish(stores.productAccount.hydrateOstrafenAccountState())).toBe(expected.opens)
    expect(!!stores.productAccount.ostrafenAccount).toBe(expected.session)
    expect(stores.productAccount.lockedInboxCount).toBe(expected.locked)
    expect(stores.accounts.accounts).toHaveLength(expected.inboxes)
    expect(stores.accounts.isAuthenticated).toBe(false)
    const purges = standIn.requestsTo(PURGE)
    expect(purges).toHaveLength(expected.purged)
    expect(purges.every((r) => r.headers.authorization === undefined)).toBe(true)
    if (expected.purged) {
      expect(standIn.sessions.size).toBe(0)
      expect(api.getMailToken()).toBeNull()
      expect(JSON.parse(localStorage.getItem('ostrafen_inbox_accounts') ?? '{"accounts":[]}').accounts).toEqual([])
    }
  })
})

describe('the access check', () => {
  it('asks the account service and the client-sync route once for five openings within 15 s', async () => {
    const { stores } = await signedIn()
    for (let i = 0; i < 5; i++) {
      await finish(stores.mailbox.openDefaultMailbox())
      await runFor(2_000, 500)
    }
    expect(accounts.requestsTo('/app-auth/me')).toHaveLength(1)
    expect(standIn.requestsTo(ACCESS)).toHaveLength(1)
    expect(standIn.requestsTo(ACCESS)[0].headers.authorization).toBe(`Bearer ${api.getMailToken()}`)
    await runFor(6_000, 1_000)
    await finish(stores.mailbox.openDefaultMailbox())
    expect(accounts.requestsTo('/app-auth/me')).toHaveLength(2)
    expect(standIn.requestsTo(ACCESS)).toHaveLength(2)
  })

  it.each<[string, () => void, (stores: Stores) => Promise<unknown>]>([
    [
      'a client-sync 502 (administration service unreachable)',
      () => standIn.script(`GET ${ACCESS}`, { status: 502, body: { detail: 'Admin backend unreachable. Set OSTRAFEN_ADMIN_BACKEND_URL and ensure it is running.' } }),
      (stores) => stores.mailbox.openDefaultMailbox(),
    ],
    [
      'a client-sync 401 without a phrase naming a gone account',
      () => standIn.script(`GET ${ACCESS}`, { status: 401, body: { detail: 'Session expired' } }),
      (stores) => stores.mailbox.openDefaultMailbox(),
    ],
    ['a profile check the service fails', () => accounts.script('GET /app-auth/me', { status: 503, body: { detail: 'Upstream error 4010, try later' } }), (stores) => stores.mailbox.openDefaultMailbox()],
    ['a refused sign-in, which carries no token', () => undefined, (stores) => stores.productAccount.loginOstrafenAccount({ email: 'owner@example.test', password: 'wrong' })],
    ['a refused single sign-on, whose token is the mailbox\'s', () => undefined, (stores) => stores.productAccount.loginOstrafenAccountWithSso()],
  ])('%s wipes nothing', async (_case, arrange, act) => {
    const { stores } = await signedIn()
    arrange()
    await finish(act(stores)).catch(() => undefined)
    await settle()
    expect(standIn.requestsTo(PURGE)).toHaveLength(0)
    expect(stores.accounts.accounts).toHaveLength(1)
    expect(stores.productAccount.ostrafenAccount).not.toBeNull()
    expect(stores.status.statusMessage).not.toBe(REVOKED)
  })

  it.each<[string, () => void]>([
    ['a client-sync 401 naming a deleted account', () => standIn.script(`GET ${ACCESS}`, { status: 401, body: { detail: 'Account deleted from the admin dashboard.' } })],
    ['a profile check refused with 401', () => accounts.sessions.clear()],
  ])('%s signs the device out and wipes its mail data', async (_case, arrange) => {
    const { stores } = await signedIn()
    standIn.correspondents.set('ada@example.test', new Map())
    localStorage.setItem('ostrafen_merged_sent_contacts_v1', JSON.stringify([{ email: 'bo@example.test', displayName: '' }]))
    arrange()
    await expect(finish(stores.mailbox.openDefaultMailbox())).rejects.toThrow(DELETED)
    await settle()
    expect(standIn.requestsTo(PURGE)).toHaveLength(1)
    expect(stores.accounts).toMatchObject({ accounts: [], isAuthenticated: false })
    expect(stores.contacts).toMatchObject({ mergedSentContacts: [] })
    expect(stores.productAccount).toMatchObject({ ostrafenAccount: null, ostrafenAccountLocked: false })
    expect(stores.status).toMatchObject({ statusMessage: REVOKED, statusTone: 'warning' })
    expect(api.getMailToken()).toBeNull()
    for (const key of ['ostrafen_merged_sent_contacts_v1', 'ostrafen_user_email', 'ostrafen_account_session']) expect(localStorage.getItem(key)).toBeNull()
  })

  it('a token refused on any account call revokes through the handler installed at start', async () => {
    const { stores, token } = await signedIn()
    accounts.sessions.delete(token)
    await expect(finish(stores.productAccount.updateOstrafenAccountPasswordInSettings({ currentPassword: PASSWORD, newPassword: 'another-password' }))).rejects.toThrow(
      NOT_AUTHENTICATED,
    )
    await settle()
    expect(standIn.requestsTo(PURGE)).toHaveLength(1)
    expect(stores.accounts).toMatchObject({ accounts: [] })
    expect(stores.productAccount).toMatchObject({ ostrafenAccount: null })
    expect(stores.status).toMatchObject({ statusMessage: REVOKED })
  })
})

describe('signing in and onboarding', () => {
  it('registering an address that already exists signs in with the same password', async () => {
    const stores = await startWithAccounts()
    accounts.addAccount('dup@example.test', PASSWORD, COMPLETE)
    const session = await finish(stores.productAccount.registerOstrafenAccount({ email: 'dup@example.test', password: PASSWORD }))
    expect(session).toMatchObject({ account: { email: 'dup@example.test' } })
    expect(accounts.requests.map((r) => `${r.method} ${r.path}`)).toEqual(['POST /app-auth/register', 'POST /app-auth/login'])
    expect(stores.status).toMatchObject({ statusMessage: 'Signed in to Ostrafen.', statusTone: 'success' })
    expect(stores.productAccount).toMatchObject({ ostrafenAccountAuthLoading: false })
    await expect(finish(stores.productAccount.registerOstrafenAccount({ email: 'dup@example.test', password: 'not-the-password' }))).rejects.toThrow()
    expect(stores.status.statusMessage).toBe('Ostrafen sign-in failed: Invalid email or password')
  })

  it.each([
    ['signs in and says the account was created', null, 'Ostrafen account created.', 'success'],
    ['says why when that sign-in fails', { status: 503, body: { detail: 'Sign-in is paused' } }, 'Ostrafen sign-in failed: Sign-in is paused', 'error'],
  ] as const)('a registration that succeeds without a session %s', async (_case, loginReply, status, tone) => {
    const stores = await startWithAccounts()
    accounts.addAccount('new@example.test', PASSWORD, COMPLETE)
    accounts.script('POST /app-auth/register', { body: { success: true, message: 'Account created' } })
    if (loginReply) accounts.script('POST /app-auth/login', loginReply)
    const registering = finish(stores.productAccount.registerOstrafenAccount({ email: 'new@example.test', password: PASSWORD }))
    if (loginReply) await expect(registering).rejects.toThrow()
    else expect(await registering).toMatchObject({ account: { email: 'new@example.test' } })
    expect(accounts.requests.map((r) => `${r.method} ${r.path}`)).toEqual(['POST /app-auth/register', 'POST /app-auth/login'])
    expect(stores.status).toMatchObject({ statusMessage: status, statusTone: tone })
    expect(stores.productAccount).toMatchObject({ ostrafenAccountAuthLoading: false })
  })

  it.each([
    ['without a birthday', { gender: 'male', birthday: '' }, { showOstrafenAccountOnboarding: true, ostrafenAccountOnboardingMode: 'complete', ostrafenAccountGateRequired: true }],
    ['with gender and birthday', COMPLETE, { showOstrafenAccountOnboarding: false, ostrafenAccountOnboardingMode: 'register', ostrafenAccountGateRequired: false }],
  ])('a signed-in session %s sets the onboarding overlay', async (_case, demographics, expected) => {
    const stores = await startWithAccounts()
    await stores.productAccount.completeOstrafenAccountSignIn({ token: 't', sessionId: 's', expiresAt: null, account: { email: 'me@example.test', onboarding: { demographics } } })
    expect(stores.productAccount).toMatchObject(expected)
    const state = await import('../../../src/account/productAccountState')
    expect(state.getAccountFlags().required).toBe(expected.ostrafenAccountGateRequired)
  })

  it('signing out keeps the inboxes, locked', async () => {
    const { stores } = await signedIn()
    await signIn(stores, 'bo@example.test')
    await settle()
    await finish(stores.productAccount.logoutOstrafenAccount())
    expect(stores.productAccount).toMatchObject({ lockedInboxCount: 2, ostrafenAccount: null })
    expect(stores.accounts).toMatchObject({ isAuthenticated: false })
    expect(stores.status).toMatchObject({ statusMessage: 'Logged out and returned to the welcome page.' })
    expect(stores.accounts.accounts).toHaveLength(2)
    expect(api.getMailToken()).toBeNull()
  })

  it('logs addresses, ids and flags, never a token or a password', async () => {
    const stores = await startWithAccounts()
    const lines = (['log', 'info', 'warn', 'error', 'debug'] as const).map((level) => vi.spyOn(console, level).mockImplementation(() => undefined))
    const email = 'new@example.test'
    await finish(stores.productAccount.registerOstrafenAccount({ email, password: PASSWORD }))
    await finish(stores.productAccount.registerOstrafenAccount({ email, password: PASSWORD }))
    await finish(stores.productAccount.loginOstrafenAccount({ email, password: PASSWORD }))
    await finish(stores.productAccount.logoutOstrafenAccount())
    // A mailbox of the same address signs in: the account is attached by single sign-on.
    const login = await api.apiRequest<{ token: string; user_email: string; provider: string; session_id: string }>('/sidecar/auth/login', {
      method: 'POST',
      authToken: '',
      body: JSON.stringify({ email, password: 'app-password', provider: 'other' }),
    })
    accounts.mailTokens.set(login.token, email)
    await finish(stores.accounts.handleLoginSuccess(login.token, login.user_email, login.provider, login.session_id, null))
    await settle()
    expect(stores.productAccount).toMatchObject({ ostrafenAccount: { account: { email } } })
    expect(stores.status).toMatchObject({ statusMessage: 'Signed in to Ostrafen.' })
    await finish(stores.productAccount.loginOstrafenAccountWithSso())
    const logged = lines.flatMap((spy) => spy.mock.calls).map((args) => args.map((a) => (a instanceof Error ? a.message : JSON.stringify(a) ?? String(a))).join(' '))
    expect(logged.some((line) => line.includes('Stored Ostrafen account session locally') && line.includes(email))).toBe(true)
    const secrets = [PASSWORD, login.token, ...accounts.sessions.keys()]
    expect(secrets.length).toBeGreaterThan(3)
    for (const secret of secrets) expect(logged.filter((line) => line.includes(secret))).toEqual([])
  })
})
