// Serves a built page folder on a free loopback port the way the shell's
// asset server answers (same fallback order), and passes "/api" to a backend.
import { createServer, request as httpRequest, type IncomingMessage, type ServerResponse } from 'node:http'
import { readFile } from 'node:fs/promises'
import { extname, resolve, sep } from 'node:path'

const TYPES: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.mjs': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.webp': 'image/webp',
  '.ico': 'image/x-icon',
  '.woff2': 'font/woff2',
  '.txt': 'text/plain; charset=utf-8',
}

export const E2E_OUTPUT = resolve(import.meta.dirname, '../../.output/e2e')

export interface PageServer {
  url: string
  port: number
  /** Changes where "/api" goes (null: answer 502). */
  setBackend(url: string | null): void
  close(): Promise<void>
}

function safeDecode(path: string): string {
  try {
    return decodeURIComponent(path)
  } catch {
    return path
  }
}

/** Candidate files for a request path, in the asset server's order. */
export function fallbackOrder(requestPath: string): string[] {
  let path = requestPath.endsWith('/') ? requestPath.slice(0, -1) : requestPath
  path = safeDecode(path)
  if (path.startsWith('/')) path = path.slice(1)
  if (!path) path = 'index.html'
  return [path, `${path}.html`, `${path}/index.html`, 'index.html']
}

// Build outputs named after their content never change under their name: the
// browser may keep them, as it keeps the shell's page, across reloads.
const HASHED_ASSET = /\/_app\/(?!builds\/)(?:[^/]+\/)*[^/]+-[\w-]{8}\.\w+$/

async function serveFile(root: string, req: IncomingMessage, res: ServerResponse, read: (file: string) => Promise<Buffer>) {
  const pathname = new URL(req.url ?? '/', 'http://page').pathname
  for (const candidate of fallbackOrder(pathname)) {
    const file = resolve(root, candidate)
    if (file !== root && !file.startsWith(root + sep)) continue
    try {
      const body = await read(file)
      const cacheControl = HASHED_ASSET.test(file) ? 'public, max-age=31536000, immutable' : 'no-store'
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream', 'cache-control': cacheControl })
      res.end(body)
      return
    } catch {
      // next candidate
    }
  }
  res.writeHead(404, { 'content-type': 'text/plain' })
  res.end('not found')
}

function proxy(backend: string, req: IncomingMessage, res: ServerResponse) {
  const target = new URL(req.url ?? '/', backend)
  const upstream = httpRequest(
    target,
    { method: req.method, headers: { ...req.headers, host: target.host } },
    (reply) => {
      res.writeHead(reply.statusCode ?? 502, reply.headers)
      reply.pipe(res)
    },
  )
  upstream.on('error', (error) => {
    if (!res.headersSent) res.writeHead(502, { 'content-type': 'text/plain' })
    res.end(`backend unreachable: ${error.message}`)
  })
  req.pipe(upstream)
}

export interface PageServerOptions {
  root?: string
  backend?: string | null
  /**
   * Keeps each file in memory after its first read, as the shell holds its
   * page: a benchmark then times the page, not this process's file reads.
   */
  inMemory?: boolean
}

export async function startPageServer(options: PageServerOptions = {}): Promise<PageServer> {
  const root = resolve(options.root ?? E2E_OUTPUT)
  let backend = options.backend ?? null
  const held = new Map<string, Promise<Buffer>>()
  const read = options.inMemory
    ? (file: string) => {
        let body = held.get(file)
        if (!body) {
          body = readFile(file)
          held.set(file, body)
          body.catch(() => held.delete(file))
        }
        return body
      }
    : (file: string) => readFile(file)
  const server = createServer((req, res) => {
    const pathname = new URL(req.url ?? '/', 'http://page').pathname
    if (pathname === '/api' || pathname.startsWith('/api/')) {
      if (backend) return proxy(backend, req, res)
      res.writeHead(502, { 'content-type': 'text/plain' })
      res.end('no backend')
      return
    }
    void serveFile(root, req, res, read)
  })
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done))
  const address = server.address()
  const port = typeof address === 'object' && address ? address.port : 0
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    setBackend: (url) => void (backend = url),
    close: () =>
      new Promise<void>((done) => {
        server.closeAllConnections()
        server.close(() => done())
      }),
  }
}

