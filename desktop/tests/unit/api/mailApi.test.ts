import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MailApiStandIn, PRODUCTION_IDENTITY } from '../../support/mailApiStandIn'
import { installFakeShell, uninstallFakeShell, type FakeShell } from '../../support/shell'

type MailApi = typeof import('../../../src/api/mailApi')
let api: MailApi
let standIn: MailApiStandIn
let consoleLog: { info: ReturnType<typeof vi.spyOn>; warn: ReturnType<typeof vi.spyOn>; error: ReturnType<typeof vi.spyOn> }

const NOT_SIDECAR = 'Port 8009 is not the Ostrafen sidecar API. Stop backend/admin server on 8009 and restart.'

beforeEach(async () => {
  vi.resetModules()
  vi.useFakeTimers()
  localStorage.clear()
  standIn = new MailApiStandIn({ messagesPerFolder: 5 })
  vi.stubGlobal('fetch', standIn.fetch)
  consoleLog = {
    info: vi.spyOn(console, 'info').mockImplementation(() => undefined),
    warn: vi.spyOn(console, 'warn').mockImplementation(() => undefined),
    error: vi.spyOn(console, 'error').mockImplementation(() => undefined),
  }
  api = await import('../../../src/api/mailApi')
  // Loaded up front so that fake time alone decides what runs when.
  await import('../../../src/platform/hostkitCore')
  await import('../../../src/platform/hostkitEvent')
})

/** Lets queued work (lazy module loads, forwarded logs) finish at the current fake time. */
async function settle() {
  await vi.dynamicImportSettled()
  await vi.advanceTimersByTimeAsync(0)
}

afterEach(() => {
  uninstallFakeShell()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

const logMessages = (shell: FakeShell) =>
  shell.callsOf('log_message').map((c) => `${String(c.args.level)}: ${String(c.args.message)}`)

/** Desktop shell whose service is already up and compatible, identity verified. */
async function verifiedDesktop(): Promise<FakeShell> {
  const shell = installFakeShell()
  await api.ensureSidecarIsRunning()
  await settle()
  expect(api.isSidecarIdentityVerified()).toBe(true)
  return shell
}

describe('compatibility verdict', () => {
  const prod = PRODUCTION_IDENTITY
  it.each<[string, Record<string, unknown>, string | null]>([
    ['packaged production', prod, null],
    ['an empty record', {}, null],
    ['only empty env files', { env_sources: [] }, null],
    ['a marker with blanks around it', { ...prod, marker: `  ${prod.marker} ` }, null],
    ['an https admin address in capitals', { ...prod, admin_backend_url: 'HTTPS://admin.example' }, null],
    ['another service', { ...prod, service: 'other-api' }, NOT_SIDECAR],
    [
      'a development service with env files',
      { service: 'ostrafen-sidecar', packaged: false, pid: 7, env_sources: ['a', 'b'] },
      'A development Ostrafen sidecar is already using port 8009 (pid 7). Quit the debug sidecar before opening the production app. Loaded env files: a, b.',
    ],
    [
      'an old marker',
      { ...prod, marker: 'old', pid: 41 },
      "An incompatible sidecar (version old) is already using port 8009 (pid 41). Please quit that process or run 'lsof -ti :8009 | xargs kill' and restart Ostrafen.",
    ],
    [
      'a staging environment',
      { ...prod, runtime_env: ' Staging' },
      'The sidecar on port 8009 (pid 4242) is running with OSTRAFEN_ENV=staging. Quit that process and reopen the production app.',
    ],
    [
      'a plain http admin address',
      { ...prod, admin_backend_url: 'http://127.0.0.1:8011', env_sources: ['.env.production'] },
      'The sidecar on port 8009 (pid 4242) is pointed at a non-production admin backend: http://127.0.0.1:8011. Quit that process and reopen the production app. Loaded env files: .env.production.',
    ],
    [
      'an https scheme with nothing after it',
      { ...prod, admin_backend_url: 'https://' },
      'The sidecar on port 8009 (pid 4242) is pointed at a non-production admin backend: https://. Quit that process and reopen the production app.',
    ],
    [
      'no bridge token and no pid',
      { ...prod, pid: undefined, mail_oauth_bridge_configured: false },
      'The sidecar on port 8009 is missing MAIL_OAUTH_BRIDGE_TOKEN. Restart the production sidecar with the packaged production env.',
    ],
  ])('%s', (_name, reply, expected) => {
    expect(api.sidecarCompatibilityProblem(reply)).toBe(expected)
  })

  it('refuses an HTML page on the identity route even though the verdict of an empty record passes', async () => {
    installFakeShell()
    standIn.script('GET /api/sidecar-id', { status: 200, body: '<!doctype html><title>admin</title>' })
    await expect(api.verifySidecarIdentity()).rejects.toThrow(NOT_SIDECAR)
    expect(api.lastSidecarIdentity()).toMatchObject({ service: null, marker: null, pid: null, port: null })
  })

  it('fails an identity probe that gets no success status', async () => {
    installFakeShell()
    standIn.script('GET /api/sidecar-id', { status: 503, body: { detail: 'starting' } })
    await expect(api.verifySidecarIdentity()).rejects.toThrow(
      'Sidecar identity check failed. Ensure sidecar is running on port 8009.',
    )
  })

  it('aborts an identity probe after 1,200 ms', async () => {
    installFakeShell()
    standIn.script('GET /api/sidecar-id', { delayMs: 5_000 })
    const probe = api.verifySidecarIdentity()
    const outcome = expect(probe).rejects.toThrow(/aborted/i)
    await vi.advanceTimersByTimeAsync(1_200)
    await outcome
    expect(consoleLog.warn).toHaveBeenCalledWith(
      '[Ostrafen][sidecar-probe] Probe failed',
      expect.objectContaining({ address: 'http://127.0.0.1:8009/api/sidecar-id', timeoutMs: 1200 }),
    )
  })
})

describe('ensureSidecarIsRunning', () => {
  it('reuses a compatible service without asking the shell to start one', async () => {
    const shell = await verifiedDesktop()
    expect(shell.callsOf('start_sidecar')).toHaveLength(0)
    expect(logMessages(shell)).toEqual(['info: Reusing sidecar already listening on port 8009'])
  })

  it('refuses an incompatible service and starts nothing', async () => {
    standIn.identity = { ...PRODUCTION_IDENTITY, packaged: false, pid: 41 }
    const shell = installFakeShell()
    await expect(api.ensureSidecarIsRunning()).rejects.toThrow(
      'A development Ostrafen sidecar is already using port 8009 (pid 41). Quit the debug sidecar before opening the production app.',
    )
    await settle()
    expect(shell.callsOf('is_sidecar_running')).toHaveLength(0)
    expect(shell.callsOf('start_sidecar')).toHaveLength(0)
    expect(logMessages(shell)).toEqual(['error: Refusing to reuse incompatible sidecar already on port 8009'])
    // Every request that waits fails with the same text.
    await expect(api.apiRequest('/gmail/inbox')).rejects.toThrow('A development Ostrafen sidecar')
  })

  it.each<[string, unknown, boolean]>([
    ['not running', false, true],
    ['asking fails', () => { throw 'Failed to access app state' }, true],
    ['already running', true, false],
  ])('starts the bundled service when nothing answers and the shell says %s', async (_name, running, expectStart) => {
    let started = 0
    const shell = installFakeShell()
      .reply('is_sidecar_running', running)
      .reply('start_sidecar', () => {
        started += 1
        return 'Sidecar spawned and monitoring started.'
      })
    // No reply for the first probe and two attempts of the wait.
    standIn.script('GET /api/sidecar-id', { networkError: true, times: 3 })
    const run = api.ensureSidecarIsRunning()
    await vi.advanceTimersByTimeAsync(1_000)
    await run
    await settle()
    expect(started).toBe(expectStart ? 1 : 0)
    expect(shell.calls.map((c) => c.cmd).filter((c) => c !== 'log_message')).toEqual(
      expectStart ? ['is_sidecar_running', 'start_sidecar'] : ['is_sidecar_running'],
    )
    expect(logMessages(shell)).toEqual([
      'warn: No reusable sidecar detected on port 8009; attempting bundled sidecar startup',
      'info: Bundled sidecar is ready',
    ])
    expect(api.isSidecarIdentityVerified()).toBe(true)
  })

  it('starts once more when the first wait runs out, then waits again', async () => {
    let starts = 0
    const shell = installFakeShell()
      .reply('is_sidecar_running', false)
      .reply('start_sidecar', () => {
        starts += 1
        return 'Sidecar spawned and monitoring started.'
      })
    vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) =>
      starts < 2 ? Promise.reject(new TypeError('Failed to fetch')) : standIn.fetch(input, init),
    )
    const run = api.ensureSidecarIsRunning()
    await vi.advanceTimersByTimeAsync(11_999)
    expect(starts).toBe(1)
    await vi.advanceTimersByTimeAsync(1_000)
    await run
    await settle()
    expect(starts).toBe(2)
    expect(logMessages(shell).at(-1)).toBe('info: Bundled sidecar became ready after recovery start')
  })

  it('fails with the last failure when both waits run out, and the next caller starts over', async () => {
    const shell = installFakeShell().reply('is_sidecar_running', false).reply('start_sidecar', 'ok')
    vi.stubGlobal('fetch', () => Promise.reject(new TypeError('Failed to fetch')))
    const run = api.ensureSidecarIsRunning()
    const outcome = expect(run).rejects.toThrow('Sidecar not ready yet: Failed to fetch')
    await vi.advanceTimersByTimeAsync(25_000)
    await outcome
    expect(shell.callsOf('start_sidecar')).toHaveLength(2)
    vi.stubGlobal('fetch', standIn.fetch)
    await api.ensureSidecarIsRunning()
    expect(api.isSidecarIdentityVerified()).toBe(true)
  })

  it('checks the service again after a request the network refused, and has the shell start a new one', async () => {
    const shell = (await verifiedDesktop())
      .reply('is_sidecar_running', false)
      .reply('start_sidecar', 'Sidecar spawned and monitoring started.')
    standIn.script('GET /api/features', { networkError: true, times: 1 })
    await expect(api.apiRequest('/features')).rejects.toThrow()
    expect(api.isSidecarIdentityVerified()).toBe(false)
    // The killed service is still gone at the next request's first probe.
    standIn.script('GET /api/sidecar-id', { networkError: true, times: 1 })
    const next = api.apiRequest('/features')
    await vi.advanceTimersByTimeAsync(1_000)
    await expect(next).resolves.toMatchObject({ version: '2.0.0' })
    expect(shell.callsOf('start_sidecar')).toHaveLength(1)
    expect(api.isSidecarIdentityVerified()).toBe(true)
  })

  it('fails the run with the shell text when start_sidecar fails', async () => {
    installFakeShell()
      .reply('is_sidecar_running', false)
      .reply('start_sidecar', () => {
        throw '[hostkit] Port 8009 is still occupied after cleanup. Refusing to reuse a stale sidecar process.'
      })
    standIn.script('GET /api/sidecar-id', { networkError: true })
    await expect(api.ensureSidecarIsRunning()).rejects.toThrow(
      '[hostkit] Port 8009 is still occupied after cleanup. Refusing to reuse a stale sidecar process.',
    )
  })

  it('shares one run between concurrent callers and never probes again once verified', async () => {
    const shell = installFakeShell().reply('is_sidecar_running', false).reply('start_sidecar', 'ok')
    standIn.script('GET /api/sidecar-id', { networkError: true, times: 2 })
    const runs = Promise.all([api.ensureSidecarIsRunning(), api.ensureSidecarIsRunning(), api.ensureSidecarIsRunning()])
    await vi.advanceTimersByTimeAsync(1_000)
    await runs
    expect(shell.callsOf('start_sidecar')).toHaveLength(1)
    const probes = standIn.requestsTo('/api/sidecar-id').length
    await api.ensureSidecarIsRunning()
    await api.apiRequest('/features')
    await api.useMailApi().checkFeatures()
    expect(standIn.requestsTo('/api/sidecar-id')).toHaveLength(probes)
  })

  it('does nothing in a plain browser', async () => {
    await api.ensureSidecarIsRunning()
    expect(standIn.requests).toHaveLength(0)
  })
})

describe('apiResponse and apiRequest', () => {
  it.each<[string, Parameters<MailApiStandIn['script']>[1], unknown]>([
    ['accepts the service header', { body: { ok: 1 } }, { ok: 1 }],
    ['accepts a reply without the header', { body: { ok: 2 }, serviceHeader: null }, { ok: 2 }],
    [
      'refuses a reply from another program',
      { body: { ok: 3 }, serviceHeader: 'other' },
      new Error('Request was not served by sidecar. Ensure only sidecar is bound to port 8009 and restart hostkit dev.'),
    ],
    ['passes an error body on as it came', { status: 500, body: { detail: 'boom' } }, new Error('HTTP 500: {"detail":"boom"}')],
    ['keeps an empty error body empty', { status: 500, body: '' }, new Error('HTTP 500: ')],
    [
      'names an admin server that answered',
      { status: 400, body: { detail: 'Google sign-in is configured on this server only' } },
      new Error('Backend/admin server responded to auth request. Sidecar must own port 8009 for OAuth.'),
    ],
    ['refuses a body that is not JSON', { body: 'plain words' }, new Error('Invalid JSON response: plain words')],
    ['refuses an empty success body', { body: '' }, new Error('Invalid JSON response: ')],
  ])('%s', async (_name, script, expected) => {
    await verifiedDesktop()
    standIn.script('GET /api/sidecar/mailbox/messages', script)
    const client = api.useMailApi()
    const call = client.apiRequest('/sidecar/mailbox/messages')
    if (expected instanceof Error) {
      await expect(call).rejects.toThrow(expected.message)
      if (!expected.message.startsWith('Invalid JSON')) expect(client.error.value).toBe(expected.message)
    } else {
      expect(await call).toEqual(expected)
      expect(client.error.value).toBeNull()
    }
    expect(client.isLoading.value).toBe(false)
  })

  it('builds headers: caller headers replace the default, the bearer replaces the caller one', async () => {
    await verifiedDesktop()
    const fetchSpy = vi.fn(standIn.fetch)
    vi.stubGlobal('fetch', fetchSpy)
    api.setMailToken('held-token')
    const cases: [Record<string, unknown>, string | null][] = [
      [{}, 'Bearer held-token'],
      [{ authToken: 'other-token' }, 'Bearer other-token'],
      [{ authToken: '' }, null],
      [{ authToken: null, headers: { Authorization: 'Bearer caller' } }, 'Bearer caller'],
      [{ headers: { Authorization: 'Bearer caller' } }, 'Bearer held-token'],
    ]
    for (const [init, expected] of cases) {
      await api.apiResponse('/features', { ...init, headers: { 'content-type': 'text/plain', ...(init.headers as object) } })
      const sent = standIn.requests.at(-1)!
      expect(sent.headers.authorization ?? null).toBe(expected)
      expect(sent.headers['content-type']).toBe('text/plain')
    }
    const [address, init] = fetchSpy.mock.calls.at(-1)!
    expect(address).toBe('http://127.0.0.1:8009/api/features')
    expect(init?.credentials).toBe('include')
    expect('authToken' in (init ?? {})).toBe(false)
  })

  it('sends an auth-capable request after 1,500 ms without a verified service and hides secrets in its trace', async () => {
    installFakeShell().reply('is_sidecar_running', true)
    standIn.script('GET /api/sidecar-id', { networkError: true })
    const body = JSON.stringify({ email: 'ada@example.test', password: 'hunter2', provider: 'other', extra: { refresh_token: 'r' } })
    const login = api.apiRequest('/sidecar/auth/login', { method: 'POST', body })
    login.catch(() => undefined)
    await vi.advanceTimersByTimeAsync(1_499)
    expect(standIn.requestsTo('/api/sidecar/auth/login')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(1)
    await expect(login).rejects.toThrow('HTTP 401: {"detail":"Invalid email or password."}')
    expect(standIn.requestsTo('/api/sidecar/auth/login')).toHaveLength(1)
    expect(consoleLog.warn).toHaveBeenCalledWith(
      '[Ostrafen][api] Proceeding without verified sidecar for auth-capable endpoint',
      expect.objectContaining({ error: 'Sidecar verification for /sidecar/auth/login timed out after 1500ms' }),
    )
    const starting = consoleLog.info.mock.calls.find((c) => c[0] === '[Ostrafen][api] Request starting')
    expect(starting?.[1]).toMatchObject({ method: 'POST', hasBody: true, hasBearer: false })
    const preview = String((starting?.[1] as { bodyPreview: string }).bodyPreview)
    expect(preview).toContain('"password":"[redacted]"')
    expect(preview).toContain('"refresh_token":"[redacted]"')
    expect(JSON.stringify(consoleLog.info.mock.calls) + JSON.stringify(consoleLog.warn.mock.calls)).not.toContain('hunter2')
  })

  it('holds other requests until the service is verified', async () => {
    installFakeShell().reply('is_sidecar_running', true)
    standIn.script('GET /api/sidecar-id', { networkError: true, times: 20 })
    const session = standIn.addSession('ada@example.test')
    const inbox = api.apiRequest<{ messages: unknown[] }>('/gmail/inbox', { authToken: session.token })
    await vi.advanceTimersByTimeAsync(4_000)
    expect(standIn.requestsTo('/api/gmail/inbox')).toHaveLength(0)
    await vi.advanceTimersByTimeAsync(2_000)
    expect((await inbox).messages).toHaveLength(5)
  })

  it('cuts long body previews at 400 characters', () => {
    const preview = api.bodyPreview(JSON.stringify({ note: 'n'.repeat(600) }))
    expect(preview).toHaveLength(403)
    expect(preview?.endsWith('...')).toBe(true)
    expect(api.bodyPreview(undefined)).toBeNull()
    expect(api.bodyPreview(new Blob(['x']))).toBe('[Blob]')
    expect(api.bodyPreview('password=x&{"token": "abc"')).toBe('password=x&{"token": "[redacted]"')
  })
})

describe('plain browser reachability', () => {
  it('checks "/api/sidecar-id" once and then lets requests through same-origin', async () => {
    const client = api.useMailApi()
    expect(await client.apiRequest('/features')).toMatchObject({ version: '2.0.0' })
    await client.apiRequest('/features')
    expect(standIn.requestsTo('/api/sidecar-id')).toHaveLength(1)
    expect(standIn.requestsTo('/api/features')).toHaveLength(2)
  })

  it.each([
    ['no answer', { networkError: true }, 'Ostrafen API is unavailable. Start the sidecar on port 8009 and retry.'],
    ['another service', { body: { service: 'admin' } }, 'Pagora is not connected to the Ostrafen sidecar API. Ensure port 8009 is owned by sidecar.'],
  ])('gives up after 4 s on %s and repeats the failure from memory for 5 s', async (_name, script, text) => {
    standIn.script('GET /api/sidecar-id', script)
    const first = api.apiRequest('/features')
    const outcome = expect(first).rejects.toThrow(text)
    await vi.advanceTimersByTimeAsync(4_500)
    await outcome
    const probes = standIn.requestsTo('/api/sidecar-id').length
    expect(probes).toBeGreaterThan(5)
    await expect(api.apiRequest('/features')).rejects.toThrow(text)
    expect(standIn.requestsTo('/api/sidecar-id')).toHaveLength(probes)
    standIn.clearScripts()
    await vi.advanceTimersByTimeAsync(5_000)
    await expect(api.apiRequest('/features')).resolves.toMatchObject({ version: '2.0.0' })
  })
})

describe('checkFeatures', () => {
  it('never fails, keeps defaults on failure and the reply on success, per client', async () => {
    await verifiedDesktop()
    standIn.script('GET /api/features', { status: 500, body: { detail: 'Internal Server Error' }, times: 1 })
    const first = api.useMailApi()
    const second = api.useMailApi()
    const fallback = await first.checkFeatures()
    expect(fallback.supported_providers).toContain('outlook')
    expect(fallback.supported_providers).not.toContain('outlook_graph')
    expect(fallback.version).toBeNull()
    expect((await first.checkFeatures()).version).toBe('2.0.0')
    expect(first.features.value.version).toBe('2.0.0')
    expect(second.features.value.version).toBeNull()
    standIn.script('GET /api/features', { body: 'not json' })
    expect((await first.checkFeatures()).version).toBe('2.0.0')
  })
})

describe('mail token holder', () => {
  it('never keeps the token or provider in storage in the desktop runtime', () => {
    localStorage.setItem('ostrafen_token', 'stale')
    localStorage.setItem('ostrafen_provider', 'yahoo')
    installFakeShell()
    api.loadMailAuthFromStorage()
    expect(localStorage.getItem('ostrafen_token')).toBeNull()
    expect(api.getMailToken()).toBeNull()
    expect(api.getMailProvider()).toBe('gmail')
    for (const step of [
      () => api.setMailToken('secret-jwt'),
      () => api.setMailProvider('icloud'),
      () => localStorage.setItem('ostrafen_token', 'written-elsewhere'),
    ]) {
      step()
      api.setMailToken(api.getMailToken())
      expect(localStorage.getItem('ostrafen_token')).toBeNull()
    }
    expect(api.getMailToken()).toBe('secret-jwt')
    expect(localStorage.getItem('ostrafen_provider')).toBeNull()
    expect(api.getMailProvider()).toBe('icloud')
    api.clearMailAuth()
    expect(api.getMailToken()).toBeNull()
  })

  it('mirrors the token and provider to storage in a plain browser', () => {
    localStorage.setItem('ostrafen_token', 'from-last-visit')
    localStorage.setItem('ostrafen_provider', 'proton')
    api.loadMailAuthFromStorage()
    expect([api.getMailToken(), api.getMailProvider()]).toEqual(['from-last-visit', 'proton'])
    api.setMailToken('fresh')
    api.setMailProvider(null)
    expect(localStorage.getItem('ostrafen_token')).toBe('fresh')
    expect(localStorage.getItem('ostrafen_provider')).toBeNull()
    expect(api.getMailProvider()).toBe('gmail')
    api.clearMailAuth()
    expect([localStorage.getItem('ostrafen_token'), localStorage.getItem('ostrafen_provider')]).toEqual([null, null])
  })

  it.each([
    ['gmail', '/gmail'],
    ['outlook_graph', '/graph'],
    ['apple_mail', '/apple'],
    ['icloud', '/imap'],
    ['proton', '/imap'],
    ['something-new', '/imap'],
  ])('routes provider %s below %s', (provider, prefix) => {
    api.setMailProvider(provider)
    expect(api.providerApiPrefix()).toBe(prefix)
  })
})

describe('runtimeFetch', () => {
  it('sends only the loopback service through the page and everything else through the shell', async () => {
    const shell = installFakeShell()
      .reply('plugin:http|fetch', 7)
      .reply('plugin:http|fetch_send', { status: 200, statusText: 'OK', url: 'x', headers: [['content-type', 'text/plain']], rid: 8 })
      .reply('plugin:http|fetch_read_body', Array.from(new TextEncoder().encode('from the shell')))
    for (const address of ['http://LOCALHOST:8009/api/sidecar-id', 'http://127.0.0.1:8009/api/features']) {
      expect((await api.runtimeFetch(address)).ok).toBe(true)
    }
    expect(shell.callsOf('plugin:http|fetch')).toHaveLength(0)
    for (const address of ['http://127.0.0.1:8011/api/me', 'https://account.example.test/api/me', 'https://127.0.0.1:8009/api']) {
      expect(await (await api.runtimeFetch(address, { method: 'post', body: '{}' })).text()).toBe('from the shell')
    }
    expect(shell.callsOf('plugin:http|fetch').map((c) => (c.args.clientConfig as { url: string }).url)).toEqual([
      'http://127.0.0.1:8011/api/me',
      'https://account.example.test/api/me',
      'https://127.0.0.1:8009/api',
    ])
    expect(standIn.requests).toHaveLength(2)
  })

  it('cancels a shell request when its abort signal fires', async () => {
    let release: (value: unknown) => void = () => undefined
    const shell = installFakeShell()
      .reply('plugin:http|fetch', 11)
      .reply('plugin:http|fetch_send', () => new Promise((resolve) => (release = resolve)))
      .reply('plugin:http|fetch_cancel', null)
    const controller = new AbortController()
    const pending = api.runtimeFetch('https://account.example.test/api/slow', { signal: controller.signal })
    pending.catch(() => undefined)
    await settle()
    expect(shell.callsOf('plugin:http|fetch_cancel')).toHaveLength(0)
    controller.abort()
    await settle()
    expect(shell.callsOf('plugin:http|fetch_cancel').map((c) => c.args)).toEqual([{ rid: 11 }])
    release({ status: 499, statusText: 'cancelled', url: '', headers: [], rid: 12 })
  })
})
