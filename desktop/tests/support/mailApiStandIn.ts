// A loopback stand-in of the mail API service, for states the real service
// cannot produce on demand (slow replies, failures at page k, odd bodies).
// `.fetch` serves units in-process; `.listen()` serves a browser over HTTP.
import { randomBytes, randomUUID } from 'node:crypto'
import { parseAddressList } from '../../src/mail/addresses'
import { isNormalCorrespondentContact } from '../../src/services/senderFilter'
import { serveFetch, type LoopbackServer } from './loopbackHttp'

export const FOLDERS = ['inbox', 'sent', 'drafts', 'starred', 'unread', 'spam', 'archive', 'trash'] as const
const FAMILY_FOLDERS = ['inbox', 'sent', 'drafts', 'starred', 'unread', 'spam']
const FAMILIES = ['gmail', 'graph', 'apple', 'imap']
const MESSAGE_ACTIONS = ['mark-read', 'mark-unread', 'star', 'unstar', 'archive', 'spam']

export interface StandInRequest {
  method: string
  path: string
  query: Record<string, string>
  headers: Record<string, string>
  body: string
  at: number
}

export interface Script {
  status?: number
  /** Reply body: a value is sent as JSON, a string as it stands. */
  body?: unknown
  headers?: Record<string, string>
  /** Value of X-Ostrafen-Service; null leaves the header out. */
  serviceHeader?: string | null
  delayMs?: number
  /** Only the request for this page (1-based) of a folder listing is scripted. */
  atPage?: number
  /** The connection fails instead of answering. */
  networkError?: boolean
  /** How many matching requests the script applies to; unlimited when absent. */
  times?: number
}

export interface Session {
  token: string
  session_id: string
  user_email: string
  provider: string
  /** Its own folders; sessions without share the stand-in's `folders`. */
  folders?: Map<string, ReturnType<typeof makeMessage>[]>
  /** A stored session the service cannot reach now: 503 with this reason. */
  unavailable?: string
  updatedAt?: number
}

export interface SessionOptions {
  /** Folder -> messages of this session's own mailbox (missing folders are empty). */
  folders?: Record<string, ReturnType<typeof makeMessage>[]>
}

const LOGIN_REFUSAL = 'Invalid email or password.'
const APP_PASSWORD_PAGES: Record<string, string> = {
  gmail: 'https://myaccount.google.com/apppasswords',
  yahoo: 'https://login.yahoo.com/account/security/app-passwords',
  icloud: 'https://appleid.apple.com \u2014 Sign In & Security \u2192 App-Specific Passwords',
  apple_mail: 'https://appleid.apple.com \u2014 Sign In & Security \u2192 App-Specific Passwords',
}

export interface StandInOptions {
  messagesPerFolder?: number
  identity?: Record<string, unknown>
  features?: Record<string, unknown>
  /** Password that password sign-ins accept. */
  password?: string
  /** Details answer the preview record only (is_preview true, no bodies). */
  previewOnlyDetail?: boolean
  /** The unified mailbox routes answer 404 "Not Found" (an older service). */
  unifiedRoute404?: boolean
}

export const PRODUCTION_IDENTITY = {
  service: 'ostrafen-sidecar',
  marker: '2026-03-28-prod-bootstrap-fix-v2',
  port: 8009,
  pid: 4242,
  packaged: true,
  runtime_env: 'production',
  admin_backend_url: 'https://admin.ostrafen.invalid',
  mail_oauth_bridge_configured: true,
  env_sources: [],
}

export const FEATURES = {
  email_integration: true,
  gmail_integration: true,
  gmail_oauth_configured: false,
  outlook_oauth_configured: false,
  microsoft_graph_integration: true,
  attachments_integration: true,
  contacts_integration: true,
  imap_integration: true,
  supported_providers: ['gmail', 'outlook', 'yahoo', 'apple_mail', 'icloud', 'proton', 'other'],
  version: '2.0.0',
}

export function makeMessage(folder: string, index: number, full = true) {
  const timestamp = Date.UTC(2026, 0, 1) - index * 60_000
  const subject = `Message ${index + 1} in ${folder}`
  return {
    id: `${folder}-${index + 1}`,
    thread_id: `thread-${folder}-${index + 1}`,
    subject,
    from: `Sender ${index + 1} <sender${index + 1}@example.test>`,
    to: 'me@example.test',
    cc: '',
    bcc: '',
    date: new Date(timestamp).toUTCString(),
    timestamp,
    body_text: full ? `Body of ${subject}.` : '',
    body_html: full ? `<p>Body of ${subject}.</p>` : '',
    snippet: `Snippet of ${subject}`,
    labels: [folder.toUpperCase()],
    attachments: [],
    size_estimate: 1024 + index,
    is_unread: index % 3 === 0,
    is_starred: folder === 'starred' || index % 7 === 0,
    is_important: false,
    is_preview: !full,
    calendar_invites: [],
  }
}

/** How a browser sign-in ends: `pendingPolls` pending answers, then the outcome (the token is then forgotten). */
export interface BrowserSignInScript {
  pendingPolls: number
  /** "authenticated" signs `email` in; "failed" answers 401 with `error`; "expired" answers 404 as for a lost token. */
  outcome: 'authenticated' | 'failed' | 'expired'
  email?: string
  error?: string
}

/** Server settings the lookup knows, by domain. */
export interface StandInMailSettings {
  imap_host: string
  imap_port: number
  smtp_host: string
  smtp_port: number
  smtp_starttls: boolean
}

/** The IMAP client's refusal, with the app-password page of the providers that have one. */
export function passwordRefusalText(provider: string): string {
  const page = APP_PASSWORD_PAGES[provider]
  return page ? `${LOGIN_REFUSAL} If you have 2-step verification enabled, generate an app password at ${page}` : LOGIN_REFUSAL
}

// The service's address check before a lookup: one "@", no blanks, a dot inside the domain.
function lookupDomain(raw: string): string | null {
  const address = raw.trim()
  const at = address.indexOf('@')
  if (at <= 0 || /\s/.test(address)) return null
  const domain = address.slice(at + 1)
  const dot = domain.indexOf('.', 1)
  if (domain.includes('@') || dot < 0 || dot + 1 >= domain.length) return null
  return domain.toLowerCase()
}

/** An attachment the attachment routes serve, with the description the analysis gives. */
export interface StandInAttachment {
  message_id: string
  attachment_id?: string
  attachment_index?: number
  filename: string
  mime_type: string
  bytes: Uint8Array
  analysis?: { description?: string; summary?: string; transcript?: string; cacheHit?: boolean }
}

const ANALYSABLE = /^image\/|^(application\/(pdf|x-pdf|acrobat)|applications\/vnd\.pdf|text\/pdf)$/i

type Reply = { status: number; body: unknown; headers?: Record<string, string> }
class Refusal extends Error {
  constructor(
    readonly status: number,
    readonly detail: unknown,
  ) {
    super(String(detail))
  }
}

export class MailApiStandIn {
  readonly requests: StandInRequest[] = []
  readonly folders = new Map<string, ReturnType<typeof makeMessage>[]>()
  readonly sessions = new Map<string, Session>()
  readonly attachments: StandInAttachment[] = []
  /** Descriptions of external pictures by address; others fail to download. */
  readonly visualAnswers = new Map<string, { description?: string; summary?: string; transcript?: string; cacheHit?: boolean }>()
  /** Mail sent (`send`) and drafts saved (`draft`), in order. */
  readonly outbox: { kind: 'send' | 'draft'; request: Record<string, unknown> }[] = []
  identity: Record<string, unknown>
  features: Record<string, unknown>
  options: StandInOptions
  /** Set by logout, DELETE with log_out=true and purge; a sign-in lifts it. */
  restoreBlocked = false
  /** How the next browser sign-ins end; read when each one starts. */
  browserSignIn: BrowserSignInScript = { pendingPolls: 2, outcome: 'authenticated', email: 'reader@example.test' }
  readonly pendingSignIns = new Map<string, { provider: string; pendingLeft: number; script: BrowserSignInScript }>()
  readonly mailSettings = new Map<string, StandInMailSettings>()
  /** Owner address -> correspondent address -> display name (ingest, export, mail sent here). */
  readonly correspondents = new Map<string, Map<string, string>>()
  /** Calendars every calendar-capable session lists. */
  calendars: { id: string; summary: string; primary: boolean }[] = [{ id: 'primary', summary: 'Primary', primary: true }]
  /** Session ids of Gmail sessions that allowed calendar access. */
  readonly calendarAccess = new Set<string>()
  readonly calendarImports: { family: string; user_email: string; calendar_id: string; ics_text: string }[] = []
  /** Pending Google Calendar consents: token -> the Gmail session and whether the user allowed it. */
  readonly calendarConsents = new Map<string, { session_id: string; allowed: boolean }>()
  /** The administration service's requested features, as one signed-in viewer sees them. */
  supportFeatures: { id: number; title: string; description: string; voteCount: number; viewerHasVoted: boolean }[] = []
  private scripts: { route: string; script: Script }[] = []
  private pageTokens = new Map<string, { key: string; offset: number }>()
  private updates = 0

  constructor(options: StandInOptions = {}) {
    this.options = options
    this.identity = { ...PRODUCTION_IDENTITY, ...(options.identity ?? {}) }
    this.features = { ...FEATURES, ...(options.features ?? {}) }
    const count = options.messagesPerFolder ?? 60
    for (const folder of FOLDERS) this.folders.set(folder, Array.from({ length: count }, (_, i) => makeMessage(folder, i, false)))
  }

  /** Scripts the reply of `route` ("GET /api/features"; a trailing "*" matches any rest). */
  script(route: string, script: Script): this {
    this.scripts.push({ route, script })
    return this
  }

  clearScripts(): this {
    this.scripts = []
    return this
  }

  addSession(userEmail: string, provider = 'gmail', options: SessionOptions = {}): Session {
    const session: Session = {
      token: `tok-${randomBytes(8).toString('hex')}`,
      session_id: `sess-${randomBytes(6).toString('hex')}`,
      user_email: userEmail,
      provider,
      updatedAt: ++this.updates,
    }
    if (options.folders) {
      session.folders = new Map(FOLDERS.map((folder) => [folder, [...(options.folders![folder] ?? [])]]))
    }
    this.sessions.set(session.token, session)
    return session
  }

  /** Another token for a stored session (what switch and restore issue). */
  private issueToken(session: Session): Session {
    const next: Session = { ...session, token: `tok-${randomBytes(8).toString('hex')}`, updatedAt: ++this.updates }
    for (const held of this.sessions.values()) if (held.session_id === session.session_id) held.updatedAt = next.updatedAt
    this.sessions.set(next.token, next)
    return next
  }

  /** Stored sessions, one record per session id, most recently updated first. */
  storedSessions(): Session[] {
    const byId = new Map<string, Session>()
    for (const session of this.sessions.values()) {
      const held = byId.get(session.session_id)
      if (!held || (session.updatedAt ?? 0) > (held.updatedAt ?? 0)) byId.set(session.session_id, session)
    }
    return [...byId.values()].sort((a, b) => (b.updatedAt ?? 0) - (a.updatedAt ?? 0))
  }

  private disconnect(sessionId: string) {
    for (const [token, session] of this.sessions) if (session.session_id === sessionId) this.sessions.delete(token)
  }

  addAttachment(attachment: StandInAttachment): this {
    this.attachments.push(attachment)
    return this
  }

  addMailSettings(domain: string, settings: StandInMailSettings): this {
    this.mailSettings.set(domain.toLowerCase(), settings)
    return this
  }

  requestsTo(path: string): StandInRequest[] {
    return this.requests.filter((r) => r.path === path)
  }

  /** In-process fetch: absolute or relative addresses, any host. */
  fetch = async (input: RequestInfo | URL, init: RequestInit = {}): Promise<Response> => {
    const request = input instanceof Request ? input : null
    const url = new URL(request ? request.url : String(input), 'http://127.0.0.1:8009')
    const method = (init.method ?? request?.method ?? 'GET').toUpperCase()
    const headers: Record<string, string> = {}
    new Headers(init.headers ?? request?.headers).forEach((v, k) => (headers[k.toLowerCase()] = v))
    const body = typeof init.body === 'string' ? init.body : init.body ? await new Response(init.body).text() : ''
    const signal = init.signal ?? request?.signal ?? undefined
    const { status, body: out, headers: outHeaders, networkError } = await this.handle(method, url, headers, body, signal)
    if (networkError) throw new TypeError('Failed to fetch')
    return new Response(status === 204 ? null : out, { status, headers: outHeaders })
  }

  listen(): Promise<LoopbackServer> {
    return serveFetch(this.fetch)
  }

  private takeScript(method: string, path: string, page: number | null): Script | null {
    const key = `${method} ${path}`
    for (const entry of this.scripts) {
      const matches = entry.route.endsWith('*') ? key.startsWith(entry.route.slice(0, -1)) : key === entry.route
      if (!matches) continue
      if (entry.script.atPage !== undefined && entry.script.atPage !== page) continue
      if (entry.script.times !== undefined) {
        if (entry.script.times <= 0) continue
        entry.script.times -= 1
      }
      return entry.script
    }
    return null
  }

  private async handle(method: string, url: URL, headers: Record<string, string>, body: string, signal?: AbortSignal) {
    const query = Object.fromEntries(url.searchParams.entries())
    this.requests.push({ method, path: url.pathname, query, headers, body, at: Date.now() })
    const pageToken = query.page_token
    const page = pageToken ? (this.pageTokens.get(pageToken)?.offset ?? 0) / this.pageSize(query) + 1 : 1
    const script = this.takeScript(method, url.pathname, page)
    if (script?.delayMs) {
      await new Promise<void>((resolve, reject) => {
        const timer = setTimeout(resolve, script.delayMs)
        signal?.addEventListener('abort', () => {
          clearTimeout(timer)
          reject(signal.reason ?? new DOMException('This operation was aborted', 'AbortError'))
        })
      })
    }
    let reply: Reply
    if (script?.networkError) return { status: 0, body: '', headers: {}, networkError: true }
    if (script && (script.status !== undefined || script.body !== undefined)) {
      reply = { status: script.status ?? 200, body: script.body ?? '' }
    } else {
      try {
        reply = this.route(method, url.pathname, query, headers, body)
      } catch (error) {
        reply =
          error instanceof Refusal
            ? { status: error.status, body: { detail: error.detail } }
            : { status: 500, body: { detail: 'Internal Server Error', error: String(error) } }
      }
    }
    const outHeaders: Record<string, string> = { ...(reply.headers ?? {}), ...(script?.headers ?? {}) }
    const service = script && 'serviceHeader' in script ? script.serviceHeader : 'sidecar'
    if (service !== null && service !== undefined) outHeaders['x-ostrafen-service'] = service
    outHeaders['x-process-time'] = '0.001'
    let text: string | Uint8Array
    if (reply.body instanceof Uint8Array) {
      text = reply.body
      outHeaders['content-type'] ??= 'application/octet-stream'
    } else if (typeof reply.body === 'string') {
      text = reply.body
      outHeaders['content-type'] ??= 'text/plain; charset=utf-8'
    } else {
      text = JSON.stringify(reply.body)
      outHeaders['content-type'] ??= 'application/json'
    }
    return { status: reply.status, body: text, headers: outHeaders, networkError: false }
  }

  private pageSize(query: Record<string, string>) {
    const size = Number(query.max_results ?? 25)
    return Number.isFinite(size) && size > 0 ? size : 25
  }

  private session(headers: Record<string, string>): Session {
    const auth = headers.authorization ?? ''
    const token = auth.startsWith('Bearer ') ? auth.slice(7) : ''
    const session = this.sessions.get(token)
    if (!session) throw new Refusal(401, 'Authentication required')
    return session
  }

  private mailbox(session?: Session) {
    return session?.folders ?? this.folders
  }

  private page(folder: string, query: Record<string, string>, search = '', session?: Session) {
    const key = `${session?.folders ? session.session_id : ''}\u0000${folder}\u0000${search}`
    let list = this.mailbox(session).get(folder)
    if (!list) throw new Refusal(400, `Unknown folder ${folder}`)
    if (search) list = list.filter((m) => `${m.subject} ${m.snippet} ${m.from}`.toLowerCase().includes(search.toLowerCase()))
    const size = this.pageSize(query)
    let offset = 0
    if (query.page_token) {
      const found = this.pageTokens.get(query.page_token)
      if (!found || found.key !== key) throw new Refusal(400, 'Invalid page token')
      offset = found.offset
    }
    const messages = list.slice(offset, offset + size)
    let nextPageToken: string | null = null
    if (offset + size < list.length) {
      nextPageToken = randomBytes(9).toString('base64url')
      this.pageTokens.set(nextPageToken, { key, offset: offset + size })
    }
    return { messages, nextPageToken, resultSizeEstimate: list.length }
  }

  private detail(id: string, session?: Session) {
    for (const list of this.mailbox(session).values()) {
      const stored = list.find((m) => m.id === id)
      if (!stored) continue
      if (this.options.previewOnlyDetail) return stored
      return { ...stored, body_text: `Body of ${stored.subject}.`, body_html: `<p>Body of ${stored.subject}.</p>`, is_preview: false }
    }
    throw new Refusal(404, 'Message not found')
  }

  /** The service's lookup: by id, else by index, else by file name. */
  private findAttachment(request: Record<string, unknown>): StandInAttachment | undefined {
    const own = this.attachments.filter((a) => a.message_id === request.message_id)
    if (request.attachment_id) return own.find((a) => a.attachment_id === request.attachment_id)
    if (typeof request.attachment_index === 'number') return own.find((a) => a.attachment_index === request.attachment_index)
    return own.find((a) => a.filename === request.filename)
  }

  private analysis(attachment: StandInAttachment) {
    if (!ANALYSABLE.test(attachment.mime_type)) throw new Refusal(400, 'Only image and PDF attachments can be analyzed.')
    const a = attachment.analysis ?? {}
    return {
      filename: attachment.filename,
      mimeType: attachment.mime_type,
      cacheHit: a.cacheHit ?? false,
      supported: true,
      description: a.description ?? '',
      summary: a.summary ?? '',
      transcript: a.transcript ?? '',
    }
  }

  private attachmentRoute(at: string, body: Record<string, unknown>): Reply | null {
    if (at === 'POST attachments/download') {
      const found = this.findAttachment(body)
      if (!found) throw new Refusal(404, 'Attachment not found')
      return {
        status: 200,
        body: found.bytes,
        headers: {
          'content-type': found.mime_type || 'application/octet-stream',
          'content-disposition': `attachment; filename*=UTF-8''${encodeURIComponent(found.filename || 'attachment')}`,
          'cache-control': 'no-store',
        },
      }
    }
    if (at === 'POST attachments/analyze') {
      const found = this.findAttachment(body)
      if (!found) throw new Refusal(400, 'Attachment not found')
      return { status: 200, body: this.analysis(found) }
    }
    if (at === 'POST messages/analyze-visuals') {
      const sources = Array.isArray(body.sources) ? (body.sources as Record<string, unknown>[]) : []
      if (sources.length === 0) throw new Refusal(400, 'No visual sources were provided.')
      if (sources.length > 24) throw new Refusal(400, 'Ostrafen can analyze up to 24 message visuals at once.')
      const items: Record<string, unknown>[] = []
      const warnings: string[] = []
      for (const source of sources) {
        const label = String(source.sourceLabel || source.filename || source.sourceId)
        try {
          let answer
          if (source.sourceType === 'external_url') {
            const known = this.visualAnswers.get(String(source.url))
            if (!known) throw new Refusal(404, 'HTTP 404 while downloading that image.')
            const name = String(source.url).split('/').pop() || 'newsletter-image'
            answer = { filename: name, mimeType: 'image/png', cacheHit: false, supported: true, description: '', summary: '', transcript: '', ...known }
          } else {
            const found = this.findAttachment({ ...source, message_id: body.message_id })
            if (!found) throw new Refusal(400, 'Attachment not found')
            answer = this.analysis(found)
          }
          items.push({ sourceId: source.sourceId, sourceType: source.sourceType, sourceLabel: label, ...answer })
        } catch (error) {
          warnings.push(`${label}: ${error instanceof Refusal ? String(error.detail) : String(error)}`)
        }
      }
      if (items.length === 0) throw new Refusal(400, warnings[0] ?? 'Ostrafen could not analyze the visual sections of this message.')
      return { status: 200, body: { items, warnings } }
    }
    return null
  }

  /** Applies a flag or move action to every folder's copy, as the service would. */
  private act(action: string, id: string, session?: Session) {
    this.detail(id, session)
    const flags: Record<string, Partial<ReturnType<typeof makeMessage>>> = {
      'mark-read': { is_unread: false },
      'mark-unread': { is_unread: true },
      star: { is_starred: true },
      unstar: { is_starred: false },
    }
    let moved: ReturnType<typeof makeMessage> | undefined
    for (const list of this.mailbox(session).values()) {
      const index = list.findIndex((m) => m.id === id)
      if (index < 0) continue
      if (flags[action]) list[index] = { ...list[index], ...flags[action] }
      else moved = list.splice(index, 1)[0]
    }
    const target = action === 'archive' || action === 'spam' || action === 'trash' ? action : null
    if (moved && target) this.mailbox(session).get(target)?.unshift({ ...moved, labels: [target.toUpperCase()] })
  }

  /** A folder page or a search in a folder (the unified and per-account message routes). */
  private contextPage(query: Record<string, string>, session?: Session) {
    const kind = query.context_type ?? 'folder'
    if (kind !== 'folder' && kind !== 'query') throw new Refusal(400, "context_type must be 'folder' or 'query'")
    return this.page(query.folder ?? 'inbox', query, kind === 'query' ? (query.query ?? '') : '', session)
  }

  private profileOf(session: Session) {
    return { email: session.user_email, messages_total: this.mailbox(session).get('inbox')?.length ?? 0, threads_total: 0 }
  }

  /** A first load of a mailbox: the folder's page, profile and labels when asked, folder previews when asked. */
  private initialMailbox(session: Session, query: Record<string, string>, defaults: { profile: boolean; labels: boolean; previews: boolean }) {
    const flag = (key: string, fallback: boolean) => (query[key] === undefined ? fallback : query[key] === 'true')
    const folder = query.folder ?? 'inbox'
    const size = this.pageSize(query)
    const mailbox: Record<string, unknown> = { ...this.page(folder, { max_results: String(size) }, '', session), folder, max_results: size }
    if (flag('include_profile', defaults.profile)) mailbox.profile = this.profileOf(session)
    if (flag('include_labels', defaults.labels)) {
      mailbox.labels = FOLDERS.map((f) => ({ id: f.toUpperCase(), name: f.toUpperCase(), type: 'system' }))
    }
    if (flag('include_folder_previews', defaults.previews)) {
      mailbox.prefetchedFolders = Object.fromEntries(
        FAMILY_FOLDERS.filter((f) => f !== folder).map((f) => [f, this.page(f, { max_results: String(size) }, '', session)]),
      )
    }
    return mailbox
  }

  /** The stored session a per-account route names: 404 when gone, 503 when it cannot be reached now. */
  private namedSession(sessionId: string): Session {
    const session = this.storedSessions().find((s) => s.session_id === sessionId)
    if (!session) throw new Refusal(404, 'Inbox session not found')
    if (session.unavailable) throw new Refusal(503, session.unavailable)
    return session
  }

  private signIn(login: Record<string, unknown>): Reply {
    const provider = String(login.provider ?? 'gmail').trim() || 'gmail'
    if ((provider === 'gmail' || provider === 'outlook') && !login.password) {
      return { status: 200, body: this.startBrowserSignIn(provider) }
    }
    if (!login.email) throw new Refusal(400, 'Email address is required')
    if (!login.password) throw new Refusal(400, 'Password is required')
    if (provider === 'outlook') {
      throw new Refusal(400, 'Outlook password sign-in is no longer supported. Use Microsoft sign-in instead.')
    }
    if (login.password !== (this.options.password ?? 'app-password')) throw new Refusal(401, passwordRefusalText(provider))
    // Gmail with an app password is an IMAP mailbox.
    const email = String(login.email)
    const known = this.storedSessions().find((s) => s.user_email.toLowerCase() === email.trim().toLowerCase())
    const session = this.addSession(email, provider === 'gmail' ? 'gmail_imap' : provider)
    if (known?.folders) session.folders = known.folders
    this.restoreBlocked = false
    return {
      status: 200,
      body: {
        success: true,
        message: 'Authentication successful',
        session_id: session.session_id,
        user_email: session.user_email,
        token: session.token,
        provider: session.provider,
        mailbox: this.initialMailbox(session, {}, { profile: true, labels: true, previews: true }),
      },
    }
  }

  /** The user allowed calendar access in the browser for that pending token. */
  allowCalendarConsent(pendingToken: string): void {
    const consent = this.calendarConsents.get(pendingToken)
    if (consent) consent.allowed = true
  }

  private fileCorrespondents(owner: Session, addresses: string) {
    const own = owner.user_email.trim().toLowerCase()
    const held = this.correspondents.get(own) ?? new Map<string, string>()
    let upserted = 0
    for (const { email, displayName } of parseAddressList(addresses)) {
      if (email === own || !isNormalCorrespondentContact(email, displayName ?? '')) continue
      held.set(email, displayName || held.get(email) || '')
      upserted += 1
    }
    this.correspondents.set(own, held)
    return upserted
  }

  private contactsAndSyncRoute(
    at: string,
    query: Record<string, string>,
    headers: Record<string, string>,
    json: () => Record<string, unknown>,
  ): Reply | null {
    const ok = (value: unknown): Reply => ({ status: 200, body: value })
    if (at === 'GET client-sync/access') {
      // Forwarded to the administration service, which knows the account.
      if (!headers.authorization && !headers['x-client-sync-token']) throw new Refusal(401, 'Authorization required.')
      return ok({ allowed: true, path: '/api/client-sync/access' })
    }
    if (at === 'POST client-sync/profile' || at === 'POST client-sync/activity') {
      // The service forwards these records; the administration service keeps them.
      if (!headers.authorization && !headers['x-client-sync-token']) throw new Refusal(401, 'Authorization required.')
      return ok(at.endsWith('profile') ? { ok: true } : { ok: true, inserted: 0 })
    }
    if (at.startsWith('GET client-sync/support/') || at.startsWith('POST client-sync/support/')) return this.supportRoute(at, headers, json)
    if (!at.includes(' contacts/correspondents')) return null
    const owner = this.session(headers)
    const own = owner.user_email.trim().toLowerCase()
    if (!own) throw new Refusal(400, 'Missing user email on session')
    if (at === 'POST contacts/correspondents/ingest') {
      const rows = Array.isArray(json().addresses) ? (json().addresses as { email?: string; display_name?: string }[]) : []
      const text = rows.map((r) => (r.display_name ? `"${r.display_name}" <${r.email}>` : String(r.email ?? ''))).join(',')
      return ok({ upserted: this.fileCorrespondents(owner, text) })
    }
    if (at === 'POST contacts/correspondents/sync-sent') {
      if (owner.provider !== 'gmail') return ok({ scanned_messages: 0, upserted: 0, provider: owner.provider })
      const sent = this.mailbox(owner).get('sent') ?? []
      const limit = Number(query.max_messages ?? 10_000)
      const scanned = sent.slice(0, limit)
      const upserted = this.fileCorrespondents(owner, scanned.map((m) => [m.to, m.cc].filter(Boolean).join(',')).join(','))
      return ok({ scanned_messages: scanned.length, upserted, provider: 'gmail' })
    }
    if (at === 'GET contacts/correspondents/export') {
      const limit = Number(query.limit ?? 50_000)
      const contacts = [...(this.correspondents.get(own) ?? new Map<string, string>())]
        .slice(0, limit)
        .map(([email, display_name]) => ({ email, display_name }))
      return ok({ contacts })
    }
    return null
  }

  /** The three feature routes, passed on to the administration service, which knows the viewer. */
  private supportRoute(at: string, headers: Record<string, string>, json: () => Record<string, unknown>): Reply {
    if (!headers.authorization && !headers['x-client-sync-token']) throw new Refusal(401, 'Authorization required.')
    const ok = (value: unknown): Reply => ({ status: 200, body: value })
    if (at === 'GET client-sync/support/features') return ok({ features: this.supportFeatures })
    if (at === 'POST client-sync/support/features') {
      const body = json()
      const feature = {
        id: Math.max(0, ...this.supportFeatures.map((f) => f.id)) + 1,
        title: String(body.title ?? ''),
        description: String(body.description ?? ''),
        voteCount: 0,
        viewerHasVoted: false,
      }
      this.supportFeatures.push(feature)
      return ok({ feature })
    }
    const vote = /^POST client-sync\/support\/features\/([^/]+)\/vote$/.exec(at)
    if (!vote) throw new Refusal(404, 'Not Found')
    if (!/^\d+$/.test(vote[1])) throw new Refusal(422, [{ type: 'int_parsing', loc: ['path', 'feature_id'], msg: 'Input should be a valid integer' }])
    const feature = this.supportFeatures.find((f) => f.id === Number(vote[1]))
    if (!feature) throw new Refusal(404, 'Feature not found')
    const upvoted = json().upvoted === true
    if (upvoted !== feature.viewerHasVoted) feature.voteCount += upvoted ? 1 : -1
    feature.viewerHasVoted = upvoted
    return ok({ feature: { ...feature } })
  }

  /** Calendar list and import of one route family, with the service's session rules. */
  private calendarRoute(family: string, at: string, caller: Session, json: () => Record<string, unknown>): Reply {
    const importing = at.endsWith('calendar/import')
    if (family === 'imap' && caller.provider !== 'icloud') {
      throw new Refusal(
        400,
        'CalDAV calendar endpoints are only for accounts using the iCloud IMAP provider. For Apple Mail sign-in, use /api/apple/calendar/*.',
      )
    }
    if (family === 'gmail' && !this.calendarAccess.has(caller.session_id)) {
      throw new Refusal(403, {
        code: 'google_calendar_scope_required',
        message: importing
          ? 'Connect Google Calendar in Settings before adding invites.'
          : 'Connect Google Calendar in Settings to list calendars for this account.',
      })
    }
    if (!importing) return { status: 200, body: { calendars: this.calendars } }
    const body = json()
    const entry = { family, user_email: caller.user_email, calendar_id: String(body.calendar_id ?? ''), ics_text: String(body.ics_text ?? '') }
    if (!this.calendars.some((c) => c.id === entry.calendar_id)) throw new Refusal(400, `Calendar not found: ${entry.calendar_id}`)
    this.calendarImports.push(entry)
    return { status: 200, body: { success: true, event: { calendar_id: entry.calendar_id } } }
  }

  private authRoute(
    method: string,
    c: string,
    d: string | undefined,
    e: string | undefined,
    query: Record<string, string>,
    headers: Record<string, string>,
    json: () => Record<string, unknown>,
  ): Reply | null {
    const ok = (value: unknown): Reply => ({ status: 200, body: value })
    const auth = headers.authorization?.startsWith('Bearer ') ? headers.authorization.slice(7) : ''
    const caller = auth ? this.sessions.get(auth) : undefined
    const at = `${method} ${[c, d, e].filter((part) => part !== undefined).join('/')}`
    if (at === 'POST login') return this.signIn(json())
    if (at === 'POST google-calendar/start') {
      if (caller?.provider !== 'gmail') throw new Refusal(400, 'Google Calendar connection is only for Gmail accounts.')
      const pending = randomUUID()
      this.calendarConsents.set(pending, { session_id: caller.session_id, allowed: false })
      return ok({
        success: true,
        message: 'Open Google to allow calendar access for this account',
        auth_url: `https://accounts.google.com/o/oauth2/v2/auth?state=${pending}`,
        pending_token: pending,
        provider: 'gmail',
      })
    }
    if (method === 'GET' && c === 'poll' && d !== undefined && e === undefined) {
      // Sign-ins and calendar consents share the service's pending tokens.
      const consent = this.calendarConsents.get(d)
      if (!consent) return ok(this.pollBrowserSignIn(d))
      if (!consent.allowed) return ok({ authenticated: false, pending: true })
      this.calendarConsents.delete(d)
      this.calendarAccess.add(consent.session_id)
      return ok({ authenticated: false, pending: false, calendar_connected: true })
    }
    if (at === 'GET mail-autoconfig') return ok(this.lookUpMailSettings(query.email))
    if (at === 'POST bootstrap') {
      let session = caller
      let token: string | null = null
      // Without a session the most recently updated stored one is restored.
      if (!session && !this.restoreBlocked && this.storedSessions().length > 0) {
        session = this.issueToken(this.storedSessions()[0])
        token = session.token
      }
      return ok({
        gmail_configured: false,
        outlook_oauth_configured: false,
        authenticated: !!session,
        user_email: session?.user_email ?? null,
        session_id: session?.session_id ?? null,
        provider: session?.provider ?? null,
        token,
        mailbox:
          session && query.include_mailbox === 'true'
            ? this.initialMailbox(session, query, { profile: false, labels: false, previews: true })
            : null,
      })
    }
    if (at === 'POST restore') {
      const stored = this.restoreBlocked ? undefined : this.storedSessions()[0]
      if (!stored) throw new Refusal(404, 'No persisted auth session available')
      const session = this.issueToken(stored)
      return ok({
        success: true,
        message: 'Restored persisted session',
        session_id: session.session_id,
        user_email: session.user_email,
        token: session.token,
        provider: session.provider,
      })
    }
    if (at === 'GET accounts') {
      const kept = new Map<string, Session>()
      for (const s of this.storedSessions()) {
        const key = `${s.provider}:${s.user_email.trim().toLowerCase()}`
        if (!kept.has(key) || s.session_id === caller?.session_id) kept.set(key, s)
      }
      return ok({
        active_session_id: caller?.session_id ?? null,
        accounts: [...kept.values()].map((s) => ({
          session_id: s.session_id,
          user_email: s.user_email,
          provider: s.provider,
          updated_at: new Date(Date.UTC(2026, 0, 1) + (s.updatedAt ?? 0) * 1000).toISOString(),
          is_active: s.session_id === caller?.session_id,
        })),
      })
    }
    if (at === 'POST logout') {
      if (caller) this.disconnect(caller.session_id)
      this.restoreBlocked = true
      return ok({ success: true, message: 'Logged out' })
    }
    if (at === 'POST purge-local-data') {
      this.sessions.clear()
      this.restoreBlocked = true
      return ok({ success: true, message: 'Cleared all persisted local mailbox sessions and cache data.' })
    }
    if (c === 'switch' && d !== undefined && e === undefined && method === 'POST') {
      this.session(headers)
      const target = this.issueToken(this.namedSession(d))
      return ok({
        success: true,
        message: 'Switched inbox',
        session_id: target.session_id,
        user_email: target.user_email,
        token: target.token,
        provider: target.provider,
        mailbox:
          query.include_mailbox === 'false' ? null : this.initialMailbox(target, query, { profile: false, labels: true, previews: true }),
      })
    }
    if (c === 'accounts' && d !== undefined) {
      const own = this.session(headers)
      if (method === 'DELETE' && e === undefined) {
        if (!this.storedSessions().some((s) => s.session_id === d)) throw new Refusal(404, 'Inbox session not found')
        this.disconnect(d)
        const logOut = query.log_out === 'true'
        if (logOut) this.restoreBlocked = true
        return ok({ success: true, removed_session_id: d, was_active: d === own.session_id, logged_out: logOut })
      }
      if (method === 'GET' && e === 'mailbox') {
        const target = this.namedSession(d)
        return ok({
          session_id: target.session_id,
          user_email: target.user_email,
          provider: target.provider,
          mailbox: this.initialMailbox(target, query, { profile: false, labels: false, previews: false }),
        })
      }
      if (method === 'GET' && e === 'messages') {
        const target = this.namedSession(d)
        return ok({ ...this.contextPage(query, target), session_id: target.session_id, user_email: target.user_email, provider: target.provider })
      }
    }
    return null
  }

  private startBrowserSignIn(provider: 'gmail' | 'outlook') {
    const token = randomUUID()
    const replyProvider = provider === 'outlook' ? 'outlook_graph' : 'gmail'
    this.pendingSignIns.set(token, { provider: replyProvider, pendingLeft: this.browserSignIn.pendingPolls, script: { ...this.browserSignIn } })
    return {
      success: true,
      message: `Open in browser to sign in with ${provider === 'outlook' ? 'Microsoft' : 'Google'}`,
      auth_url: `https://${provider}-signin.stand-in.invalid/authorize?state=${token}`,
      pending_token: token,
      session_id: null,
      user_email: null,
      token: null,
      provider: replyProvider,
      mailbox: null,
    }
  }

  private pollBrowserSignIn(token: string) {
    const entry = this.pendingSignIns.get(token)
    if (!entry) throw new Refusal(404, 'Unknown pending token')
    if (entry.pendingLeft > 0) {
      entry.pendingLeft -= 1
      return { authenticated: false, pending: true }
    }
    this.pendingSignIns.delete(token)
    const { outcome, email, error } = entry.script
    if (outcome === 'expired') throw new Refusal(404, 'Unknown pending token')
    if (outcome === 'failed') throw new Refusal(401, error || 'Authentication failed')
    const session = this.addSession(email ?? 'reader@example.test', entry.provider)
    return { authenticated: true, token: session.token, user_email: session.user_email, provider: session.provider, session_id: session.session_id, mailbox: null }
  }

  private lookUpMailSettings(email: string | undefined) {
    const loc = ['query', 'email']
    if (email === undefined) throw new Refusal(422, [{ type: 'missing', loc, msg: 'Field required', input: null }])
    const length = Array.from(email).length
    if (length < 3) throw new Refusal(422, [{ type: 'string_too_short', loc, msg: 'String should have at least 3 characters', input: email }])
    if (length > 254) throw new Refusal(422, [{ type: 'string_too_long', loc, msg: 'String should have at most 254 characters', input: email }])
    const domain = lookupDomain(email)
    if (!domain) return { ok: false, message: 'Enter a valid email address' }
    const found = this.mailSettings.get(domain)
    if (!found) return { ok: false, message: `No automatic settings found for ${domain}` }
    return { ok: true, ...found, source: 'mozilla-ispdb', domain }
  }

  private route(method: string, path: string, query: Record<string, string>, headers: Record<string, string>, body: string): Reply {
    const parts = path.split('/').filter(Boolean).map(decodeURIComponent)
    const json = () => {
      try {
        return body ? JSON.parse(body) : {}
      } catch {
        throw new Refusal(422, 'Invalid JSON body')
      }
    }
    const ok = (value: unknown): Reply => ({ status: 200, body: value })
    if (parts[0] !== 'api') throw new Refusal(404, 'Not Found')
    const [, a, b, c, d] = parts
    const at = `${method} ${parts.slice(1).join('/')}`

    if (at === 'GET sidecar-id') return ok(this.identity)

    if (a === 'attachments' || a === 'messages') {
      this.session(headers)
      const reply = this.attachmentRoute(at, json())
      if (reply) return reply
    }
    if (at === 'GET features') return ok(this.features)

    const extra = this.contactsAndSyncRoute(at, query, headers, json)
    if (extra) return extra

    if (a === 'sidecar' && b === 'mailbox' && c === 'messages') {
      if (this.options.unifiedRoute404) throw new Refusal(404, 'Not Found')
      const caller = this.session(headers)
      if (method === 'GET' && d === undefined) return ok(this.contextPage(query, caller))
      if (method === 'GET' && parts.length === 5) return ok(this.detail(d, caller))
    }

    if (a === 'sidecar' && b === 'auth') {
      const reply = this.authRoute(method, c, d, parts[5], query, headers, json)
      if (reply) return reply
    }

    if (FAMILIES.includes(a)) {
      const caller = this.session(headers)
      if (method === 'GET' && FAMILY_FOLDERS.includes(b) && c === undefined) return ok(this.page(b, query, '', caller))
      if (method === 'GET' && b === 'messages' && c === undefined) {
        return ok(this.page(query.folder ?? 'inbox', query, query.query ?? '', caller))
      }
      if (method === 'GET' && b === 'messages' && c !== undefined && d === undefined) return ok(this.detail(c, caller))
      if (method === 'GET' && b === 'bootstrap') {
        return ok({ ...this.page(query.folder ?? 'inbox', query, '', caller), prefetchedFolders: {} })
      }
      if (method === 'POST' && b === 'messages' && MESSAGE_ACTIONS.includes(c)) {
        const action = json()
        this.act(c, String(action.message_id), caller)
        return ok({ success: true })
      }
      if (method === 'DELETE' && b === 'messages' && c !== undefined) {
        // As the service: deleted outside the trash, a message moves there.
        this.act(query.folder === 'trash' ? 'delete' : 'trash', c, caller)
        return ok({ success: true })
      }
      if (method === 'POST' && (at.endsWith('/send') || (at.endsWith('/drafts/save') && a !== 'gmail'))) {
        const request = json()
        this.outbox.push({ kind: b === 'send' ? 'send' : 'draft', request })
        // As the service: mail sent through an IMAP-family route files its recipients.
        if (a !== 'gmail' && (b === 'send' || String(request.to ?? '').trim())) {
          this.fileCorrespondents(caller, [request.to, request.cc, request.bcc].map((v) => String(v ?? '')).join(','))
        }
        return ok({ success: true, message_id: `sent-${this.outbox.length}`, thread_id: null })
      }
      if (method === 'GET' && b === 'profile' && c === undefined) {
        const { user_email, provider } = this.session(headers)
        return ok({ email: user_email, provider, messages_total: this.mailbox(caller).get('inbox')?.length ?? 0, threads_total: 0 })
      }
      if (b === 'calendar') return this.calendarRoute(a, at, caller, json)
      if (method === 'GET' && b === 'labels' && c === undefined) {
        return ok({ labels: FOLDERS.map((f) => ({ id: f.toUpperCase(), name: f.toUpperCase(), type: 'system' })) })
      }
    }
    throw new Refusal(404, 'Not Found')
  }
}
