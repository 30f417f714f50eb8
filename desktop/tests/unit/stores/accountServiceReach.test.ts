// Mail without a product-account service: an installation whose account
// service is the built-in placeholder asks nothing of it, and mail is never
// held behind the onboarding overlay. Every fetch the page makes is recorded.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { installStoreHooks, runFor, settle, signIn, standIn, startStore, type EmailStore } from './storeKit'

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

async function startRecorded(): Promise<EmailStore> {
  const store = await startStore()
  fetched = []
  const mail = standIn.fetch
  vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
    fetched.push(input instanceof Request ? input.url : String(input))
    return mail(input, init)
  })
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
  return store
}

const accountRequests = () =>
  fetched.filter((address) => address.startsWith(PLACEHOLDER) || /\/client-sync\/access|\/purge-local-data/.test(address))

afterEach(() => {
  vi.unstubAllEnvs()
})

describe('an installation without an account service', () => {
  it('signs a mailbox in and opens it without asking the account service, and never shows the overlay', async () => {
    placeholderBuild()
    const store = await startRecorded()
    expect(await store.hydrateOstrafenAccountState()).toBe(true)
    await signIn(store, 'ada@example.test')
    await store.checkAuthStatus({ includeMailbox: false, connectedAccountSync: 'background' })
    await store.openDefaultMailbox({ preferCache: true, skipNetworkIfFresh: true })
    // Longer than two account lookups of 15 s each.
    await runFor(40_000, 500)
    await store.openOstrafenAccountOnboarding({ required: true })
    await settle()

    expect(accountRequests()).toEqual([])
    expect(fetched.some((address) => address.includes('/api/sidecar/auth/login'))).toBe(true)
    expect(store.isAuthenticated).toBe(true)
    expect(store.messages.length).toBeGreaterThan(0)
    expect(store.showOstrafenAccountOnboarding).toBe(false)
    expect(store.ostrafenAccountGateRequired).toBe(false)
    expect(store.statusMessage).not.toMatch(/Ostrafen/)
  })

  it('keeps the inboxes of an earlier run and a stored account session untouched at start', async () => {
    placeholderBuild()
    const store = await startRecorded()
    const session = standIn.addSession('a@example.test', 'other')
    const inbox = { id: 'other:a@example.test', userEmail: 'a@example.test', provider: 'other', token: session.token, sessionId: session.session_id }
    localStorage.setItem('ostrafen_inbox_accounts', JSON.stringify({ activeAccountId: inbox.id, accounts: [inbox] }))
    const stored = JSON.stringify({ token: 'acct-kept', sessionId: 's-1', expiresAt: null, account: { email: 'a@example.test' } })
    localStorage.setItem('ostrafen_account_session', stored)
    const { hydrateAccountState } = await import('../../../src/account/productAccountState')
    await hydrateAccountState()
    await store.hydrateStoredAccounts()

    expect(await store.hydrateOstrafenAccountState()).toBe(true)
    await store.openDefaultMailbox({ preferCache: true, skipNetworkIfFresh: true })
    await settle()

    expect(accountRequests()).toEqual([])
    expect(store.accounts.map((a) => a.userEmail)).toEqual(['a@example.test'])
    expect(store.isAuthenticated).toBe(true)
    expect(store.ostrafenAccount).toBeNull()
    expect(store.lockedInboxCount).toBe(0)
    expect(localStorage.getItem('ostrafen_account_session')).toBe(stored)
  })
})
