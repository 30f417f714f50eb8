import { describe, expect, it, vi } from 'vitest'
import {
  api,
  installStoreHooks,
  log,
  ids,
  mailRequests,
  mailboxSession,
  requestsTo,
  runFor,
  settle,
  signIn,
  standIn,
  startStores,
  type Stores,
} from './storeKit'

installStoreHooks()

const REGISTRY_KEY = 'ostrafen_inbox_accounts'
const storedRegistry = () => JSON.parse(localStorage.getItem(REGISTRY_KEY) ?? 'null')

/** Signs the store in to a stored session as the sign-in view would, and lets background work end. */
async function enter(stores: Stores, session: { token: string; user_email: string; provider: string; session_id: string }) {
  await stores.accounts.handleLoginSuccess(session.token, session.user_email, session.provider, session.session_id, null)
  await settle()
}

describe('the account list', () => {
  it('keeps one account for one address in two letter cases, in its place and with its first sign-in time', async () => {
    const stores = await startStores()
    await signIn(stores, 'Ada@Example.test')
    await signIn(stores, 'zed@example.test')
    await settle()
    const first = stores.accounts.accounts.find((a) => a.id === 'other:ada@example.test')!
    vi.setSystemTime(Date.now() + 60_000)
    const again = await signIn(stores, 'ada@EXAMPLE.test')
    await settle()
    expect(stores.accounts.accounts.map((a) => a.id)).toEqual(['other:ada@example.test', 'other:zed@example.test'])
    const refreshed = stores.accounts.accounts[0]
    expect(refreshed).toMatchObject({ addedAt: first.addedAt, displayOrder: 0, token: again.token, sessionId: again.session_id })
    expect(Date.parse(String(refreshed.lastUsedAt))).toBeGreaterThan(Date.parse(String(first.lastUsedAt)))
    expect(stores.accounts.activeAccountId).toBe('other:ada@example.test')
  })

  it('drops an account the service no longer lists and moves the default off it', async () => {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 3)
    const b = mailboxSession('b@example.test', 'b', 3)
    await enter(stores, a)
    await enter(stores, b)
    await stores.accounts.setDefaultMailbox('other:b@example.test')
    await stores.accounts.setDefaultSendFromMailbox('other:b@example.test')
    // Removed elsewhere: the service forgets b's session.
    for (const [token, s] of standIn.sessions) if (s.session_id === b.session_id) standIn.sessions.delete(token)
    await stores.accounts.restorePersistedInboxAccounts()
    expect(stores.accounts.accounts.map((x) => x.id)).toEqual(['other:a@example.test'])
    expect(stores.accounts.defaultMailboxId).toBe('other:a@example.test')
    expect(stores.accounts.defaultSendFromMailboxId).toBeNull()
    expect(storedRegistry().accounts.map((x: { id: string }) => x.id)).toEqual(['other:a@example.test'])
  })

  it('ignores an account list reply that is not a list', async () => {
    const stores = await startStores()
    await enter(stores, mailboxSession('a@example.test', 'a', 3))
    standIn.script('GET /api/sidecar/auth/accounts', { body: { active_session_id: null, accounts: 'nope' } })
    await stores.accounts.restorePersistedInboxAccounts()
    expect(stores.accounts.accounts.map((x) => x.id)).toEqual(['other:a@example.test'])
  })

  it('keeps All Inboxes as the default while one account is left and drops it with the last', async () => {
    const stores = await startStores()
    await enter(stores, mailboxSession('a@example.test', 'a', 3))
    await enter(stores, mailboxSession('b@example.test', 'b', 3))
    await stores.accounts.setDefaultMailbox('__all_inboxes__')
    await stores.accounts.removeAccount('other:b@example.test')
    expect(stores.accounts.defaultMailboxId).toBe('__all_inboxes__')
    expect(stores.accounts.resolvedDefaultMailboxId).toBe('__all_inboxes__')
    expect(storedRegistry().defaultMailboxId).toBe('__all_inboxes__')
    await stores.accounts.removeAccount('other:a@example.test')
    await settle()
    expect(stores.accounts.defaultMailboxId).toBeNull()
    expect(stores.accounts.resolvedDefaultMailboxId).toBeNull()
  })

  it.each([
    ['the first up', 'other:a@example.test', 'up', null, ['a', 'b', 'c']],
    ['the last down', 'other:c@example.test', 'down', null, ['a', 'b', 'c']],
    ['an unknown account', 'other:x@example.test', 'up', null, ['a', 'b', 'c']],
    ['the first down', 'other:a@example.test', 'down', { position: 2, total: 3 }, ['b', 'a', 'c']],
  ] as const)('moves %s', async (_name, id, direction, result, order) => {
    const stores = await startStores()
    for (const name of ['a', 'b', 'c']) await enter(stores, mailboxSession(`${name}@example.test`, name, 1))
    const moved = await stores.accounts.moveAccount(id, direction)
    if (result === null) expect(moved).toBeNull()
    else expect(moved).toMatchObject({ ...result, account: { id } })
    expect(stores.accounts.accounts.map((x) => x.userEmail[0])).toEqual(order)
    expect(stores.accounts.accounts.map((x) => x.displayOrder)).toEqual([0, 1, 2])
  })

  it('refuses defaults that name no inbox', async () => {
    const stores = await startStores()
    await enter(stores, mailboxSession('a@example.test', 'a', 1))
    await expect(stores.accounts.setDefaultMailbox('other:x@example.test')).rejects.toThrow('That inbox is no longer available.')
    await expect(stores.accounts.setDefaultSendFromMailbox('__all_inboxes__')).rejects.toThrow('That inbox is no longer available.')
  })

  it('keeps nothing of the registry in web storage in the desktop runtime', async () => {
    const stores = await startStores({ desktop: true })
    localStorage.setItem(REGISTRY_KEY, JSON.stringify({ accounts: [{ id: 'other:old@example.test', userEmail: 'old@example.test', provider: 'other', token: 'old' }] }))
    expect(await stores.accounts.hydrateStoredAccounts()).toBeNull()
    expect(stores.accounts.accounts).toEqual([])
    await enter(stores, mailboxSession('a@example.test', 'a', 3))
    await stores.accounts.setDefaultMailbox('__all_inboxes__')
    await stores.accounts.moveAccount('other:a@example.test', 'down')
    expect(stores.accounts.accounts).toHaveLength(1)
    expect(localStorage.getItem(REGISTRY_KEY)).toBeNull()
    expect(localStorage.getItem('ostrafen_token')).toBeNull()
    expect(Object.keys(localStorage).filter((key) => localStorage.getItem(key)?.includes(stores.accounts.accounts[0].token!))).toEqual([])
  })
})

describe('the held session', () => {
  it('activates an inbox with a token but no session id without a request', async () => {
    const stores = await startStores()
    await enter(stores, mailboxSession('a@example.test', 'a', 3))
    stores.accounts.accounts = [...stores.accounts.accounts, { id: 'other:t@example.test', userEmail: 't@example.test', provider: 'other', token: 'tok-t', displayOrder: 1 }]
    standIn.requests.length = 0
    api.clearMailAuth()
    await stores.mailbox.switchToAccount('other:t@example.test', { preferCache: true }).catch(() => undefined)
    expect(requestsTo('/api/sidecar/auth/switch')).toEqual([])
    expect(api.getMailToken()).toBe('tok-t')
    expect(stores.accounts).toMatchObject({ activeAccountId: 'other:t@example.test', userEmail: 't@example.test', provider: 'other' })
    expect(localStorage.getItem('ostrafen_user_email')).toBe('t@example.test')
  })

  it('keeps a stored inbox the service cannot reach now: its own token still opens it, without one the reason reaches the caller', async () => {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 3)
    const b = mailboxSession('b@example.test', 'b', 3)
    await enter(stores, a)
    await enter(stores, b)
    // Only the session id is known of a (a list entry of an earlier run).
    stores.accounts.accounts = stores.accounts.accounts.map((x) => (x.id === 'other:a@example.test' ? { ...x, token: undefined } : x))
    api.clearMailAuth()
    api.setMailToken(b.token)
    const unreachable = [...standIn.sessions.values()].filter((s) => s.session_id === a.session_id)
    unreachable.forEach((s) => (s.unavailable = 'Could not connect to imap.example.test:993'))
    // a has no token of its own, so its session is switched to.
    await expect(stores.mailbox.switchToAccount('other:a@example.test')).rejects.toThrow(
      'HTTP 503: {"detail":"Could not connect to imap.example.test:993"}',
    )
    expect(stores.accounts.accounts.map((x) => x.id)).toContain('other:a@example.test')

    // With its own token it falls back to a local activation.
    unreachable.forEach((s) => delete s.unavailable)
    stores.accounts.accounts = stores.accounts.accounts.map((x) => (x.id === 'other:a@example.test' ? { ...x, token: a.token } : x))
    unreachable.forEach((s) => (s.unavailable = 'Could not connect to imap.example.test:993'))
    api.clearMailAuth()
    standIn.requests.length = 0
    const page = await stores.mailbox.switchToAccount('other:a@example.test', { force: true })
    expect(requestsTo('/api/sidecar/auth/switch')).toHaveLength(1)
    expect(api.getMailToken()).toBe(a.token)
    expect(stores.accounts.activeAccountId).toBe('other:a@example.test')
    expect(page).not.toBeNull()
  })

  it('files a Gmail app-password sign-in under "gmail_imap" and reads it through the IMAP routes', async () => {
    const stores = await startStores()
    await signIn(stores, 'Gina@Gmail.test', 'gmail')
    await settle()
    expect(stores.accounts.accounts.map((a) => a.id)).toEqual(['gmail_imap:gina@gmail.test'])
    expect(stores.accounts.provider).toBe('gmail_imap')
    standIn.requests.length = 0
    await stores.mailbox.loadLabels()
    expect(mailRequests().map((r) => r.path)).toEqual(['/api/imap/labels'])
  })
})

describe('signing out', () => {
  it('signs out of the last inbox with log_out=true and ends with "Logged out"', async () => {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 3)
    await enter(stores, a)
    await stores.accounts.logout()
    const removal = requestsTo('/api/sidecar/auth/accounts/').filter((r) => r.method === 'DELETE')
    expect(removal.map((r) => [r.path, r.query])).toEqual([[`/api/sidecar/auth/accounts/${a.session_id}`, { log_out: 'true' }]])
    expect(stores.accounts).toMatchObject({ accounts: [], isAuthenticated: false, activeAccountId: null })
    expect(stores.status).toMatchObject({ statusMessage: 'Logged out', statusTone: 'info' })
    expect(api.getMailToken()).toBeNull()
    expect(localStorage.getItem('ostrafen_user_email')).toBeNull()
    expect(standIn.restoreBlocked).toBe(true)
  })

  it('signs out of one of two inboxes and opens the other', async () => {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 3)
    const b = mailboxSession('b@example.test', 'b', 3)
    await enter(stores, a)
    await enter(stores, b)
    await stores.accounts.logout()
    await settle()
    const removal = requestsTo('/api/sidecar/auth/accounts/').filter((r) => r.method === 'DELETE')
    expect(removal.map((r) => r.query)).toEqual([{}])
    expect(stores.accounts).toMatchObject({ activeAccountId: 'other:a@example.test', isAuthenticated: true })
    expect(stores.status).toMatchObject({ statusMessage: 'Removed b@example.test.' })
    expect(stores.mailbox.messages.map((m) => m.id)).toEqual(['a-1', 'a-2', 'a-3'])
  })

  it('removes an inactive inbox without touching the session or the view', async () => {
    const stores = await startStores()
    await enter(stores, mailboxSession('a@example.test', 'a', 3))
    const b = mailboxSession('b@example.test', 'b', 3)
    await enter(stores, b)
    await stores.mailbox.openFolder('sent')
    await settle()
    const before = { token: api.getMailToken(), folder: stores.mailbox.currentFolder, key: stores.mailbox.loadedMailboxKey, list: stores.mailbox.messages }
    await stores.accounts.removeAccount('other:a@example.test')
    expect(stores.accounts.accounts.map((x) => x.id)).toEqual(['other:b@example.test'])
    expect({ token: api.getMailToken(), folder: stores.mailbox.currentFolder, key: stores.mailbox.loadedMailboxKey, list: stores.mailbox.messages }).toEqual(before)
    expect(stores.accounts).toMatchObject({ activeAccountId: 'other:b@example.test' })
    expect(stores.status).toMatchObject({ statusMessage: 'Removed a@example.test.' })
  })

  it('still removes an inbox whose disconnect fails, and says so', async () => {
    const stores = await startStores()
    await enter(stores, mailboxSession('a@example.test', 'a', 3))
    const b = mailboxSession('b@example.test', 'b', 3)
    await enter(stores, b)
    standIn.script('DELETE /api/sidecar/auth/accounts/*', { networkError: true })
    await stores.accounts.removeAccount('other:a@example.test')
    expect(stores.accounts.accounts.map((x) => x.id)).toEqual(['other:b@example.test'])
    expect(stores.status.statusMessage).toBe('Removed a@example.test from this device, but the server disconnect may need another try.')
    expect(stores.status.statusTone).toBe('warning')
  })
})

describe('checking the session at start', () => {
  it.each([
    ['a 404', { status: 404, body: { detail: 'Not Found' } }, null],
    ['a 401', { status: 401, body: { detail: 'Authentication required' } }, null],
    ['a fetch failure', { networkError: true }, null],
    ['a 500', { status: 500, body: { detail: 'Readiness check failed: disk full' } }, 'Failed to check auth status: Readiness check failed: disk full'],
  ])('shows %s only when it is not expected at start', async (_name, script, shown) => {
    const stores = await startStores()
    standIn.script('POST /api/sidecar/auth/bootstrap', script)
    await expect(stores.accounts.checkAuthStatus()).rejects.toThrow()
    expect(stores.accounts.isAuthenticated).toBe(false)
    expect(stores.status.error).toBe(shown)
  })

  it('restores the newest stored session when none is held', async () => {
    const stores = await startStores()
    standIn.script('POST /api/sidecar/auth/bootstrap', { body: { authenticated: false, token: null, mailbox: null }, times: 1 })
    const a = mailboxSession('a@example.test', 'a', 3)
    const reply = await stores.accounts.checkAuthStatus({ connectedAccountSync: 'blocking' })
    expect(reply).toMatchObject({ authenticated: true, user_email: 'a@example.test', session_id: a.session_id })
    expect(requestsTo('/api/sidecar/auth/restore')).toHaveLength(1)
    expect(stores.accounts).toMatchObject({ isAuthenticated: true, activeAccountId: 'other:a@example.test', userEmail: 'a@example.test' })
    expect(api.getMailToken()).toBe(reply.token)
  })

  it('keeps the default mailbox that opened while the account list was on its way', async () => {
    const stores = await startStores()
    const a = mailboxSession('a@example.test', 'a', 3)
    const b = mailboxSession('b@example.test', 'b', 3)
    const saved = (session: typeof a, displayOrder: number) => ({
      id: `other:${session.user_email}`,
      userEmail: session.user_email,
      provider: 'other',
      token: session.token,
      sessionId: session.session_id,
      displayOrder,
    })
    localStorage.setItem(
      'ostrafen_inbox_accounts',
      JSON.stringify({ accounts: [saved(a, 0), saved(b, 1)], activeAccountId: 'other:a@example.test', defaultMailboxId: 'other:b@example.test' }),
    )
    api.setMailToken(a.token)
    await stores.accounts.hydrateStoredAccounts()
    standIn.script('GET /api/sidecar/auth/accounts', { delayMs: 1_000, times: 1 })
    await stores.accounts.checkAuthStatus({ connectedAccountSync: 'background' })
    await stores.mailbox.openDefaultMailbox({ preferCache: true, skipNetworkIfFresh: true })
    expect(stores.accounts.activeAccountId).toBe('other:b@example.test')
    await settle()
    expect(stores.accounts).toMatchObject({ activeAccountId: 'other:b@example.test', userEmail: 'b@example.test' })
    expect(ids(stores.mailbox.messages)).toEqual(['b-1', 'b-2', 'b-3'])
    expect(standIn.sessions.get(api.getMailToken()!)?.user_email).toBe('b@example.test')
  })

  it('writes sign-in, switch and restore lines with addresses, ids and flags only', async () => {
    const stores = await startStores({ desktop: true })
    const lines: unknown[][] = []
    for (const level of ['log', 'info', 'warn', 'error', 'debug'] as const) {
      vi.spyOn(console, level).mockImplementation((...args: unknown[]) => void lines.push(args))
    }
    const login = await signIn(stores, 'ada@example.test')
    await settle()
    await signIn(stores, 'bob@example.test')
    await settle()
    stores.accounts.accounts = stores.accounts.accounts.map((a) => (a.userEmail === 'ada@example.test' ? { ...a, token: undefined } : a))
    api.clearMailAuth()
    await stores.mailbox.switchToAccount('other:ada@example.test')
    api.clearMailAuth()
    standIn.script('POST /api/sidecar/auth/bootstrap', { body: { authenticated: false, token: null }, times: 1 })
    await stores.accounts.checkAuthStatus()
    await runFor(500)
    expect(requestsTo('/api/sidecar/auth/switch/')).toHaveLength(1)
    expect(requestsTo('/api/sidecar/auth/restore')).toHaveLength(1)
    const secrets = [...standIn.sessions.keys(), login.token, 'app-password']
    const text = JSON.stringify(lines)
    expect(lines.some((args) => args[0] === '[Ostrafen][auth] Mailbox login succeeded')).toBe(true)
    for (const secret of secrets) expect(text).not.toContain(secret)
  })
})
