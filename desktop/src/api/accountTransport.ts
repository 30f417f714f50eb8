import { isDesktopRuntime, forwardDiagnosticLog } from '../platform/bridge'
import { loadHostPlugin } from '../platform/hostPlugins'
import { errorText, raceWithTimeout } from '../platform/raceWithTimeout'
import { HOSTED_ACCOUNT_SERVICE } from './accountHost'

export const LOOPBACK_ACCOUNT_API_BASE = 'http://127.0.0.1:8011/api'
export const HOSTED_ACCOUNT_API_BASE = `${HOSTED_ACCOUNT_SERVICE}/api`
const DEV_FRONTEND_PORT = '3140'
const ERROR_BODY_READ_MS = 2_500
const TEXT_LIMIT = 500

// Build settings in the order they are consulted.
const BASE_SETTINGS = [
  'PAGORA_PUBLIC_OSTRAFEN_ADMIN_API',
  'KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL',
  'KRELL_OSTRAFEN_SYNC_API_BASE_URL',
] as const
const REMOTE_SWITCH = 'KRELL_OSTRAFEN_USE_REMOTE_ACCOUNT_API'

export interface ResolvedAccountApiBase {
  baseUrl: string
  source: string
}

export interface AccountFetchReport {
  /** Diagnostic source of the caller. */
  source: string
  /** Endpoint path for the reports. */
  path?: string
}

export type AccountTransport = 'fetch' | 'hostkit-http'

// Read on every call: tests and the dev server change them while the page lives.
function env(): Record<string, unknown> {
  return import.meta.env as unknown as Record<string, unknown>
}

function setting(name: string): string {
  const value = env()[name]
  return typeof value === 'string' ? value : ''
}

export const isDevBuild = (): boolean => env().DEV === true
export const isProdBuild = (): boolean => env().PROD === true

export function useRemoteAccountApi(): boolean {
  return ['1', 'true', 'yes'].includes(setting(REMOTE_SWITCH).trim().toLowerCase())
}

/** True when the page is the development front-end that the desktop shell loads in development. */
export function isEmbeddedDesktopDevFrontend(): boolean {
  if (typeof window === 'undefined') return false
  let url: URL
  try {
    url = new URL(window.location.href)
  } catch {
    return false
  }
  if (!['127.0.0.1', 'localhost', '[::1]'].includes(url.hostname.toLowerCase())) return false
  const port = url.port || (url.protocol === 'https:' ? '443' : '80')
  return url.searchParams.has('hostkit-dev') || port === DEV_FRONTEND_PORT
}

function withApiSuffix(value: string): string {
  const bare = value.trim().replace(/\/+$/, '')
  return bare.endsWith('/api') ? bare : `${bare}/api`
}

export function resolveAccountApiBase(): ResolvedAccountApiBase {
  const devBuild = isDevBuild()
  const prodBuild = isProdBuild()
  const remote = useRemoteAccountApi()
  const devFrontend = isEmbeddedDesktopDevFrontend()

  if (!remote && (devBuild || devFrontend)) {
    return {
      baseUrl: LOOPBACK_ACCOUNT_API_BASE,
      source: devBuild ? 'desktop-loopback-admin(krell-dev)' : 'desktop-loopback-admin(dev-shell)',
    }
  }

  for (const name of BASE_SETTINGS) {
    const value = setting(name)
    if (!value.trim()) continue
    const address = withApiSuffix(value)
    if (address !== '/api' && !address.startsWith('/api/')) return { baseUrl: address, source: name }
    // A relative address would reach the mail service's proxy, which has no account routes.
    if (devBuild || devFrontend) {
      console.warn(
        `[Ostrafen] ${name} points at ${address} (mail sidecar proxy). Account routes need the admin backend. Using ${LOOPBACK_ACCOUNT_API_BASE}.`,
      )
      return { baseUrl: LOOPBACK_ACCOUNT_API_BASE, source: `${name}->8011-admin` }
    }
    return { baseUrl: HOSTED_ACCOUNT_API_BASE, source: `${name}->hosted-admin` }
  }

  if (remote) return { baseUrl: HOSTED_ACCOUNT_API_BASE, source: 'implicit-remote-hosted' }
  if (isDesktopRuntime()) {
    return prodBuild
      ? { baseUrl: HOSTED_ACCOUNT_API_BASE, source: 'hostkit-implicit-production' }
      : { baseUrl: LOOPBACK_ACCOUNT_API_BASE, source: 'hostkit-implicit-local' }
  }
  return prodBuild
    ? { baseUrl: HOSTED_ACCOUNT_API_BASE, source: 'web-implicit-production' }
    : { baseUrl: LOOPBACK_ACCOUNT_API_BASE, source: 'web-implicit-development' }
}

export const accountApiBaseUrl = (): string => resolveAccountApiBase().baseUrl

/**
 * False when the resolved address is the built-in placeholder: this
 * installation has no account service, so nothing may ask one and the
 * mailboxes work without a product account.
 */
export function accountServiceConfigured(): boolean {
  return resolveAccountApiBase().baseUrl.toLowerCase() !== HOSTED_ACCOUNT_API_BASE
}

function cut(text: string): string {
  return text.length > TEXT_LIMIT ? `${text.slice(0, TEXT_LIMIT)}...` : text
}

// Validation errors may echo what was sent (passwords, codes, tokens); the
// report goes to a log file, so echoed values are masked before it is cut.
const ECHOED_KEYS = /^(input|password|new_password|current_password|code|token|access_token|refresh_token|secret)$/i

function maskEchoedValues(value: unknown): unknown {
  if (Array.isArray(value)) return value.map(maskEchoedValues)
  if (value && typeof value === 'object') {
    return Object.fromEntries(
      Object.entries(value).map(([key, inner]) => [key, ECHOED_KEYS.test(key) ? '<redacted>' : maskEchoedValues(inner)]),
    )
  }
  return value
}

export function diagnosticBody(text: string): string {
  let masked = text
  try {
    masked = JSON.stringify(maskEchoedValues(JSON.parse(text)))
  } catch {
    // not JSON: reported as it came
  }
  return cut(masked)
}

function pageOrigin(): string {
  if (typeof window === 'undefined') return 'server'
  try {
    return window.location.origin
  } catch {
    return 'server'
  }
}

interface RequestFacts {
  method: string
  url: string
  path: string
  transport: AccountTransport
  requestOrigin: string
  adminApiSource: string
  started: number
  report: AccountFetchReport
}

// Runs beside the caller on a copy of the body, so the caller's response is untouched.
async function reportFailedStatus(response: Response, facts: RequestFacts): Promise<void> {
  const { method, url, transport } = facts
  const status = response.status
  let body: string | null = null
  try {
    const copy = response.clone()
    const text = await raceWithTimeout(
      copy.text().catch(() => ''),
      ERROR_BODY_READ_MS,
      `Admin API error body read for ${facts.path} timed out after ${ERROR_BODY_READ_MS}ms`,
    )
    body = text ? diagnosticBody(text) : null
  } catch (error) {
    console.warn('[Admin API] Timed out while reading diagnostic error body', { method, url, status, error: errorText(error) })
  }
  await forwardDiagnosticLog('error', facts.report.source, 'Admin API request failed', {
    method,
    path: facts.path,
    status,
    transport,
    requestOrigin: facts.requestOrigin,
    adminApiSource: facts.adminApiSource,
    adminApiBaseUrl: accountApiBaseUrl(),
    durationMs: Date.now() - facts.started,
    responseBody: body,
  })
}

/**
 * Sends one account-service request. Resolves with the response whatever its
 * status; rejects only when no response arrived. Inside the desktop
 * application a page fetch that fails without a response (cross-origin
 * refusal, network) is retried through the shell's HTTP plugin.
 */
export async function accountApiFetch(address: string, init: RequestInit = {}, report: AccountFetchReport): Promise<Response> {
  const facts: RequestFacts = {
    method: (init.method ?? 'GET').toUpperCase(),
    url: address,
    path: report.path || address,
    transport: 'fetch',
    requestOrigin: pageOrigin(),
    adminApiSource: resolveAccountApiBase().source,
    started: Date.now(),
    report,
  }
  console.info(`[Admin API] Starting ${facts.method} request to ${address} (transport: fetch)`)
  let response: Response
  try {
    if (isDesktopRuntime()) {
      console.info('[Admin API] Trying browser fetch in packaged Hostkit runtime...')
      try {
        response = await fetch(address, init)
        console.info('[Admin API] Browser fetch completed in packaged Hostkit runtime.')
      } catch (error) {
        facts.transport = 'hostkit-http'
        console.warn('[Admin API] Browser fetch failed in packaged Hostkit runtime, falling back to Hostkit HTTP plugin...', error)
        console.info('[Admin API] Loading Hostkit HTTP plugin...')
        const http = await loadHostPlugin('http')
        console.info('[Admin API] Hostkit HTTP plugin loaded, calling fetch...')
        response = await http.fetch(address, init)
      }
    } else {
      response = await fetch(address, init)
    }
  } catch (error) {
    await forwardDiagnosticLog('error', report.source, 'Admin API request threw before a response was received', {
      method: facts.method,
      path: facts.path,
      transport: facts.transport,
      requestOrigin: facts.requestOrigin,
      adminApiSource: facts.adminApiSource,
      adminApiBaseUrl: accountApiBaseUrl(),
      durationMs: Date.now() - facts.started,
      error: cut(error == null ? '' : errorText(error).trim()) || 'unknown error',
    })
    throw error
  }

  const { method, transport } = facts
  console.info(`[Admin API] Received response for ${method} ${address}: ${response.status}`)
  console.info('[Admin API] Response metadata', {
    method,
    url: address,
    status: response.status,
    ok: response.ok,
    durationMs: Date.now() - facts.started,
    contentType: response.headers.get('content-type'),
    contentLength: response.headers.get('content-length'),
    transport,
  })
  if (!response.ok) {
    console.warn('[Admin API] Non-OK response received', { method, url: address, status: response.status, transport })
    void reportFailedStatus(response, facts)
  }
  return response
}
