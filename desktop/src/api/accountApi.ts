import type { ProductAccountSession, ProductAccount } from '../account/productAccountState'
import { raceWithTimeout } from '../platform/raceWithTimeout'
import { accountApiBaseUrl, accountApiFetch, accountServiceConfigured } from './accountTransport'

export const ACCOUNT_API_SOURCE = 'ostrafen-account-api'
export const ACCOUNT_DEBUG_KEY = 'ostrafen.debug.accountApi'
export const ACCOUNT_TIMEOUT_TEXT = 'Ostrafen account request timed out. Check your internet connection and try again.'
export const NO_ACCOUNT_SERVICE_TEXT = 'No Ostrafen account service is set up for this installation. Your mailboxes work without one.'

const HEADER_LIMITS_MS: Record<string, number> = {
  '/app-auth/register': 45_000,
  '/app-auth/login': 30_000,
}
const DEFAULT_HEADER_LIMIT_MS = 15_000
const BODY_LIMIT_MS = 8_000
const PREVIEW_LIMIT = 500

/** A failed account call: one text for the user; `status` when the service answered. */
export class AccountApiError extends Error {
  constructor(
    message: string,
    readonly status: number | null = null,
  ) {
    super(message)
    this.name = 'AccountApiError'
  }
}

/**
 * The account service gave no answer: the connection failed, or nothing came
 * within the time limit. A reply with a status, whatever it says, is an answer.
 */
export function isAccountServiceUnreachable(failure: unknown): boolean {
  return !(failure instanceof AccountApiError && failure.status !== null)
}

// ---------------------------------------------------------------------------
// Diagnostics: only while the switch holds "1", and only the shapes of values.

function debugOn(): boolean {
  try {
    return typeof localStorage !== 'undefined' && localStorage.getItem(ACCOUNT_DEBUG_KEY) === '1'
  } catch {
    return false
  }
}

function debug(message: string, details?: Record<string, unknown>): void {
  if (!debugOn()) return
  if (details === undefined) console.log(message)
  else console.log(message, details)
}

export type ValueShape =
  | { kind: 'null' }
  | { kind: 'array'; length: number }
  | { kind: 'object'; keys: string[] }
  | { kind: string; value: string }

/** What kind of value a body held, never what it held inside. */
export function shapeOf(value: unknown): ValueShape {
  if (value === null) return { kind: 'null' }
  if (Array.isArray(value)) return { kind: 'array', length: value.length }
  if (typeof value === 'object') return { kind: 'object', keys: Object.keys(value).sort() }
  return { kind: typeof value, value: String(value) }
}

const preview = (text: string) => (text.length > PREVIEW_LIMIT ? `${text.slice(0, PREVIEW_LIMIT)}...` : text)

// ---------------------------------------------------------------------------
// Unauthorized-session handler: one slot and one shared run.

type SessionHandler = () => unknown
let unauthorizedHandler: SessionHandler | null = null
let pendingRun: Promise<void> | null = null

export function setUnauthorizedSessionHandler(handler: SessionHandler | null): void {
  unauthorizedHandler = handler
}

/** Runs the handler once for any number of concurrent triggers. */
export function triggerUnauthorizedSessionHandler(): Promise<void> {
  if (pendingRun) return pendingRun
  const handler = unauthorizedHandler
  if (!handler) return Promise.resolve()
  const run = (async () => {
    await handler()
  })().finally(() => {
    if (pendingRun === run) pendingRun = null
  })
  pendingRun = run
  return run
}

// ---------------------------------------------------------------------------
// Bodies and error texts.

function formatEntry(entry: unknown): string {
  if (typeof entry === 'string') return entry
  if (entry && typeof entry === 'object' && typeof (entry as { msg?: unknown }).msg === 'string') {
    const { loc, msg } = entry as { loc?: unknown; msg: string }
    const where = (Array.isArray(loc) ? loc : [])
      .map((part) => (part === null || part === undefined ? '' : String(part)))
      .filter(Boolean)
      .join('.')
    return where ? `${where}: ${msg}` : msg
  }
  return JSON.stringify(entry) ?? ''
}

/** The text of a `detail`: a text, or a list of validation entries joined by "; ". */
export function formatErrorDetail(detail: unknown): string {
  if (detail === undefined || detail === null) return ''
  if (typeof detail === 'string') return detail
  if (Array.isArray(detail)) return detail.map(formatEntry).filter(Boolean).join('; ')
  // Anything else (an object, a number) reads best as its JSON text.
  return JSON.stringify(detail) ?? ''
}

export async function readAccountErrorText(response: Response): Promise<string> {
  const status = response.status
  debug(`[Ostrafen API] Starting error body parse for HTTP ${status}...`)
  let text: string
  try {
    text = await raceWithTimeout(
      response.text().catch(() => ''),
      BODY_LIMIT_MS,
      `Error body read for HTTP ${status} timed out after ${BODY_LIMIT_MS}ms`,
    )
  } catch (error) {
    console.warn('[Ostrafen API] Error body parse timed out', { status, error: error instanceof Error ? error.message : String(error) })
    return `HTTP ${status}`
  }
  debug('[Ostrafen API] Error body received', { status, length: text.length, preview: preview(text) })
  if (!text) return `HTTP ${status}`
  let parsed: unknown
  try {
    parsed = JSON.parse(text)
  } catch {
    return text
  }
  const detail =
    parsed && typeof parsed === 'object' && !Array.isArray(parsed) ? formatErrorDetail((parsed as { detail?: unknown }).detail) : ''
  debug('[Ostrafen API] Parsed error detail', { status, detail })
  return detail || text
}

export async function readAccountJsonBody<T>(response: Response, path: string): Promise<T> {
  debug(`[Ostrafen API] Starting response body parse for ${path}...`)
  const text = await raceWithTimeout(
    response.text(),
    BODY_LIMIT_MS,
    `Ostrafen account response body read for ${path} timed out after ${BODY_LIMIT_MS}ms`,
  )
  debug('[Ostrafen API] Response text body received', { path, length: text.length })
  if (!text) throw new AccountApiError(`Empty response body (HTTP ${response.status})`, response.status)
  let value: T
  try {
    value = JSON.parse(text) as T
  } catch {
    throw new AccountApiError(`Invalid JSON response: ${text}`, response.status)
  }
  debug('[Ostrafen API] Parsed JSON body from text', { path, shape: shapeOf(value) })
  return value
}

// ---------------------------------------------------------------------------
// The request.

interface SendOptions {
  /** Whether a 401 means the product-account token was refused. */
  accountToken: boolean
}

function headerLimit(path: string): number {
  return HEADER_LIMITS_MS[path] ?? DEFAULT_HEADER_LIMIT_MS
}

async function send<T>(path: string, options: RequestInit, token: string | null | undefined, how: SendOptions): Promise<T> {
  const route = path.startsWith('/') ? path : `/${path}`
  // The placeholder host never answers: asking it would only wait out the time limit.
  if (!accountServiceConfigured()) throw new AccountApiError(NO_ACCOUNT_SERVICE_TEXT)
  const headers = new Headers({ 'Content-Type': 'application/json' })
  new Headers(options.headers).forEach((value, key) => headers.set(key, value))
  if (token) headers.set('Authorization', `Bearer ${token}`)
  const address = `${accountApiBaseUrl()}${route}`
  const limit = headerLimit(route)

  debug(`[Ostrafen API] Racing fetch with timeout for ${route}...`, { timeoutMs: limit })
  const request = accountApiFetch(address, { ...options, headers }, { source: ACCOUNT_API_SOURCE, path: route }).then((response) => {
    debug(`[Ostrafen API] Fetch promise resolved for ${route}: ${response.status}`)
    return response
  })
  let timer: ReturnType<typeof setTimeout> | undefined
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => {
      console.warn(`[Ostrafen API] Request timed out for ${route} after ${limit}ms`)
      reject(new AccountApiError(ACCOUNT_TIMEOUT_TEXT))
    }, limit)
  })
  // The late request is not cancelled; its failure must not go unhandled.
  request.catch(() => undefined)
  let response: Response
  try {
    response = await Promise.race([request, timeout])
  } finally {
    clearTimeout(timer)
  }
  debug(`[Ostrafen API] Race finished for ${route}: status=${response.status}`)
  debug(`[Ostrafen API] Cleared request timeout after response headers for ${route}`)

  if (response.status < 200 || response.status > 299) {
    if (response.status === 401 && token && how.accountToken) void triggerUnauthorizedSessionHandler()
    throw new AccountApiError(await readAccountErrorText(response), response.status)
  }
  const value = await readAccountJsonBody<T>(response, route)
  debug('[Ostrafen API] Request completed with parsed body', { path: route, shape: shapeOf(value) })
  return value
}

/** One call of the account service: the parsed reply, or an `AccountApiError` with one text. */
export function accountApiRequest<T = unknown>(path: string, options: RequestInit = {}, token?: string | null): Promise<T> {
  return send<T>(path, options, token, { accountToken: true })
}

// ---------------------------------------------------------------------------
// Operations.

export interface SessionReply {
  token?: string
  sessionId?: string
  expiresAt?: unknown
  account?: ProductAccount
  [key: string]: unknown
}

export interface OnboardingContext {
  savedInboxCount: number
  currentMailboxId: string | null
}

export interface RegisterAccountFields {
  email: string
  password: string
  primaryMailboxEmail?: string
  primaryMailboxProvider?: string
  locale: string | null
  timezone: string | null
  onboarding: OnboardingContext
}

export interface RegisterAccountReply extends SessionReply {
  success?: boolean
  requiresEmailVerification?: boolean
  email?: string
  message?: string
}

export interface CompleteOnboardingFields {
  demographics: { gender: string; birthday: string }
  primaryMailboxEmail?: string
  primaryMailboxProvider?: string
  locale: string | null
  timezone: string | null
  onboarding: OnboardingContext
}

export interface MessageReply {
  message?: string
  [key: string]: unknown
}

const post = (body?: unknown): RequestInit =>
  body === undefined ? { method: 'POST' } : { method: 'POST', body: JSON.stringify(body) }
const address = (email: string) => String(email ?? '').trim().toLowerCase()

function sessionFrom(reply: SessionReply, token: string | undefined): ProductAccountSession {
  return {
    token: token ?? '',
    sessionId: reply.sessionId ?? '',
    expiresAt: reply.expiresAt,
    account: reply.account as ProductAccount,
  }
}

export const registerAccount = (fields: RegisterAccountFields) =>
  accountApiRequest<RegisterAccountReply>('/app-auth/register', post(fields))

export const lookupAccount = ({ email }: { email: string }) =>
  accountApiRequest<{ exists: boolean }>('/app-auth/lookup', post({ email: address(email) }))

export async function verifyAccountEmail({ token }: { token: string }): Promise<ProductAccountSession> {
  const reply = await accountApiRequest<SessionReply>('/app-auth/verify-email', post({ token: String(token ?? '').trim() }))
  return sessionFrom(reply, reply.token)
}

export const resendVerificationEmail = ({ email }: { email: string }) =>
  accountApiRequest<MessageReply>('/app-auth/resend-verification', post({ email: address(email) }))

export async function loginAccount(fields: { email: string; password: string }): Promise<ProductAccountSession> {
  const reply = await accountApiRequest<SessionReply>('/app-auth/login', post(fields))
  return sessionFrom(reply, reply.token)
}

/**
 * Signs in with the mail session token. That token is not the account's, so
 * the service refusing it says nothing about the product-account session.
 */
export async function loginAccountWithSso(mailSessionToken: string): Promise<ProductAccountSession> {
  const reply = await send<SessionReply>('/app-auth/login-sso', post(), String(mailSessionToken ?? '').trim(), {
    accountToken: false,
  })
  return sessionFrom(reply, reply.token)
}

export async function fetchAccountProfile(token: string): Promise<ProductAccountSession> {
  const reply = await accountApiRequest<SessionReply>('/app-auth/me', { method: 'GET' }, token)
  return sessionFrom(reply, token)
}

/** Never fails: a local sign-out must always complete. */
export async function logoutAccount(token: string): Promise<void> {
  try {
    await accountApiRequest('/app-auth/logout', post(), token)
  } catch {
    // The session ends locally whatever the service said.
  }
}

export const requestPasswordReset = ({ email }: { email: string }) =>
  accountApiRequest<MessageReply>('/app-auth/forgot-password', post({ email: address(email) }))

export const resetAccountPassword = ({ token, newPassword }: { token: string; newPassword: string }) =>
  accountApiRequest<MessageReply>('/app-auth/reset-password', post({ token: String(token ?? '').trim(), newPassword }))

export async function changeAssociatedEmail(
  token: string,
  { newEmail, password }: { newEmail: string; password: string },
): Promise<ProductAccountSession> {
  const reply = await accountApiRequest<SessionReply>(
    '/app-auth/me/change-associated-email',
    post({ newEmail: address(newEmail), password }),
    token,
  )
  return sessionFrom(reply, token)
}

export const changeAccountPassword = (token: string, fields: { currentPassword: string; newPassword: string }) =>
  accountApiRequest<MessageReply>(
    '/app-auth/me/change-password',
    post({ currentPassword: fields.currentPassword, newPassword: fields.newPassword }),
    token,
  )

export async function completeAccountOnboarding(token: string, fields: CompleteOnboardingFields): Promise<ProductAccountSession> {
  const reply = await accountApiRequest<SessionReply>('/app-auth/me/complete-onboarding', post(fields), token)
  return sessionFrom(reply, token)
}
