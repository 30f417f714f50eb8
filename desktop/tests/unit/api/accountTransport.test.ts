import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { WAIT } from '../../support/deferred'
import { AccountServiceFake } from '../../support/accountServiceFake'
import { hostHttp } from '../../support/hostHttp'
import { installFakeShell, uninstallFakeShell, type FakeShell } from '../../support/shell'

type Transport = typeof import('../../../src/api/accountTransport')
let transport: Transport
let fake: AccountServiceFake
let warn: ReturnType<typeof vi.spyOn>

const SETTINGS = ['PAGORA_PUBLIC_OSTRAFEN_ADMIN_API', 'KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL', 'KRELL_OSTRAFEN_SYNC_API_BASE_URL']
const HOSTED = 'https://account.ostrafen.invalid/api'
const LOOPBACK = 'http://127.0.0.1:8011/api'

beforeEach(async () => {
  vi.resetModules()
  for (const name of [...SETTINGS, 'KRELL_OSTRAFEN_USE_REMOTE_ACCOUNT_API']) vi.stubEnv(name, '')
  window.happyDOM.setURL('https://app.ostrafen.test/')
  fake = new AccountServiceFake()
  vi.spyOn(console, 'info').mockImplementation(() => undefined)
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  transport = await import('../../../src/api/accountTransport')
})

afterEach(() => {
  uninstallFakeShell()
  vi.useRealTimers()
  vi.unstubAllEnvs()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

interface BaseCase {
  build: 'dev' | 'prod' | 'neither'
  page?: string
  desktop?: boolean
  remote?: string
  settings?: Record<string, string>
}

describe('resolveAccountApiBase', () => {
  it.each<[string, BaseCase, string, string]>([
    ['"/api/" in a production build', { build: 'prod', settings: { KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL: '/api/' } }, HOSTED, 'KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL->hosted-admin'],
    ['a relative "/api/v2" in a production build', { build: 'prod', settings: { PAGORA_PUBLIC_OSTRAFEN_ADMIN_API: ' /api/v2 ' } }, HOSTED, 'PAGORA_PUBLIC_OSTRAFEN_ADMIN_API->hosted-admin'],
    ['an address ending in three slashes', { build: 'prod', settings: { KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL: ' https://acct.example.test/v1/// ' } }, 'https://acct.example.test/v1/api', 'KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL'],
    ['an address already ending in /api/', { build: 'prod', settings: { KRELL_OSTRAFEN_SYNC_API_BASE_URL: 'https://acct.example.test/api/' } }, 'https://acct.example.test/api', 'KRELL_OSTRAFEN_SYNC_API_BASE_URL'],
    ['the first non-blank setting', { build: 'prod', settings: { PAGORA_PUBLIC_OSTRAFEN_ADMIN_API: '  ', KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL: 'https://a.test', KRELL_OSTRAFEN_SYNC_API_BASE_URL: 'https://b.test' } }, 'https://a.test/api', 'KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL'],
    ['a page on 127.0.0.1:3140', { build: 'prod', page: 'http://127.0.0.1:3140/', settings: { KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL: 'https://a.test' } }, LOOPBACK, 'desktop-loopback-admin(dev-shell)'],
    ['a page on localhost with ?hostkit-dev', { build: 'prod', page: 'http://LOCALHOST/?hostkit-dev', desktop: true }, LOOPBACK, 'desktop-loopback-admin(dev-shell)'],
    ['a page on [::1]:3140', { build: 'prod', page: 'http://[::1]:3140/inbox' }, LOOPBACK, 'desktop-loopback-admin(dev-shell)'],
    ['a page on 127.0.0.1 without a port', { build: 'prod', page: 'http://127.0.0.1/' }, HOSTED, 'web-implicit-production'],
    ['https on 127.0.0.1:443', { build: 'prod', page: 'https://127.0.0.1/?other' }, HOSTED, 'web-implicit-production'],
    ['a development build', { build: 'dev', settings: { KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL: 'https://a.test' } }, LOOPBACK, 'desktop-loopback-admin(krell-dev)'],
    ['a development build with the remote switch and a relative setting', { build: 'dev', remote: ' Yes ', settings: { KRELL_OSTRAFEN_SYNC_API_BASE_URL: '/api' } }, LOOPBACK, 'KRELL_OSTRAFEN_SYNC_API_BASE_URL->8011-admin'],
    ['the remote switch with no setting', { build: 'dev', remote: 'TRUE' }, HOSTED, 'implicit-remote-hosted'],
    ['a switch text that is not on', { build: 'dev', remote: 'on' }, LOOPBACK, 'desktop-loopback-admin(krell-dev)'],
    ['no setting in the desktop runtime', { build: 'prod', desktop: true }, HOSTED, 'hostkit-implicit-production'],
    ['no setting in a desktop non-production build', { build: 'neither', desktop: true }, LOOPBACK, 'hostkit-implicit-local'],
    ['no setting in a production browser', { build: 'prod' }, HOSTED, 'web-implicit-production'],
    ['no setting in another browser build', { build: 'neither' }, LOOPBACK, 'web-implicit-development'],
  ])('%s', (_name, c, baseUrl, source) => {
    vi.stubEnv('DEV', c.build === 'dev')
    vi.stubEnv('PROD', c.build === 'prod')
    if (c.remote) vi.stubEnv('KRELL_OSTRAFEN_USE_REMOTE_ACCOUNT_API', c.remote)
    for (const [name, value] of Object.entries(c.settings ?? {})) vi.stubEnv(name, value)
    if (c.page) window.happyDOM.setURL(c.page)
    if (c.desktop) installFakeShell()
    expect(transport.resolveAccountApiBase()).toEqual({ baseUrl, source })
    expect(transport.accountApiBaseUrl()).toBe(baseUrl)
  })

  it('warns when a development build is pointed at the mail service proxy', () => {
    vi.stubEnv('DEV', true)
    vi.stubEnv('KRELL_OSTRAFEN_USE_REMOTE_ACCOUNT_API', '1')
    vi.stubEnv('PAGORA_PUBLIC_OSTRAFEN_ADMIN_API', '/api/')
    transport.resolveAccountApiBase()
    expect(warn).toHaveBeenCalledWith(
      '[Ostrafen] PAGORA_PUBLIC_OSTRAFEN_ADMIN_API points at /api (mail sidecar proxy). Account routes need the admin backend. Using http://127.0.0.1:8011/api.',
    )
  })

  it('is evaluated anew on every call', () => {
    vi.stubEnv('PROD', true)
    vi.stubEnv('DEV', false)
    expect(transport.resolveAccountApiBase().source).toBe('web-implicit-production')
    vi.stubEnv('KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL', 'https://later.test')
    expect(transport.resolveAccountApiBase()).toEqual({ baseUrl: 'https://later.test/api', source: 'KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL' })
  })

  it('gives the release build the reserved placeholder address and the e2e build its own', async () => {
    const { default: config } = await import('../../../vite.config')
    const saved = process.env.KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL
    try {
      for (const [mode, expected] of [
        ['production', 'https://account.ostrafen.invalid'],
        ['e2e', 'https://account.e2e.invalid'],
      ]) {
        delete process.env.KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL
        await (config as (env: { mode: string; command: string }) => unknown)({ mode, command: 'build' })
        expect(process.env.KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL).toBe(expected)
        expect(new URL(expected).hostname.endsWith('.invalid')).toBe(true)
      }
    } finally {
      if (saved === undefined) delete process.env.KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL
      else process.env.KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL = saved
    }
  })
})

describe('accountApiFetch', () => {
  const ADDRESS = 'https://account.ostrafen.invalid/api/app-auth/me'
  const report = { source: 'ostrafen-account-api', path: '/app-auth/me' }

  /** Desktop shell whose HTTP plugin reaches the fake; the page's own fetch is refused as cross-origin. */
  function desktopWithPluginOnly(): { shell: FakeShell; http: ReturnType<typeof hostHttp> } {
    const http = hostHttp({ fetch: fake.fetch })
    const shell = installFakeShell({ metadata: { platform: 'linux' }, replies: http.replies() })
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Failed to fetch')))
    return { shell, http }
  }

  const forwarded = (shell: FakeShell) =>
    shell.callsOf('log_message').map((c) => ({ ...c.args, context: JSON.parse(String(c.args.context)) }))

  it('falls back to the HTTP plugin in the desktop runtime when the page may not reach the service', async () => {
    const { shell, http } = desktopWithPluginOnly()
    const token = fake.signIn(fake.addAccount('ada@example.test', 'correct horse').email)
    const response = await transport.accountApiFetch(ADDRESS, { headers: { Authorization: `Bearer ${token}` } }, report)
    expect(response.status).toBe(200)
    expect((await response.json()).account.email).toBe('ada@example.test')
    expect(http.sent).toEqual([ADDRESS])
    expect(warn).toHaveBeenCalledWith(
      '[Admin API] Browser fetch failed in packaged Hostkit runtime, falling back to Hostkit HTTP plugin...',
      expect.any(TypeError),
    )
    expect(shell.calls.map((c) => c.cmd)).toEqual(['plugin:http|fetch', 'plugin:http|fetch_send', 'plugin:http|fetch_read_body'])
  })

  it('reports a failed status of the fallback with transport "hostkit-http"', async () => {
    const { shell } = desktopWithPluginOnly()
    const response = await transport.accountApiFetch(ADDRESS, {}, report)
    expect(response.status).toBe(401)
    await vi.waitFor(() => expect(shell.callsOf('log_message')).toHaveLength(1), WAIT)
    expect(forwarded(shell)[0]).toMatchObject({
      level: 'error',
      source: 'ostrafen-account-api',
      message: 'Admin API request failed',
      context: { method: 'GET', path: '/app-auth/me', status: 401, transport: 'hostkit-http', responseBody: '{"detail":"Not authenticated"}' },
    })
  })

  it('uses the page fetch alone in a plain browser and fails with its error', async () => {
    const refused = new TypeError('Failed to fetch')
    vi.stubGlobal('fetch', () => Promise.reject(refused))
    await expect(transport.accountApiFetch(ADDRESS, { method: 'post' }, report)).rejects.toBe(refused)
  })

  it('reports a request that got no response, waits for the report, then fails with the last error', async () => {
    const http = hostHttp({ fetch: () => Promise.reject(new Error('could not resolve host account.ostrafen.invalid')) })
    const shell = installFakeShell({ metadata: { platform: 'linux' }, replies: http.replies() })
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Failed to fetch')))
    await expect(transport.accountApiFetch(ADDRESS, { method: 'post' }, report)).rejects.toBe(
      'could not resolve host account.ostrafen.invalid',
    )
    expect(forwarded(shell)).toEqual([
      expect.objectContaining({
        message: 'Admin API request threw before a response was received',
        context: expect.objectContaining({
          method: 'POST',
          path: '/app-auth/me',
          transport: 'hostkit-http',
          requestOrigin: 'https://app.ostrafen.test',
          error: 'could not resolve host account.ostrafen.invalid',
        }),
      }),
    ])
  })

  it('sends the plugin cancel when the caller aborts', async () => {
    const { shell, http } = desktopWithPluginOnly()
    fake.script('GET /app-auth/me', { headersDelayMs: 5_000 })
    const controller = new AbortController()
    const request = transport.accountApiFetch(ADDRESS, { signal: controller.signal }, report)
    await vi.waitFor(() => expect(shell.callsOf('plugin:http|fetch_send')).toHaveLength(1), WAIT)
    controller.abort()
    await expect(request).rejects.toThrow()
    expect(shell.callsOf('plugin:http|fetch_cancel')).toEqual([expect.objectContaining({ args: { rid: 1 } })])
    expect(http.cancelled).toEqual([1])
  })

  it('hands a 503 back at once and reports its body cut at 500 characters', async () => {
    vi.useFakeTimers()
    vi.stubEnv('DEV', false)
    vi.stubEnv('PROD', true)
    const shell = installFakeShell({ metadata: { platform: 'linux' } })
    const body = `upstream down ${'x'.repeat(600)}`
    fake.script('GET /app-auth/me', { status: 503, body, bodyDelayMs: 1_000 })
    vi.stubGlobal('fetch', fake.fetch)
    const response = await transport.accountApiFetch(ADDRESS, {}, report)
    // The caller has the response before the report's copy of the body is read.
    expect(response.status).toBe(503)
    expect(shell.callsOf('log_message')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1_000)
    expect(await response.text()).toBe(body)
    const [line] = forwarded(shell)
    expect(line.context.responseBody).toBe(`${body.slice(0, 500)}...`)
    expect(line.context).toMatchObject({ status: 503, transport: 'fetch', adminApiBaseUrl: HOSTED })
  })

  it('masks echoed passwords, codes and tokens in the reported body', async () => {
    vi.useFakeTimers()
    const shell = installFakeShell({ metadata: { platform: 'linux' } })
    const body = JSON.stringify({
      detail: [{ loc: ['body', 'password'], msg: 'too short', input: 'hunter22' }],
      token: 'abc.def',
    })
    fake.script('GET /app-auth/me', { status: 422, body })
    vi.stubGlobal('fetch', fake.fetch)
    await transport.accountApiFetch(ADDRESS, {}, report)
    await vi.advanceTimersByTimeAsync(0)
    const reported = forwarded(shell)[0].context.responseBody as string
    expect(reported).not.toContain('hunter22')
    expect(reported).not.toContain('abc.def')
    expect(JSON.parse(reported)).toEqual({
      detail: [{ loc: ['body', 'password'], msg: 'too short', input: '<redacted>' }],
      token: '<redacted>',
    })
  })

  it('gives up on a diagnostic body after 2,500 ms and reports without it', async () => {
    vi.useFakeTimers()
    const shell = installFakeShell({ metadata: { platform: 'linux' } })
    fake.script('GET /app-auth/me', { status: 500, body: 'slow', bodyDelayMs: 10_000 })
    vi.stubGlobal('fetch', fake.fetch)
    await transport.accountApiFetch(ADDRESS, {}, report)
    await vi.advanceTimersByTimeAsync(2_500)
    expect(warn).toHaveBeenCalledWith(
      '[Admin API] Timed out while reading diagnostic error body',
      expect.objectContaining({ status: 500, error: 'Admin API error body read for /app-auth/me timed out after 2500ms' }),
    )
    expect(forwarded(shell)[0].context.responseBody).toBeNull()
  })
})
