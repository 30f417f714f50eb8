// The proxy server of one browser context, in the test process. Chromium
// sends the context's requests here by its own proxy setting, so no request
// waits on the devtools protocol and the browser keeps its cache (a route
// would switch both off: every reload then fetched and compiled the whole
// page anew). Loopback addresses are passed on as they are; the service's
// fixed address and the account placeholder go to the test's backends; any
// other host is recorded and refused.
import { readFileSync } from 'node:fs'
import {
  Agent,
  createServer,
  request as httpRequest,
  type IncomingHttpHeaders,
  type IncomingMessage,
  type OutgoingHttpHeaders,
  type Server,
  type ServerResponse,
} from 'node:http'
import { createServer as createSecureServer } from 'node:https'
import { connect, type AddressInfo, type Socket } from 'node:net'
import { resolve } from 'node:path'
import { brotliDecompressSync, gunzipSync, inflateSync } from 'node:zlib'

export interface ServiceRoute {
  /** Where the page's service address goes; null while no service runs (the connection is refused). */
  backend: () => string | null
  /** Rewrites the identity reply of a service from the build tree to the production shape. */
  productionIdentity?: boolean
}

export interface ProxyRoutes {
  /** Base address the page calls the service at ("http://127.0.0.1:8009/api"). */
  serviceApi: string
  service?: ServiceRoute
  /** Base address of the account placeholder ("https://account.e2e.invalid"). */
  accountBase: string
  /** Loopback fake that answers for `accountBase`; null or absent: the placeholder is an outside host. */
  account?: () => string | null
  isLoopback: (hostname: string) => boolean
  /** Called with each refused outside address. */
  foreign: (url: string) => void
}

export interface ContextProxy {
  /** For the context's `proxy.server`. */
  server: string
  close(): Promise<void>
}

const PRODUCTION_SHAPE = {
  packaged: true,
  runtime_env: 'production',
  admin_backend_url: 'https://admin.ostrafen.invalid',
  mail_oauth_bridge_configured: true,
}

const TLS_PEM = readFileSync(resolve(import.meta.dirname, 'proxyTls.pem'), 'utf8')

// Headers of one hop that do not travel on.
const HOP_HEADERS = new Set(['connection', 'keep-alive', 'proxy-connection', 'proxy-authorization', 'te', 'trailer', 'transfer-encoding', 'upgrade'])

function onward(headers: IncomingHttpHeaders, host: string): OutgoingHttpHeaders {
  const out: OutgoingHttpHeaders = {}
  for (const [name, value] of Object.entries(headers)) if (value !== undefined && !HOP_HEADERS.has(name)) out[name] = value
  out.host = host
  return out
}

/** Drops the page's connection: its request fails as on a refused or broken network. */
function refuse(req: IncomingMessage) {
  req.socket.destroy()
}

function readBody(req: IncomingMessage): Promise<Buffer> {
  return new Promise((done, fail) => {
    const chunks: Buffer[] = []
    req.on('data', (chunk: Buffer) => chunks.push(chunk))
    req.on('end', () => done(Buffer.concat(chunks)))
    req.on('error', fail)
  })
}

function send(target: URL, method: string, headers: OutgoingHttpHeaders, body: Buffer) {
  return new Promise<{ status: number; headers: IncomingHttpHeaders; body: Buffer }>((done, fail) => {
    // A connection of its own: backends come and go with each test.
    const upstream = httpRequest(target, { method, headers, agent: false }, (reply) => {
      const chunks: Buffer[] = []
      reply.on('data', (chunk: Buffer) => chunks.push(chunk))
      reply.on('end', () => done({ status: reply.statusCode ?? 502, headers: reply.headers, body: Buffer.concat(chunks) }))
      reply.on('error', fail)
      reply.on('aborted', () => fail(new Error('the backend dropped its answer')))
    })
    upstream.on('error', fail)
    upstream.end(body.length > 0 ? body : undefined)
  })
}

function originOf(address: string | undefined): string {
  try {
    return new URL(address ?? '').origin
  } catch {
    return '*'
  }
}

function decoded(body: Buffer, encoding: unknown): Buffer {
  switch (String(encoding ?? '').trim().toLowerCase()) {
    case 'gzip':
      return gunzipSync(body)
    case 'deflate':
      return inflateSync(body)
    case 'br':
      return brotliDecompressSync(body)
    default:
      return body
  }
}

/**
 * Answers a request from a loopback backend once its whole answer is in, with
 * CORS headers for the page; a backend that answers CORS itself (the account
 * fake) keeps its own.
 */
async function forward(req: IncomingMessage, res: ServerResponse, target: URL, options: { productionIdentity?: boolean; ownCors?: boolean }) {
  const origin = req.headers.origin ?? originOf(req.headers.referer)
  let answer
  try {
    answer = await send(target, req.method ?? 'GET', onward(req.headers, target.host), await readBody(req))
  } catch {
    return refuse(req)
  }
  const headers: OutgoingHttpHeaders = { ...answer.headers }
  for (const name of HOP_HEADERS) delete headers[name]
  if (!(options.ownCors && 'access-control-allow-origin' in answer.headers)) {
    headers['access-control-allow-origin'] = origin
    headers['access-control-allow-credentials'] = 'true'
    headers['access-control-expose-headers'] = 'X-Ostrafen-Service, X-Process-Time'
  }
  let body = answer.body
  if (options.productionIdentity && target.pathname === '/api/sidecar-id' && answer.status >= 200 && answer.status < 300) {
    body = Buffer.from(JSON.stringify({ ...JSON.parse(decoded(body, headers['content-encoding']).toString('utf8')), ...PRODUCTION_SHAPE }))
    delete headers['content-encoding']
  }
  headers['content-length'] = String(body.length)
  if (res.destroyed) return
  res.writeHead(answer.status, headers)
  res.end(body)
}

/** Passes a request on to its own loopback address as it comes. */
function passOn(req: IncomingMessage, res: ServerResponse, target: URL, agent: Agent) {
  const upstream = httpRequest(target, { method: req.method, headers: onward(req.headers, target.host), agent }, (reply) => {
    const headers: OutgoingHttpHeaders = { ...reply.headers }
    for (const name of HOP_HEADERS) delete headers[name]
    res.writeHead(reply.statusCode ?? 502, headers)
    reply.pipe(res)
    reply.on('aborted', () => res.destroy())
  })
  upstream.on('error', () => refuse(req))
  req.on('error', () => upstream.destroy())
  // The page gave up: so does the connection behind it, as without a proxy.
  res.on('close', () => {
    if (!res.writableFinished) upstream.destroy()
  })
  req.pipe(upstream)
}

export async function startContextProxy(routes: ProxyRoutes): Promise<ContextProxy> {
  const sockets = new Set<Socket>()
  const agent = new Agent({ keepAlive: true })
  const track = (socket: Socket) => {
    sockets.add(socket)
    socket.on('close', () => sockets.delete(socket))
    socket.on('error', () => socket.destroy())
  }

  function handle(req: IncomingMessage, res: ServerResponse, url: URL) {
    // One request a connection: chromium sends a request again, unseen by the
    // page, when a connection it used before drops without an answer, and a
    // refused or broken call must reach the backend once, as through a route.
    res.shouldKeepAlive = false
    // The page's preflights are answered here and reach no backend, whatever they ask.
    if (req.method === 'OPTIONS' && req.headers['access-control-request-method']) {
      const headers: OutgoingHttpHeaders = {
        'access-control-allow-origin': req.headers.origin ?? '*',
        'access-control-allow-methods': req.headers['access-control-request-method'],
        'access-control-allow-credentials': 'true',
      }
      const asked = req.headers['access-control-request-headers']
      if (asked) headers['access-control-allow-headers'] = asked
      res.writeHead(204, headers)
      res.end()
      return
    }
    const href = url.href
    const account = routes.account?.()
    if (account && href.startsWith(`${routes.accountBase}/`)) {
      return void forward(req, res, new URL(account + href.slice(routes.accountBase.length)), { ownCors: true })
    }
    if (!routes.isLoopback(url.hostname)) {
      routes.foreign(href)
      return refuse(req)
    }
    const api = routes.serviceApi
    if (routes.service && (href === api || href.startsWith(`${api}/`) || href.startsWith(`${api}?`))) {
      const backend = routes.service.backend()
      if (!backend) return refuse(req)
      const origin = new URL(api).origin
      return void forward(req, res, new URL(backend + href.slice(origin.length)), { productionIdentity: routes.service.productionIdentity })
    }
    passOn(req, res, url, agent)
  }

  const proxy = createServer((req, res) => {
    let url: URL
    try {
      url = new URL(req.url ?? '')
    } catch {
      res.writeHead(400).end()
      return
    }
    handle(req, res, url)
  })

  // What the page sends through a tunnel to a host it may not reach (or the
  // account placeholder) ends here: https is opened, so a refusal names the whole address.
  const inner = (scheme: 'https' | 'http') => {
    const handler = (req: IncomingMessage, res: ServerResponse) => {
      let url: URL
      try {
        url = new URL(`${scheme}://${req.headers.host ?? 'unknown'}${req.url ?? '/'}`)
      } catch {
        return refuse(req)
      }
      handle(req, res, url)
    }
    const server = scheme === 'https' ? createSecureServer({ key: TLS_PEM, cert: TLS_PEM }, handler) : createServer(handler)
    server.on('upgrade', (req: IncomingMessage, socket: Socket) => {
      routes.foreign(`${scheme === 'https' ? 'wss' : 'ws'}://${req.headers.host ?? 'unknown'}${req.url ?? '/'}`)
      socket.destroy()
    })
    return server
  }
  const https = inner('https')
  const http = inner('http')
  const servers = [proxy, https, http]

  const tunnel = (socket: Socket, port: number, host: string, first: Buffer) => {
    const upstream = connect(port, host, () => {
      if (first.length > 0) upstream.write(first)
      upstream.pipe(socket)
      socket.pipe(upstream)
    })
    track(upstream)
    upstream.on('close', () => socket.destroy())
    socket.on('close', () => upstream.destroy())
  }

  proxy.on('connect', (req: IncomingMessage, socket: Socket, head: Buffer) => {
    socket.write('HTTP/1.1 200 Connection Established\r\n\r\n')
    const target = new URL(`http://${req.url ?? ''}`)
    if (routes.isLoopback(target.hostname)) {
      return tunnel(socket, Number(target.port) || 443, target.hostname.replace(/^\[|\]$/g, ''), head)
    }
    // A TLS handshake starts with 0x16; anything else is a plain request (ws://).
    const open = (first: Buffer) => tunnel(socket, portOf(first[0] === 0x16 ? https : http), '127.0.0.1', first)
    if (head.length > 0) open(head)
    else socket.once('data', (first: Buffer) => (socket.pause(), open(first)))
  })
  proxy.on('connection', track)

  await Promise.all(servers.map((server) => new Promise<void>((done) => server.listen(0, '127.0.0.1', done))))
  return {
    server: `http://127.0.0.1:${portOf(proxy)}`,
    async close() {
      for (const socket of sockets) socket.destroy()
      agent.destroy()
      await Promise.all(
        servers.map(
          (server) =>
            new Promise<void>((done) => {
              server.closeAllConnections()
              server.close(() => done())
            }),
        ),
      )
    },
  }
}

const portOf = (server: Server) => (server.address() as AddressInfo).port
