import { ref, type Ref } from 'vue'
import { desktopBridge, forwardDiagnosticLog, isDesktopRuntime } from '../platform/bridge'
import { errorText, raceWithTimeout } from '../platform/raceWithTimeout'

export const SIDECAR_SERVICE_NAME = 'ostrafen-sidecar'
export const SIDECAR_BUILD_MARKER = '2026-03-28-prod-bootstrap-fix-v2'
export const DESKTOP_API_BASE = 'http://127.0.0.1:8009/api'
const DESKTOP_PROBE_URL = `${DESKTOP_API_BASE}/sidecar-id`
const BROWSER_PROBE_URL = '/api/sidecar-id'

const IDENTITY_PROBE_MS = 1_200
const IDENTITY_WAIT_MS = 12_000
const IDENTITY_RETRY_PAUSE_MS = 250
const BROWSER_PROBE_MS = 1_500
const AUTH_WAIT_MS = 1_500
const BROWSER_CHECK_MS = 4_000
const BROWSER_RETRY_PAUSE_MS = 350
const BROWSER_FAILURE_MEMORY_MS = 5_000
const PREVIEW_LIMIT = 400

export const TEXT = {
  notServedBySidecar:
    'Request was not served by sidecar. Ensure only sidecar is bound to port 8009 and restart hostkit dev.',
  adminAnswered: 'Backend/admin server responded to auth request. Sidecar must own port 8009 for OAuth.',
  identityStatus: 'Sidecar identity check failed. Ensure sidecar is running on port 8009.',
  notSidecar: 'Port 8009 is not the Ostrafen sidecar API. Stop backend/admin server on 8009 and restart.',
  startupTimedOut: 'Sidecar startup timed out.',
  browserUnavailable: 'Ostrafen API is unavailable. Start the sidecar on port 8009 and retry.',
  browserUnavailableShort: 'Ostrafen API is unavailable.',
  browserOtherService: 'Pagora is not connected to the Ostrafen sidecar API. Ensure port 8009 is owned by sidecar.',
} as const

const TOKEN_KEY = 'ostrafen_token'
const PROVIDER_KEY = 'ostrafen_provider'

const VERBOSE_ENDPOINTS = ['/sidecar/auth/bootstrap', '/sidecar/auth/login', '/sidecar/auth/poll/', '/sidecar-id']
const AUTH_CAPABLE_PREFIXES = [
  '/sidecar/auth/bootstrap',
  '/sidecar/auth/login',
  '/sidecar/auth/poll/',
  '/sidecar/auth/google-calendar/start',
  '/features',
]

export interface SidecarIdentity {
  service?: unknown
  marker?: unknown
  pid?: unknown
  port?: unknown
  packaged?: unknown
  runtime_env?: unknown
  admin_backend_url?: unknown
  mail_oauth_bridge_configured?: unknown
  env_sources?: unknown
}

export interface SidecarIdentitySummary {
  service: unknown
  marker: unknown
  pid: unknown
  port: unknown
  packaged: boolean
  runtimeEnv: unknown
  adminBackendUrl: unknown
  mailOAuthBridgeConfigured: boolean
  envSources: unknown[]
}

export interface FeatureFlags {
  email_integration: boolean
  gmail_integration: boolean
  gmail_oauth_configured: boolean
  microsoft_graph_integration: boolean
  outlook_oauth_configured: boolean
  attachments_integration: boolean
  contacts_integration: boolean
  imap_integration: boolean
  supported_providers: string[]
  version: string | null
  [key: string]: unknown
}

export function defaultFeatureFlags(): FeatureFlags {
  return {
    email_integration: true,
    gmail_integration: false,
    gmail_oauth_configured: false,
    microsoft_graph_integration: false,
    outlook_oauth_configured: false,
    attachments_integration: false,
    contacts_integration: false,
    imap_integration: true,
    supported_providers: ['gmail', 'outlook', 'yahoo', 'apple_mail', 'icloud', 'proton', 'other'],
    version: null,
  }
}

export interface ApiInit extends Omit<RequestInit, 'body'> {
  body?: BodyInit | null
  /** Bearer token to send instead of the held one; present and empty sends none. */
  authToken?: string | null
}

// ---------------------------------------------------------------------------
// Page-wide probe state, shared by every client instance.

let identityVerified = false
let ensureInFlight: Promise<void> | null = null
let lastIdentity: SidecarIdentitySummary | null = null
let browserReachable = false
let browserCheckInFlight: Promise<void> | null = null
let lastBrowserFailureAt = 0
let lastBrowserFailureText: string = TEXT.browserUnavailableShort
let traceCounter = 0

export function isSidecarIdentityVerified(): boolean {
  return identityVerified
}

export function lastSidecarIdentity(): SidecarIdentitySummary | null {
  return lastIdentity
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))

export function mailApiBase(): string {
  return isDesktopRuntime() ? DESKTOP_API_BASE : '/api'
}

function isLoopbackServiceAddress(address: string): boolean {
  try {
    const url = new URL(address, typeof location !== 'undefined' ? location.href : undefined)
    const host = url.hostname.toLowerCase()
    return url.protocol === 'http:' && (host === '127.0.0.1' || host === 'localhost') && url.port === '8009'
  } catch {
    return false
  }
}

/** The page's fetch, except that the desktop runtime sends non-service addresses through the shell. */
export async function runtimeFetch(address: string, init: RequestInit = {}): Promise<Response> {
  if (isDesktopRuntime() && !isLoopbackServiceAddress(address)) {
    const http = await import('../platform/hostPlugins/http')
    return http.fetch(address, init)
  }
  return fetch(address, init)
}

// ---------------------------------------------------------------------------
// Identity and compatibility.

const present = (value: unknown) => value !== undefined && value !== null

function envSourcesOf(reply: SidecarIdentity): unknown[] {
  return Array.isArray(reply.env_sources) ? reply.env_sources : []
}

export function summarizeIdentity(reply: SidecarIdentity): SidecarIdentitySummary {
  return {
    service: reply.service ?? null,
    marker: reply.marker ?? null,
    pid: reply.pid ?? null,
    port: reply.port ?? null,
    packaged: reply.packaged === true,
    runtimeEnv: reply.runtime_env ?? null,
    adminBackendUrl: reply.admin_backend_url ?? null,
    mailOAuthBridgeConfigured: reply.mail_oauth_bridge_configured === true,
    envSources: envSourcesOf(reply),
  }
}

/** The reason a service on port 8009 must not be used, or null when it is compatible. */
export function sidecarCompatibilityProblem(reply: SidecarIdentity): string | null {
  const sources = envSourcesOf(reply)
  if (
    !present(reply.service) &&
    !present(reply.marker) &&
    !present(reply.pid) &&
    !present(reply.port) &&
    !present(reply.runtime_env) &&
    !present(reply.admin_backend_url) &&
    sources.length === 0
  ) {
    return null
  }
  const pidPart = present(reply.pid) ? ` (pid ${String(reply.pid)})` : ''
  const filesPart = sources.length > 0 ? ` Loaded env files: ${sources.map(String).join(', ')}.` : ''
  if (present(reply.service) && reply.service !== SIDECAR_SERVICE_NAME) return TEXT.notSidecar
  const marker = present(reply.marker) ? String(reply.marker).trim() : ''
  if (marker && marker !== SIDECAR_BUILD_MARKER) {
    return `An incompatible sidecar (version ${marker}) is already using port 8009${pidPart}. Please quit that process or run 'lsof -ti :8009 | xargs kill' and restart Ostrafen.`
  }
  const packaged = reply.packaged === true
  if (packaged && present(reply.runtime_env)) {
    const env = String(reply.runtime_env).trim().toLowerCase()
    if (env !== 'production') {
      return `The sidecar on port 8009${pidPart} is running with OSTRAFEN_ENV=${env}. Quit that process and reopen the production app.${filesPart}`
    }
  }
  if (packaged && present(reply.admin_backend_url) && !/^https:\/\/.+/i.test(String(reply.admin_backend_url))) {
    return `The sidecar on port 8009${pidPart} is pointed at a non-production admin backend: ${String(reply.admin_backend_url)}. Quit that process and reopen the production app.${filesPart}`
  }
  if (packaged && reply.mail_oauth_bridge_configured === true) return null
  if (packaged) {
    return `The sidecar on port 8009${pidPart} is missing MAIL_OAUTH_BRIDGE_TOKEN. Restart the production sidecar with the packaged production env.${filesPart}`
  }
  return `A development Ostrafen sidecar is already using port 8009${pidPart}. Quit the debug sidecar before opening the production app.${filesPart}`
}

function parseRecord(text: string): SidecarIdentity {
  try {
    const value: unknown = JSON.parse(text)
    return value && typeof value === 'object' && !Array.isArray(value) ? (value as SidecarIdentity) : {}
  } catch {
    return {}
  }
}

/** One GET of the identity route, aborted after `limitMs`; resolves to the body text. */
async function probeIdentity(address: string, limitMs: number, statusFailure: string, log: boolean): Promise<string> {
  const started = Date.now()
  if (log) console.info('[Ostrafen][sidecar-probe] Starting probe', { address, timeoutMs: limitMs })
  const controller = new AbortController()
  const abortTimer = setTimeout(() => controller.abort(), limitMs)
  try {
    const attempt = (async () => {
      const response = await runtimeFetch(address, { cache: 'no-store', credentials: 'include', signal: controller.signal })
      if (!response.ok) throw new Error(statusFailure)
      return { status: response.status, body: await response.text() }
    })()
    const { status, body } = await raceWithTimeout(attempt, limitMs, `Probe ${address} timed out after ${limitMs}ms`)
    if (log) console.info('[Ostrafen][sidecar-probe] Probe succeeded', { address, status, durationMs: Date.now() - started })
    return body
  } catch (error) {
    if (log) console.warn('[Ostrafen][sidecar-probe] Probe failed', { address, timeoutMs: limitMs, error: errorText(error) })
    throw error
  } finally {
    clearTimeout(abortTimer)
  }
}

/** Checks that port 8009 holds a compatible mail API service (desktop runtime). */
export async function verifySidecarIdentity(): Promise<SidecarIdentitySummary> {
  lastIdentity = null
  const body = await probeIdentity(DESKTOP_PROBE_URL, IDENTITY_PROBE_MS, TEXT.identityStatus, true)
  const reply = parseRecord(body)
  const summary = summarizeIdentity(reply)
  lastIdentity = summary
  if (reply.service !== SIDECAR_SERVICE_NAME) throw new Error(TEXT.notSidecar)
  const problem = sidecarCompatibilityProblem(reply)
  if (problem) throw new Error(problem)
  return summary
}

/** Repeats identity checks for up to 12 s until one passes. */
export async function waitForSidecarIdentity(): Promise<SidecarIdentitySummary | null> {
  if (identityVerified) return lastIdentity
  const started = Date.now()
  let attempt = 0
  let lastFailure: string | null = null
  while (Date.now() - started < IDENTITY_WAIT_MS) {
    attempt += 1
    const loud = attempt <= 3 || attempt % 5 === 0
    if (loud) console.info('[Ostrafen][sidecar-probe] Verifying sidecar identity', { attempt, elapsedMs: Date.now() - started })
    try {
      const summary = await verifySidecarIdentity()
      identityVerified = true
      console.info('[Ostrafen][sidecar-probe] Sidecar identity verified', {
        attempts: attempt,
        elapsedMs: Date.now() - started,
        ...summary,
      })
      return summary
    } catch (error) {
      lastFailure = errorText(error)
      if (loud) {
        console.warn('[Ostrafen][sidecar-probe] Sidecar identity attempt failed', {
          attempt,
          elapsedMs: Date.now() - started,
          error: lastFailure,
        })
      }
      await sleep(IDENTITY_RETRY_PAUSE_MS)
    }
  }
  throw new Error(`Sidecar not ready yet: ${lastFailure ?? TEXT.startupTimedOut}`)
}

function namesService(summary: SidecarIdentitySummary | null): boolean {
  return !!summary && [summary.service, summary.marker, summary.pid, summary.port].some(present)
}

async function runEnsure(): Promise<void> {
  const bridge = desktopBridge()
  const log = (level: 'info' | 'warn' | 'error', message: string, context: Record<string, unknown>) =>
    void forwardDiagnosticLog(level, 'sidecar-startup', message, context)
  try {
    const summary = await verifySidecarIdentity()
    identityVerified = true
    log('info', 'Reusing sidecar already listening on port 8009', { ...summary })
    return
  } catch (error) {
    const text = errorText(error)
    if (namesService(lastIdentity)) {
      log('error', 'Refusing to reuse incompatible sidecar already on port 8009', { error: text, ...lastIdentity })
      throw error instanceof Error ? error : new Error(text)
    }
    log('warn', 'No reusable sidecar detected on port 8009; attempting bundled sidecar startup', {
      error: text,
      ...(lastIdentity ?? {}),
    })
  }
  let running = false
  try {
    running = await bridge.isSidecarRunning()
  } catch {
    running = false
  }
  if (!running) {
    try {
      await bridge.startSidecar()
    } catch (error) {
      throw new Error(errorText(error))
    }
  }
  try {
    const summary = await waitForSidecarIdentity()
    log('info', 'Bundled sidecar is ready', { ...summary })
    return
  } catch {
    // One recovery start: the first child may have died while binding.
  }
  try {
    await bridge.startSidecar()
  } catch {
    // The wait below reports what is wrong.
  }
  const summary = await waitForSidecarIdentity()
  log('info', 'Bundled sidecar became ready after recovery start', { ...summary })
}

/** Makes sure a compatible service answers on port 8009, asking the shell to start it when needed. */
export function ensureSidecarIsRunning(): Promise<void> {
  if (!isDesktopRuntime() || identityVerified) return Promise.resolve()
  if (ensureInFlight) return ensureInFlight
  const run = runEnsure().finally(() => {
    if (ensureInFlight === run) ensureInFlight = null
  })
  ensureInFlight = run
  return run
}

async function runBrowserCheck(): Promise<void> {
  const started = Date.now()
  let lastFailure: string | null = null
  while (Date.now() - started < BROWSER_CHECK_MS) {
    try {
      let body: string
      try {
        body = await probeIdentity(BROWSER_PROBE_URL, BROWSER_PROBE_MS, TEXT.browserUnavailable, false)
      } catch {
        throw new Error(TEXT.browserUnavailable)
      }
      if (parseRecord(body).service !== SIDECAR_SERVICE_NAME) throw new Error(TEXT.browserOtherService)
      browserReachable = true
      lastBrowserFailureAt = 0
      lastBrowserFailureText = TEXT.browserUnavailableShort
      return
    } catch (error) {
      lastFailure = errorText(error)
      await sleep(BROWSER_RETRY_PAUSE_MS)
    }
  }
  lastBrowserFailureAt = Date.now()
  lastBrowserFailureText = lastFailure ?? TEXT.browserUnavailable
  throw new Error(lastBrowserFailureText)
}

/** Plain browser: checks once that "/api" reaches the mail API service. */
export function ensureBrowserApiReachable(): Promise<void> {
  if (browserReachable) return Promise.resolve()
  if (lastBrowserFailureAt && Date.now() - lastBrowserFailureAt < BROWSER_FAILURE_MEMORY_MS) {
    return Promise.reject(new Error(lastBrowserFailureText))
  }
  if (browserCheckInFlight) return browserCheckInFlight
  const run = runBrowserCheck().finally(() => {
    if (browserCheckInFlight === run) browserCheckInFlight = null
  })
  browserCheckInFlight = run
  return run
}

// ---------------------------------------------------------------------------
// Mail token holder.

let heldToken: string | null = null
let heldProvider: string | null = null

function storage(): Storage | null {
  try {
    return typeof window !== 'undefined' ? window.localStorage : null
  } catch {
    return null
  }
}

function writeKey(key: string, value: string | null) {
  const store = storage()
  if (!store) return
  if (value) store.setItem(key, value)
  else store.removeItem(key)
}

export function loadMailAuthFromStorage(): void {
  const store = storage()
  if (isDesktopRuntime()) {
    heldToken = null
    heldProvider = null
    store?.removeItem(TOKEN_KEY)
    store?.removeItem(PROVIDER_KEY)
    return
  }
  heldToken = store?.getItem(TOKEN_KEY) || null
  heldProvider = store?.getItem(PROVIDER_KEY) || null
}

export function setMailToken(token: string | null | undefined): void {
  heldToken = token || null
  if (isDesktopRuntime()) storage()?.removeItem(TOKEN_KEY)
  else writeKey(TOKEN_KEY, heldToken)
}

export function getMailToken(): string | null {
  if (heldToken) return heldToken
  if (isDesktopRuntime()) return null
  heldToken = storage()?.getItem(TOKEN_KEY) || null
  return heldToken
}

export function setMailProvider(provider: string | null | undefined): void {
  heldProvider = provider || null
  if (isDesktopRuntime()) storage()?.removeItem(PROVIDER_KEY)
  else writeKey(PROVIDER_KEY, heldProvider)
}

export function getMailProvider(): string {
  if (heldProvider) return heldProvider
  if (isDesktopRuntime()) return 'gmail'
  heldProvider = storage()?.getItem(PROVIDER_KEY) || null
  return heldProvider ?? 'gmail'
}

export function clearMailAuth(): void {
  heldToken = null
  heldProvider = null
  storage()?.removeItem(TOKEN_KEY)
  storage()?.removeItem(PROVIDER_KEY)
}

/** Route family of a provider; by default the held one's. */
export function providerApiPrefix(provider: string = getMailProvider()): string {
  switch (provider) {
    case 'gmail':
      return '/gmail'
    case 'outlook_graph':
      return '/graph'
    case 'apple_mail':
      return '/apple'
    default:
      return '/imap'
  }
}

// ---------------------------------------------------------------------------
// Requests.

const SECRET_KEYS = new Set(['password', 'token', 'access_token', 'refresh_token', 'client_secret'])

function redact(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(redact)
  if (value && typeof value === 'object') {
    const out: Record<string, unknown> = {}
    for (const [key, inner] of Object.entries(value)) out[key] = SECRET_KEYS.has(key) ? '[redacted]' : redact(inner)
    return out
  }
  return value
}

/** Body preview for trace lines: secrets masked first, then cut. */
export function bodyPreview(body: unknown): string | null {
  if (body === undefined || body === null) return null
  if (typeof body !== 'string') return `[${(body as object).constructor?.name ?? typeof body}]`
  let text: string
  try {
    text = JSON.stringify(redact(JSON.parse(body)))
  } catch {
    text = body.replace(
      /("(?:password|token|access_token|refresh_token|client_secret)"\s*:\s*)"(?:[^"\\]|\\.)*"/g,
      '$1"[redacted]"',
    )
  }
  return text.length > PREVIEW_LIMIT ? `${text.slice(0, PREVIEW_LIMIT)}...` : text
}

export interface MailApiClient {
  isLoading: Ref<boolean>
  error: Ref<string | null>
  features: Ref<FeatureFlags>
  apiResponse(endpoint: string, init?: ApiInit): Promise<Response>
  apiRequest<T = unknown>(endpoint: string, init?: ApiInit): Promise<T>
  checkFeatures(): Promise<FeatureFlags>
}

/** A client with its own `isLoading`, `error` and `features`; probe state is shared. */
export function useMailApi(): MailApiClient {
  const isLoading = ref(false)
  const error = ref<string | null>(null)
  const features = ref<FeatureFlags>(defaultFeatureFlags())

  async function apiResponse(endpoint: string, init: ApiInit = {}): Promise<Response> {
    traceCounter += 1
    const traceId = traceCounter
    const started = Date.now()
    const desktop = isDesktopRuntime()
    const verbose = desktop && VERBOSE_ENDPOINTS.some((part) => endpoint.includes(part))
    const trace = (message: string, record: Record<string, unknown>, level: 'info' | 'warn' | 'error' = 'info') => {
      if (!verbose) return
      console[level](`[Ostrafen][api] ${message}`, record)
    }
    const method = (init.method ?? 'GET').toUpperCase()
    const token = 'authToken' in init ? init.authToken || null : getMailToken()
    trace('Request starting', {
      traceId,
      endpoint,
      method,
      hasBearer: !!token,
      hasBody: init.body != null,
      bodyPreview: bodyPreview(init.body),
    })

    if (!identityVerified && desktop) {
      trace('Waiting for sidecar verification before request', { traceId, endpoint })
      if (AUTH_CAPABLE_PREFIXES.some((prefix) => endpoint.startsWith(prefix))) {
        try {
          await raceWithTimeout(
            (async () => {
              await ensureSidecarIsRunning()
              await waitForSidecarIdentity()
            })(),
            AUTH_WAIT_MS,
            `Sidecar verification for ${endpoint} timed out after ${AUTH_WAIT_MS}ms`,
          )
        } catch (waitError) {
          trace('Proceeding without verified sidecar for auth-capable endpoint', { traceId, endpoint, error: errorText(waitError) }, 'warn')
          ensureSidecarIsRunning().catch((backgroundError) =>
            trace('Background sidecar verification still failing', { traceId, endpoint, error: errorText(backgroundError) }, 'warn'),
          )
        }
      } else {
        await ensureSidecarIsRunning()
        await waitForSidecarIdentity()
      }
    }
    if (!desktop && !browserReachable) await ensureBrowserApiReachable()

    isLoading.value = true
    error.value = null
    try {
      const headers = new Headers({ 'Content-Type': 'application/json' })
      new Headers(init.headers).forEach((value, key) => headers.set(key, value))
      if (token) headers.set('Authorization', `Bearer ${token}`)
      const { authToken: _unused, ...rest } = init
      void _unused
      const request: RequestInit = { ...rest, method, headers, credentials: 'include' }
      trace('Dispatching runtimeFetch', { traceId, url: `${mailApiBase()}${endpoint}`, method })
      const response = await runtimeFetch(`${mailApiBase()}${endpoint}`, request)
      const service = response.headers.get('X-Ostrafen-Service')
      trace('Response received', { traceId, status: response.status, durationMs: Date.now() - started, service })
      if (desktop && service !== null && service !== 'sidecar') throw new Error(TEXT.notServedBySidecar)
      if (!response.ok) {
        const text = await response.text()
        if (text.includes('Ask your administrator') || text.includes('configured on this server')) {
          throw new Error(TEXT.adminAnswered)
        }
        throw new Error(`HTTP ${response.status}: ${text}`)
      }
      return response
    } catch (failure) {
      error.value = errorText(failure)
      trace('Request failed', { traceId, durationMs: Date.now() - started, error: error.value }, 'error')
      // Refused by the network: the service went away. The next request checks
      // it again and has the shell start it anew.
      if (desktop && failure instanceof TypeError) identityVerified = false
      throw failure
    } finally {
      isLoading.value = false
    }
  }

  async function apiRequest<T = unknown>(endpoint: string, init: ApiInit = {}): Promise<T> {
    const response = await apiResponse(endpoint, init)
    const text = await response.text()
    try {
      return JSON.parse(text) as T
    } catch {
      throw new Error(`Invalid JSON response: ${text}`)
    }
  }

  async function checkFeatures(): Promise<FeatureFlags> {
    try {
      const reply = await apiRequest<FeatureFlags>('/features')
      features.value = reply
      return reply
    } catch {
      return features.value
    }
  }

  return { isLoading, error, features, apiResponse, apiRequest, checkFeatures }
}

// Shared helpers for page modules that need no observable state of their own.
let sharedClient: MailApiClient | null = null
function shared(): MailApiClient {
  sharedClient ??= useMailApi()
  return sharedClient
}

export const apiResponse = (endpoint: string, init?: ApiInit) => shared().apiResponse(endpoint, init)
export const apiRequest = <T = unknown>(endpoint: string, init?: ApiInit) => shared().apiRequest<T>(endpoint, init)
export const checkFeatures = () => shared().checkFeatures()
