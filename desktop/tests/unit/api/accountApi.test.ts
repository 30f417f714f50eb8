import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { AccountServiceFake } from '../../support/accountServiceFake'

type AccountApi = typeof import('../../../src/api/accountApi')
let api: AccountApi
let fake: AccountServiceFake
let consoleSpies: ReturnType<typeof vi.spyOn>[]

const TIMED_OUT = 'Ostrafen account request timed out. Check your internet connection and try again.'

beforeEach(async () => {
  vi.resetModules()
  vi.useFakeTimers()
  localStorage.clear()
  fake = new AccountServiceFake()
  vi.stubGlobal('fetch', fake.fetch)
  consoleSpies = (['log', 'info', 'warn', 'error'] as const).map((level) => vi.spyOn(console, level).mockImplementation(() => undefined))
  api = await import('../../../src/api/accountApi')
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

/** Settles a call while fake time runs on, so time limits can fire. */
async function outcome<T>(call: Promise<T>, advanceMs: number): Promise<{ value?: T; error?: string }> {
  const settled = call.then(
    (value) => ({ value }),
    (error: unknown) => ({ error: error instanceof Error ? error.message : String(error) }),
  )
  await vi.advanceTimersByTimeAsync(advanceMs)
  return settled
}

const sentBody = (path: string) => JSON.parse(fake.requestsTo(path).at(-1)!.body)

describe('unauthorized-session handler', () => {
  function slowHandler() {
    const runs: number[] = []
    api.setUnauthorizedSessionHandler(() => {
      runs.push(Date.now())
      return new Promise<void>((resolve) => setTimeout(resolve, 100))
    })
    return runs
  }

  it('runs once for three refused tokens at once, and again for a later refusal', async () => {
    const runs = slowHandler()
    const calls = ['a', 'b', 'c'].map((t) => outcome(api.fetchAccountProfile(`stale-${t}`), 0))
    expect((await Promise.all(calls)).map((o) => o.error)).toEqual(['Not authenticated', 'Not authenticated', 'Not authenticated'])
    expect(runs).toHaveLength(1)
    await vi.advanceTimersByTimeAsync(100)
    await outcome(api.changeAccountPassword('stale-d', { currentPassword: 'x', newPassword: 'y' }), 0)
    expect(runs).toHaveLength(2)
  })

  it.each<[string, () => Promise<unknown>]>([
    ['a refused sign-in, which carries no token', () => api.loginAccount({ email: 'ada@example.test', password: 'wrong' })],
    ['a refused mail token on single sign-on', () => api.loginAccountWithSso(' mail-token ')],
    ['a 403 with a token', () => api.fetchAccountProfile(fake.signIn(fake.addAccount('bo@example.test', 'pw-12345678').email))],
  ])('does not run for %s', async (_name, call) => {
    fake.script('GET /app-auth/me', { status: 403, body: { detail: 'Forbidden' } })
    const runs = slowHandler()
    expect((await outcome(call(), 0)).error).toBeDefined()
    expect(runs).toHaveLength(0)
  })

  it('shares one run between direct triggers and does nothing without a handler', async () => {
    await expect(api.triggerUnauthorizedSessionHandler()).resolves.toBeUndefined()
    const runs = slowHandler()
    const first = api.triggerUnauthorizedSessionHandler()
    expect(api.triggerUnauthorizedSessionHandler()).toBe(first)
    await vi.advanceTimersByTimeAsync(100)
    await first
    expect(runs).toHaveLength(1)
  })
})

describe('time limits', () => {
  it.each<[string, () => Promise<unknown>, string, number, string | null]>([
    ['register answered at 40 s', () => api.registerAccount(registration('new@example.test')), 'POST /app-auth/register', 40_000, null],
    ['sign-in answered at 40 s', () => api.loginAccount({ email: 'ada@example.test', password: 'pw-12345678' }), 'POST /app-auth/login', 40_000, TIMED_OUT],
    ['sign-in answered at 29.9 s', () => api.loginAccount({ email: 'ada@example.test', password: 'pw-12345678' }), 'POST /app-auth/login', 29_900, null],
    ['a lookup answered at 16 s', () => api.lookupAccount({ email: 'ada@example.test' }), 'POST /app-auth/lookup', 16_000, TIMED_OUT],
  ])('%s', async (_name, call, route, delayMs, expected) => {
    fake.addAccount('ada@example.test', 'pw-12345678')
    fake.script(route, { headersDelayMs: delayMs })
    const result = await outcome(call(), 45_000)
    expect(result.error ?? null).toBe(expected)
    if (expected) expect(console.warn).toHaveBeenCalledWith(expect.stringMatching(/^\[Ostrafen API\] Request timed out for \/app-auth\/\S+ after \d+ms$/))
  })

  it('fails a success body that takes 9 s with the body time-out text', async () => {
    fake.script('POST /app-auth/lookup', { bodyDelayMs: 9_000 })
    const result = await outcome(api.lookupAccount({ email: 'ada@example.test' }), 9_000)
    expect(result.error).toBe('Ostrafen account response body read for /app-auth/lookup timed out after 8000ms')
  })

  it('gives "HTTP <status>" for an error body that takes 9 s', async () => {
    fake.script('POST /app-auth/lookup', { status: 502, body: { detail: 'late' }, bodyDelayMs: 9_000 })
    expect((await outcome(api.lookupAccount({ email: 'ada@example.test' }), 9_000)).error).toBe('HTTP 502')
    expect(console.warn).toHaveBeenCalledWith('[Ostrafen API] Error body parse timed out', expect.objectContaining({ status: 502 }))
  })
})

describe('error and body texts', () => {
  const entries = [
    { loc: ['body', 'email'], msg: 'value is not a valid email address', type: 'value_error' },
    { loc: ['body', 'password'], msg: 'String should have at least 8 characters' },
  ]
  it.each<[string, number, unknown, string]>([
    ['a detail text', 409, { detail: 'An account with this email already exists' }, 'An account with this email already exists'],
    ['an empty detail', 400, { detail: '' }, '{"detail":""}'],
    ['no detail', 400, { error: 'nope' }, '{"error":"nope"}'],
    ['two validation entries', 422, { detail: entries }, 'body.email: value is not a valid email address; body.password: String should have at least 8 characters'],
    ['entries of other shapes', 422, { detail: ['plain', { loc: [null, '', 'x'], msg: 'bad' }, { msg: 'no place' }, { code: 7 }, ''] }, 'plain; x: bad; no place; {"code":7}'],
    ['an object detail', 400, { detail: { reason: 'locked' } }, '{"reason":"locked"}'],
    ['a body that is not JSON', 502, '<html>Bad gateway</html>', '<html>Bad gateway</html>'],
    ['an empty body', 500, '', 'HTTP 500'],
    ['an empty success body', 200, '', 'Empty response body (HTTP 200)'],
    ['a success body that is not JSON', 200, 'ok!', 'Invalid JSON response: ok!'],
  ])('%s', async (_name, status, body, expected) => {
    fake.script('POST /app-auth/forgot-password', { status, body })
    expect((await outcome(api.requestPasswordReset({ email: 'ada@example.test' }), 0)).error).toBe(expected)
  })

  it('keeps the status on the error and fails with the transport error when nothing answers', async () => {
    fake.script('POST /app-auth/forgot-password', { status: 418, body: { detail: 'teapot' } })
    const failure = await api.requestPasswordReset({ email: 'a@b.test' }).catch((e: unknown) => e)
    expect(failure).toBeInstanceOf(api.AccountApiError)
    expect(failure).toMatchObject({ message: 'teapot', status: 418 })
    fake.script('POST /app-auth/lookup', { networkError: true })
    expect((await outcome(api.lookupAccount({ email: 'a@b.test' }), 0)).error).toBe('Failed to fetch')
  })

  it('never fails a sign-out', async () => {
    fake.script('POST /app-auth/logout', { networkError: true, times: 1 })
    await expect(api.logoutAccount('whatever')).resolves.toBeUndefined()
    await expect(api.logoutAccount('not-a-session')).resolves.toBeUndefined()
    fake.script('POST /app-auth/logout', { headersDelayMs: 60_000 })
    expect(await outcome(api.logoutAccount('slow'), 15_000)).toEqual({ value: undefined })
  })
})

function registration(email: string) {
  return {
    email,
    password: 'pw-12345678',
    primaryMailboxEmail: 'inbox@example.test',
    primaryMailboxProvider: 'gmail',
    locale: 'en-GB',
    timezone: 'Europe/Berlin',
    onboarding: { savedInboxCount: 1, currentMailboxId: 'gmail:inbox@example.test' },
  }
}

describe('operations', () => {
  it('cleans what it sends: trimmed, lower-cased addresses and trimmed codes; passwords untouched', async () => {
    const account = fake.addAccount('ada@example.test', ' pw with blanks ')
    await api.lookupAccount({ email: '  Ada@Example.TEST ' })
    expect(sentBody('/app-auth/lookup')).toEqual({ email: 'ada@example.test' })
    await api.resendVerificationEmail({ email: ' ADA@example.test' })
    expect(sentBody('/app-auth/resend-verification')).toEqual({ email: 'ada@example.test' })
    await api.requestPasswordReset({ email: ' Ada@example.test ' })
    const code = fake.resetCodes.get(account.email)!
    await api.resetAccountPassword({ token: ` ${code}\n`, newPassword: ' new password ' })
    expect(sentBody('/app-auth/reset-password')).toEqual({ token: code, newPassword: ' new password ' })
    const session = await api.loginAccount({ email: 'ada@example.test', password: ' new password ' })
    const moved = await api.changeAssociatedEmail(session.token, { newEmail: ' Ada.New@Example.test ', password: ' new password ' })
    expect(sentBody('/app-auth/me/change-associated-email')).toEqual({ newEmail: 'ada.new@example.test', password: ' new password ' })
    expect(moved).toMatchObject({ token: session.token, account: { email: 'ada.new@example.test' } })
    const request = fake.requestsTo('/app-auth/me/change-associated-email')[0]
    expect(request.headers).toMatchObject({ authorization: `Bearer ${session.token}`, 'content-type': 'application/json' })
  })

  it('carries a registration through the e-mail code, the profile and the onboarding', async () => {
    const reply = await api.registerAccount(registration('new@example.test'))
    expect(reply).toEqual({
      success: true,
      requiresEmailVerification: true,
      email: 'new@example.test',
      message: 'Check your email for a verification code.',
    })
    expect(sentBody('/app-auth/register')).toEqual(registration('new@example.test'))
    await expect(api.verifyAccountEmail({ token: '000000x' })).rejects.toThrow('Invalid or expired verification code')
    const session = await api.verifyAccountEmail({ token: ` ${fake.verificationCodes.get('new@example.test')} ` })
    expect(session).toEqual({ token: expect.stringMatching(/^acct-/), sessionId: expect.any(String), expiresAt: expect.any(String), account: expect.objectContaining({ email: 'new@example.test' }) })
    const profile = await api.fetchAccountProfile(session.token)
    expect(profile).toEqual(session)
    const onboarded = await api.completeAccountOnboarding(session.token, {
      demographics: { gender: 'female', birthday: '1990-04-01' },
      primaryMailboxEmail: 'inbox@example.test',
      primaryMailboxProvider: 'gmail',
      locale: null,
      timezone: null,
      onboarding: { savedInboxCount: 1, currentMailboxId: null },
    })
    expect(onboarded).toMatchObject({ token: session.token, account: { onboarding: { demographics: { gender: 'female', birthday: '1990-04-01' } } } })
    await api.changeAccountPassword(session.token, { currentPassword: 'pw-12345678', newPassword: 'pw-87654321' })
    await api.logoutAccount(session.token)
    await expect(api.fetchAccountProfile(session.token)).rejects.toThrow('Not authenticated')
    expect((await api.loginAccount({ email: 'new@example.test', password: 'pw-87654321' })).account.email).toBe('new@example.test')
  })

  it('signs in with a mail session token', async () => {
    fake.addAccount('inbox@example.test', 'pw-12345678')
    fake.mailTokens.set('mail-jwt', 'inbox@example.test')
    const session = await api.loginAccountWithSso('  mail-jwt ')
    expect(session.account.email).toBe('inbox@example.test')
    expect(fake.requestsTo('/app-auth/login-sso')[0].headers.authorization).toBe('Bearer mail-jwt')
  })
})

describe('diagnostics', () => {
  const logged = () =>
    consoleSpies
      .flatMap((spy) => spy.mock.calls)
      .map((args) => args.map((a) => (typeof a === 'string' ? a : JSON.stringify(a) ?? String(a))).join(' '))

  it('logs shapes only, never a token, password or code, while the switch is on', async () => {
    localStorage.setItem('ostrafen.debug.accountApi', '1')
    await api.registerAccount(registration('new@example.test'))
    const code = fake.verificationCodes.get('new@example.test')!
    const session = await api.verifyAccountEmail({ token: code })
    await api.fetchAccountProfile(session.token)
    await api.fetchAccountProfile('stale-token').catch(() => undefined)
    const lines = logged()
    expect(lines).toContain('[Ostrafen API] Request completed with parsed body {"path":"/app-auth/verify-email","shape":{"kind":"object","keys":["account","expiresAt","sessionId","token"]}}')
    expect(lines).toContain('[Ostrafen API] Parsed error detail {"status":401,"detail":"Not authenticated"}')
    for (const secret of [session.token, 'pw-12345678', code, 'stale-token']) {
      expect(lines.filter((l) => l.includes(secret))).toEqual([])
    }
  })

  it('writes no debug lines unless the switch holds "1"', async () => {
    localStorage.setItem('ostrafen.debug.accountApi', 'true')
    await api.lookupAccount({ email: 'a@b.test' })
    expect(logged().filter((l) => l.startsWith('[Ostrafen API]'))).toEqual([])
  })

  it.each<[unknown, unknown]>([
    [null, { kind: 'null' }],
    [[1, 2], { kind: 'array', length: 2 }],
    [{ b: 1, a: { secret: 'x' } }, { kind: 'object', keys: ['a', 'b'] }],
    [7, { kind: 'number', value: '7' }],
  ])('describes %j as %j', (value, shape) => {
    expect(api.shapeOf(value)).toEqual(shape)
  })
})
