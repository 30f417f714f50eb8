// A loopback stand-in of the mail API service, for states the real service
// cannot produce on demand (slow replies, failures at page k, odd bodies).
// `.fetch` serves units in-process; `.listen()` serves a browser over HTTP.
import { randomBytes } from 'node:crypto'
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
  private scripts: { route: string; script: Script }[] = []
  private pageTokens = new Map<string, { key: string; offset: number }>()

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

  addSession(userEmail: string, provider = 'gmail'): Session {
    const session: Session = {
      token: `tok-${randomBytes(8).toString('hex')}`,
      session_id: `sess-${randomBytes(6).toString('hex')}`,
      user_email: userEmail,
      provider,
    }
    this.sessions.set(session.token, session)
    return session
  }

  addAttachment(attachment: StandInAttachment): this {
    this.attachments.push(attachment)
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

  private page(folder: string, query: Record<string, string>, search = '') {
    const key = `${folder}\u0000${search}`
    let list = this.folders.get(folder)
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

  private detail(id: string) {
    for (const list of this.folders.values()) {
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
  private act(action: string, id: string) {
    this.detail(id)
    const flags: Record<string, Partial<ReturnType<typeof makeMessage>>> = {
      'mark-read': { is_unread: false },
      'mark-unread': { is_unread: true },
      star: { is_starred: true },
      unstar: { is_starred: false },
    }
    let moved: ReturnType<typeof makeMessage> | undefined
    for (const list of this.folders.values()) {
      const index = list.findIndex((m) => m.id === id)
      if (index < 0) continue
      if (flags[action]) list[index] = { ...list[index], ...flags[action] }
      else moved = list.splice(index, 1)[0]
    }
    const target = action === 'archive' ? 'archive' : action === 'spam' ? 'spam' : null
    if (moved && target) this.folders.get(target)?.unshift({ ...moved, labels: [target.toUpperCase()] })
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

    if (a === 'sidecar' && b === 'mailbox' && c === 'messages') {
      if (this.options.unifiedRoute404) throw new Refusal(404, 'Not Found')
      this.session(headers)
      if (method === 'GET' && d === undefined) {
        const kind = query.context_type ?? 'folder'
        if (kind !== 'folder' && kind !== 'query') throw new Refusal(400, "context_type must be 'folder' or 'query'")
        return ok(this.page(query.folder ?? 'inbox', query, kind === 'query' ? (query.query ?? '') : ''))
      }
      if (method === 'GET' && parts.length === 5) return ok(this.detail(d))
    }

    if (a === 'sidecar' && b === 'auth') {
      if (at === 'POST sidecar/auth/login') {
        const login = json()
        if (!login.email) throw new Refusal(400, 'Email address is required')
        if (!login.password) throw new Refusal(400, 'Password is required')
        if (login.password !== (this.options.password ?? 'app-password')) {
          throw new Refusal(401, 'IMAP login failed: invalid credentials')
        }
        const session = this.addSession(String(login.email).trim().toLowerCase(), login.provider ?? 'gmail')
        return ok({
          success: true,
          message: 'Authentication successful',
          session_id: session.session_id,
          user_email: session.user_email,
          token: session.token,
          provider: session.provider,
          mailbox: { ...this.page('inbox', {}), profile: null, labels: [], prefetchedFolders: {} },
        })
      }
      if (at === 'POST sidecar/auth/bootstrap') {
        const auth = headers.authorization?.slice(7)
        const session = auth ? this.sessions.get(auth) : undefined
        return ok({
          gmail_configured: false,
          outlook_oauth_configured: false,
          authenticated: !!session,
          user_email: session?.user_email ?? null,
          session_id: session?.session_id ?? null,
          provider: session?.provider ?? null,
          token: null,
          mailbox: null,
        })
      }
      if (at === 'GET sidecar/auth/accounts') {
        const auth = headers.authorization?.slice(7)
        const mine = auth ? this.sessions.get(auth) : undefined
        return ok({
          active_session_id: mine?.session_id ?? null,
          accounts: [...this.sessions.values()].map((s) => ({
            session_id: s.session_id,
            user_email: s.user_email,
            provider: s.provider,
            updated_at: new Date(0).toISOString(),
            is_active: s === mine,
          })),
        })
      }
      if (at === 'POST sidecar/auth/logout') {
        const auth = headers.authorization?.slice(7)
        if (auth) this.sessions.delete(auth)
        return ok({ success: true, message: 'Logged out' })
      }
    }

    if (FAMILIES.includes(a)) {
      this.session(headers)
      if (method === 'GET' && FAMILY_FOLDERS.includes(b) && c === undefined) return ok(this.page(b, query))
      if (method === 'GET' && b === 'messages' && c === undefined) {
        return ok(this.page(query.folder ?? 'inbox', query, query.query ?? ''))
      }
      if (method === 'GET' && b === 'messages' && c !== undefined && d === undefined) return ok(this.detail(c))
      if (method === 'GET' && b === 'bootstrap') {
        return ok({ ...this.page(query.folder ?? 'inbox', query), prefetchedFolders: {} })
      }
      if (method === 'POST' && b === 'messages' && MESSAGE_ACTIONS.includes(c)) {
        const action = json()
        this.act(c, String(action.message_id))
        return ok({ success: true })
      }
      if (method === 'DELETE' && b === 'messages' && c !== undefined) {
        this.act('delete', c)
        return ok({ success: true })
      }
      if (method === 'POST' && (at.endsWith('/send') || (at.endsWith('/drafts/save') && a !== 'gmail'))) {
        const request = json()
        this.outbox.push({ kind: b === 'send' ? 'send' : 'draft', request })
        return ok({ success: true, message_id: `sent-${this.outbox.length}`, thread_id: null })
      }
      if (method === 'GET' && b === 'profile' && c === undefined) {
        const { user_email, provider } = this.session(headers)
        return ok({ email: user_email, provider, messages_total: this.folders.get('inbox')?.length ?? 0, threads_total: 0 })
      }
      if (method === 'GET' && b === 'labels' && c === undefined) {
        return ok({ labels: FOLDERS.map((f) => ({ id: f.toUpperCase(), name: f.toUpperCase(), type: 'system' })) })
      }
    }
    throw new Refusal(404, 'Not Found')
  }
}
