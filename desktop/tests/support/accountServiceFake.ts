// A loopback fake of the vendor's remote account service (the /app-auth
// calls), which tests cannot reach. Accounts live in memory; the codes that
// the real service would e-mail are readable here. `.fetch` serves units
// in-process; `.listen()` serves a browser over HTTP on 127.0.0.1.
import { randomBytes, randomInt } from 'node:crypto'
import { serveFetch, type LoopbackServer } from './loopbackHttp'

export interface AccountRequest {
  method: string
  path: string
  headers: Record<string, string>
  body: string
  at: number
}

export interface AccountScript {
  status?: number
  /** Reply body: a value is sent as JSON, a string as it stands. */
  body?: unknown
  /** Time before the status and headers go out. */
  headersDelayMs?: number
  /** Time between the headers and the body. */
  bodyDelayMs?: number
  /** The connection fails instead of answering. */
  networkError?: boolean
  /** How many matching requests the script applies to; unlimited when absent. */
  times?: number
}

export interface FakeAccount {
  email: string
  password: string
  accountId: string
  fullName: string
  verified: boolean
  gender: string | null
  birthday: string | null
}

export interface AccountServiceFakeOptions {
  /** Registration sends an e-mail code first (default true); false answers with a session at once. */
  requireVerification?: boolean
  /** Origins the service's CORS answers for; absent: whatever origin asks. */
  corsOrigins?: string[]
}

interface Reply {
  status: number
  body: unknown
}

class Refusal extends Error {
  constructor(
    readonly status: number,
    readonly detail: unknown,
  ) {
    super(typeof detail === 'string' ? detail : JSON.stringify(detail))
  }
}

export const NOT_AUTHENTICATED = 'Not authenticated'
const SESSION_DAYS = 30

const validEmail = (value: unknown) => typeof value === 'string' && /^[^\s@]+@[^\s@]+\.[^\s@]+$/.test(value)
const abortError = (signal: AbortSignal) => signal.reason ?? new DOMException('This operation was aborted', 'AbortError')

function wait(ms: number, signal?: AbortSignal): Promise<void> {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) return reject(abortError(signal))
    const timer = setTimeout(resolve, ms)
    signal?.addEventListener('abort', () => {
      clearTimeout(timer)
      reject(abortError(signal))
    })
  })
}

export class AccountServiceFake {
  readonly requests: AccountRequest[] = []
  readonly accounts = new Map<string, FakeAccount>()
  /** Address -> the e-mailed verification code. */
  readonly verificationCodes = new Map<string, string>()
  /** Address -> the e-mailed password-reset code. */
  readonly resetCodes = new Map<string, string>()
  /** Account token -> the signed-in address and its session. */
  readonly sessions = new Map<string, { email: string; sessionId: string; expiresAt: string }>()
  /** Mail session tokens that single sign-on accepts, with their mailbox address. */
  readonly mailTokens = new Map<string, string>()
  options: AccountServiceFakeOptions
  private scripts: { route: string; script: AccountScript }[] = []

  constructor(options: AccountServiceFakeOptions = {}) {
    this.options = options
  }

  /** Scripts the reply of `route` ("POST /app-auth/login"; a trailing "*" matches any rest). */
  script(route: string, script: AccountScript): this {
    this.scripts.push({ route, script })
    return this
  }

  clearScripts(): this {
    this.scripts = []
    return this
  }

  addAccount(email: string, password: string, extra: Partial<FakeAccount> = {}): FakeAccount {
    const account: FakeAccount = {
      email: email.toLowerCase(),
      password,
      accountId: `acc-${randomBytes(4).toString('hex')}`,
      fullName: '',
      verified: true,
      gender: null,
      birthday: null,
      ...extra,
    }
    this.accounts.set(account.email, account)
    return account
  }

  /** A signed-in session of an existing account; its token is the bearer. */
  signIn(email: string): string {
    return this.openSession(this.account(email.toLowerCase())).token
  }

  requestsTo(path: string): AccountRequest[] {
    return this.requests.filter((r) => r.path === path || r.path === `/api${path}`)
  }

  /** In-process fetch: any host; the path below "/api" decides. */
  fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const request = input instanceof Request ? input : null
    const url = new URL(request ? request.url : String(input), 'http://127.0.0.1:8011')
    const method = (init.method ?? request?.method ?? 'GET').toUpperCase()
    const headers: Record<string, string> = {}
    new Headers(init.headers ?? request?.headers).forEach((v, k) => (headers[k.toLowerCase()] = v))
    const body = typeof init.body === 'string' ? init.body : init.body ? await new Response(init.body).text() : ''
    const signal = init.signal ?? request?.signal ?? undefined
    const reply = await this.handle(method, url.pathname, headers, body, signal)
    if (reply.networkError) throw new TypeError('Failed to fetch')
    const nullBody = [204, 304].includes(reply.status)
    if (nullBody || !reply.bodyDelayMs) return new Response(nullBody ? null : reply.text, { status: reply.status, headers: reply.headers })
    const { text, bodyDelayMs } = reply
    const stream = new ReadableStream<Uint8Array>({
      async start(controller) {
        await wait(bodyDelayMs)
        controller.enqueue(new TextEncoder().encode(text))
        controller.close()
      },
    })
    return new Response(stream, { status: reply.status, headers: reply.headers })
  }

  listen(): Promise<LoopbackServer> {
    return serveFetch(this.fetch)
  }

  private takeScript(method: string, path: string): AccountScript | null {
    const key = `${method} ${path}`
    for (const entry of this.scripts) {
      const matches = entry.route.endsWith('*') ? key.startsWith(entry.route.slice(0, -1)) : key === entry.route
      if (!matches) continue
      if (entry.script.times !== undefined) {
        if (entry.script.times <= 0) continue
        entry.script.times -= 1
      }
      return entry.script
    }
    return null
  }

  private corsHeaders(origin: string | undefined): Record<string, string> {
    if (!origin) return {}
    const allowed = this.options.corsOrigins
    // A service that serves only its own sites names one of them, whoever asks.
    const answer = !allowed || allowed.includes(origin) ? origin : (allowed[0] ?? 'null')
    return {
      'access-control-allow-origin': answer,
      'access-control-allow-headers': 'Content-Type, Authorization',
      'access-control-allow-methods': 'GET, POST, OPTIONS',
      vary: 'Origin',
    }
  }

  private async handle(method: string, rawPath: string, headers: Record<string, string>, body: string, signal?: AbortSignal) {
    const path = rawPath.startsWith('/api/') ? rawPath.slice(4) : rawPath
    this.requests.push({ method, path, headers, body, at: Date.now() })
    const cors = this.corsHeaders(headers.origin)
    if (method === 'OPTIONS') return { status: 204, text: '', headers: cors, bodyDelayMs: 0, networkError: false }
    // Every call sends JSON or a bearer, so a browser asks first and sends nothing
    // when the origin is refused. The browser harness answers those preflights
    // itself, so the refusal happens here, before the call is carried out.
    if (headers.origin && this.options.corsOrigins && !this.options.corsOrigins.includes(headers.origin)) {
      return { status: 400, text: 'Disallowed CORS origin', headers: { 'content-type': 'text/plain', ...cors }, bodyDelayMs: 0, networkError: false }
    }
    const script = this.takeScript(method, path)
    if (script?.headersDelayMs) await wait(script.headersDelayMs, signal)
    if (script?.networkError) return { status: 0, text: '', headers: {}, bodyDelayMs: 0, networkError: true }
    let reply: Reply
    if (script && (script.status !== undefined || script.body !== undefined)) {
      reply = { status: script.status ?? 200, body: script.body ?? '' }
    } else {
      try {
        reply = this.route(method, path, headers, body)
      } catch (error) {
        reply =
          error instanceof Refusal
            ? { status: error.status, body: { detail: error.detail } }
            : { status: 500, body: { detail: 'Internal Server Error' } }
      }
    }
    const text = typeof reply.body === 'string' ? reply.body : JSON.stringify(reply.body)
    const type = typeof reply.body === 'string' ? 'text/plain; charset=utf-8' : 'application/json'
    return { status: reply.status, text, headers: { 'content-type': type, ...cors }, bodyDelayMs: script?.bodyDelayMs ?? 0, networkError: false }
  }

  // -------------------------------------------------------------------------
  // The service.

  private account(email: string): FakeAccount {
    const account = this.accounts.get(email)
    if (!account) throw new Refusal(404, 'No Ostrafen account exists for this address')
    return account
  }

  private accountRecord(account: FakeAccount) {
    return {
      email: account.email,
      accountId: account.accountId,
      fullName: account.fullName,
      onboarding: { demographics: { gender: account.gender, birthday: account.birthday } },
    }
  }

  private openSession(account: FakeAccount) {
    const token = `acct-${randomBytes(16).toString('hex')}`
    const session = {
      email: account.email,
      sessionId: `sess-${randomBytes(6).toString('hex')}`,
      expiresAt: new Date(Date.now() + SESSION_DAYS * 86_400_000).toISOString(),
    }
    this.sessions.set(token, session)
    return { token, sessionId: session.sessionId, expiresAt: session.expiresAt, account: this.accountRecord(account) }
  }

  private profile(token: string) {
    const session = this.sessions.get(token)!
    return { sessionId: session.sessionId, expiresAt: session.expiresAt, account: this.accountRecord(this.account(session.email)) }
  }

  private bearer(headers: Record<string, string>): string {
    const auth = headers.authorization ?? ''
    return auth.startsWith('Bearer ') ? auth.slice(7).trim() : ''
  }

  private signedIn(headers: Record<string, string>): string {
    const token = this.bearer(headers)
    const session = token ? this.sessions.get(token) : undefined
    if (!session || !this.accounts.has(session.email)) throw new Refusal(401, NOT_AUTHENTICATED)
    return token
  }

  private code(): string {
    return String(randomInt(0, 1_000_000)).padStart(6, '0')
  }

  private route(method: string, path: string, headers: Record<string, string>, raw: string): Reply {
    let body: Record<string, unknown> = {}
    if (raw) {
      try {
        body = JSON.parse(raw)
      } catch {
        throw new Refusal(422, [{ loc: ['body'], msg: 'JSON decode error', type: 'json_invalid' }])
      }
    }
    const ok = (value: unknown): Reply => ({ status: 200, body: value })
    const invalid: { loc: string[]; msg: string }[] = []
    const need = (field: string, test: boolean, msg: string) => {
      if (!test) invalid.push({ loc: ['body', ...field.split('.')], msg })
    }
    const refuseInvalid = () => {
      if (invalid.length > 0) throw new Refusal(422, invalid)
    }
    const strongEnough = (value: unknown) => typeof value === 'string' && value.length >= 8

    switch (`${method} ${path}`) {
      case 'POST /app-auth/register': {
        need('email', validEmail(body.email), 'value is not a valid email address')
        need('password', strongEnough(body.password), 'String should have at least 8 characters')
        refuseInvalid()
        const email = String(body.email).toLowerCase()
        if (this.accounts.has(email)) throw new Refusal(409, 'An account with this email already exists')
        const requireVerification = this.options.requireVerification ?? true
        const account = this.addAccount(email, String(body.password), { verified: !requireVerification })
        if (!requireVerification) return ok({ success: true, ...this.openSession(account) })
        this.verificationCodes.set(email, this.code())
        return ok({ success: true, requiresEmailVerification: true, email, message: 'Check your email for a verification code.' })
      }
      case 'POST /app-auth/lookup':
        return ok({ exists: this.accounts.has(String(body.email ?? '')) })
      case 'POST /app-auth/verify-email': {
        const entry = [...this.verificationCodes].find(([, code]) => code === body.token)
        if (!entry) throw new Refusal(400, 'Invalid or expired verification code')
        this.verificationCodes.delete(entry[0])
        const account = this.account(entry[0])
        account.verified = true
        return ok(this.openSession(account))
      }
      case 'POST /app-auth/resend-verification': {
        const account = this.accounts.get(String(body.email ?? ''))
        if (account && !account.verified) this.verificationCodes.set(account.email, this.code())
        return ok({ success: true, message: 'If the account is waiting for verification, a new code is on its way.' })
      }
      case 'POST /app-auth/login': {
        const account = this.accounts.get(String(body.email ?? '').trim().toLowerCase())
        if (!account || account.password !== body.password) throw new Refusal(401, 'Invalid email or password')
        if (!account.verified) throw new Refusal(403, 'Verify your email before signing in.')
        return ok(this.openSession(account))
      }
      case 'POST /app-auth/login-sso': {
        const mailbox = this.mailTokens.get(this.bearer(headers))
        if (!mailbox) throw new Refusal(401, NOT_AUTHENTICATED)
        return ok(this.openSession(this.account(mailbox)))
      }
      case 'GET /app-auth/me':
        return ok(this.profile(this.signedIn(headers)))
      case 'POST /app-auth/logout':
        this.sessions.delete(this.signedIn(headers))
        return ok({ success: true })
      case 'POST /app-auth/forgot-password': {
        const account = this.accounts.get(String(body.email ?? ''))
        if (account) this.resetCodes.set(account.email, this.code())
        return ok({ message: 'If an account exists for that address, a reset code is on its way.' })
      }
      case 'POST /app-auth/reset-password': {
        need('newPassword', strongEnough(body.newPassword), 'String should have at least 8 characters')
        refuseInvalid()
        const entry = [...this.resetCodes].find(([, code]) => code === body.token)
        if (!entry) throw new Refusal(400, 'Invalid or expired reset code')
        this.resetCodes.delete(entry[0])
        this.account(entry[0]).password = String(body.newPassword)
        for (const [token, session] of this.sessions) if (session.email === entry[0]) this.sessions.delete(token)
        return ok({ message: 'Your password has been reset. Sign in with your new password.' })
      }
      case 'POST /app-auth/me/change-associated-email': {
        const token = this.signedIn(headers)
        const session = this.sessions.get(token)!
        const account = this.account(session.email)
        need('newEmail', validEmail(body.newEmail), 'value is not a valid email address')
        refuseInvalid()
        if (account.password !== body.password) throw new Refusal(400, 'Password is incorrect')
        const newEmail = String(body.newEmail)
        if (newEmail !== account.email && this.accounts.has(newEmail)) throw new Refusal(409, 'An account with this email already exists')
        this.accounts.delete(account.email)
        account.email = newEmail
        this.accounts.set(newEmail, account)
        for (const s of this.sessions.values()) if (s.email === session.email) s.email = newEmail
        return ok(this.profile(token))
      }
      case 'POST /app-auth/me/change-password': {
        const account = this.account(this.sessions.get(this.signedIn(headers))!.email)
        need('newPassword', strongEnough(body.newPassword), 'String should have at least 8 characters')
        refuseInvalid()
        if (account.password !== body.currentPassword) throw new Refusal(400, 'Current password is incorrect')
        account.password = String(body.newPassword)
        return ok({ success: true })
      }
      case 'POST /app-auth/me/complete-onboarding': {
        const token = this.signedIn(headers)
        const demographics = (body.demographics ?? {}) as Record<string, unknown>
        need('demographics.gender', typeof demographics.gender === 'string' && demographics.gender !== '', 'Field required')
        need('demographics.birthday', typeof demographics.birthday === 'string' && /^\d{4}-\d{2}-\d{2}$/.test(demographics.birthday), 'Input should be a valid date')
        refuseInvalid()
        const account = this.account(this.sessions.get(token)!.email)
        account.gender = String(demographics.gender)
        account.birthday = String(demographics.birthday)
        return ok(this.profile(token))
      }
      default:
        throw new Refusal(404, 'Not Found')
    }
  }
}
