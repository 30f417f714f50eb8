import { createServer, type IncomingHttpHeaders } from 'node:http'
import { gzipSync } from 'node:zlib'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { E2E_ACCOUNT_BASE, launchBrowser } from '../support/browser'
import { MailApiStandIn } from '../support/mailApiStandIn'
import { startPageServer, type PageServer } from '../support/pageServer'

describe('stand-in behind the page server', () => {
  const standIn = new MailApiStandIn({ messagesPerFolder: 30 })
  let backend: { url: string; close(): Promise<void> }
  let pages: PageServer

  beforeAll(async () => {
    backend = await standIn.listen()
    pages = await startPageServer({ backend: backend.url })
  })

  afterAll(async () => {
    await pages?.close()
    await backend?.close()
  })

  it('passes "/api" through and pages a folder with opaque tokens', async () => {
    const session = standIn.addSession('ada@example.test', 'yahoo')
    const headers = { Authorization: `Bearer ${session.token}` }
    const first = await (await fetch(`${pages.url}/api/imap/inbox?max_results=25`, { headers })).json()
    expect(first.messages).toHaveLength(25)
    expect(first.nextPageToken).toEqual(expect.any(String))
    const second = await (
      await fetch(`${pages.url}/api/imap/inbox?max_results=25&page_token=${encodeURIComponent(first.nextPageToken)}`, { headers })
    ).json()
    expect(second.messages.map((m: { id: string }) => m.id)).toEqual(['inbox-26', 'inbox-27', 'inbox-28', 'inbox-29', 'inbox-30'])
    expect(second.nextPageToken).toBeNull()
    const refused = await fetch(`${pages.url}/api/imap/inbox`)
    expect([refused.status, refused.headers.get('x-ostrafen-service'), await refused.json()]).toEqual([
      401,
      'sidecar',
      { detail: 'Authentication required' },
    ])
    expect(standIn.requestsTo('/api/imap/inbox')).toHaveLength(3)
  })

  it('answers scripted failures at page k and keeps the page for unknown routes', async () => {
    const session = standIn.addSession('bob@example.test')
    standIn.script('GET /api/sidecar/mailbox/messages', { atPage: 2, status: 502, body: { detail: 'upstream down' } })
    const headers = { Authorization: `Bearer ${session.token}` }
    const first = await (await fetch(`${pages.url}/api/sidecar/mailbox/messages?folder=sent`, { headers })).json()
    const second = await fetch(`${pages.url}/api/sidecar/mailbox/messages?folder=sent&page_token=${first.nextPageToken}`, { headers })
    expect(second.status).toBe(502)
    const page = await fetch(`${pages.url}/settings/accounts`)
    expect(page.headers.get('content-type')).toContain('text/html')
    expect(await page.text()).toContain('<div id="app"></div>')
    expect((await fetch(`${pages.url}/..%2f..%2fpackage.json`)).headers.get('content-type')).toContain('text/html')
  })
})

describe('page cache', () => {
  it('a reload takes the hashed build outputs from the browser and the page itself from the server', async () => {
    const pages = await startPageServer()
    const browser = await launchBrowser()
    try {
      const { page } = await browser.newPage()
      await page.goto(`${pages.url}/e2e/render-harness.html`)
      await page.reload()
      const loaded = await page.evaluate(() => ({
        page: (performance.getEntriesByType('navigation')[0] as PerformanceNavigationTiming).transferSize,
        outputs: performance
          .getEntriesByType('resource')
          .map((entry) => entry as PerformanceResourceTiming)
          .filter((entry) => new URL(entry.name).pathname.startsWith('/_app/'))
          .map((entry) => ({ path: new URL(entry.name).pathname, transferSize: entry.transferSize })),
      }))
      expect(loaded.page).toBeGreaterThan(0)
      expect(loaded.outputs.length).toBeGreaterThan(0)
      expect(loaded.outputs.filter((output) => output.transferSize > 0)).toEqual([])
    } finally {
      await browser.close()
      await pages.close()
    }
  })
})

describe('browser guard', () => {
  it('routes the account placeholder to a loopback fake and refuses every other outside address', async () => {
    const seen: string[] = []
    const account = createServer((req, res) => {
      seen.push(`${req.method} ${req.url}`)
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end('{"pong":true}')
    })
    await new Promise<void>((done) => account.listen(0, '127.0.0.1', done))
    const port = (account.address() as { port: number }).port
    const pages = await startPageServer()
    const browser = await launchBrowser()
    try {
      const { page } = await browser.newPage({ accountService: () => `http://127.0.0.1:${port}` })
      await page.goto(`${pages.url}/`)
      const answers = await page.evaluate(async (base) => {
        const pong = await fetch(`${base}/api/ping`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' })
        const outside = await fetch('https://example.com/').then(
          () => 'reached',
          () => 'refused',
        )
        return [await pong.json(), outside]
      }, E2E_ACCOUNT_BASE)
      expect(answers).toEqual([{ pong: true }, 'refused'])
      expect(seen).toContain('POST /api/ping')
      expect(browser.foreignRequests).toEqual(['https://example.com/'])
      browser.foreignRequests.length = 0
    } finally {
      await browser.close()
      await pages.close()
      await new Promise<void>((done) => account.close(() => done()))
    }
  })
})

describe('browser guard, every way out', () => {
  // What a page may try; each is refused in the page and named at close().
  const WAYS_OUT: { name: string; attempt: string; recorded: string }[] = [
    { name: 'plain http', attempt: `fetch('http://example.com/plain?x=1')`, recorded: 'http://example.com/plain?x=1' },
    { name: 'https on its own port', attempt: `fetch('https://example.com:8443/deep/path')`, recorded: 'https://example.com:8443/deep/path' },
    { name: 'an outside address', attempt: `fetch('http://10.1.2.3/')`, recorded: 'http://10.1.2.3/' },
    { name: 'a picture', attempt: `picture('https://example.org/pixel.png')`, recorded: 'https://example.org/pixel.png' },
    { name: 'a secure socket', attempt: `socket('wss://example.net/live')`, recorded: 'wss://example.net/live' },
    { name: 'a plain socket', attempt: `socket('ws://example.net/live')`, recorded: 'ws://example.net/live' },
  ]

  it('refuses each in the page, records its whole address and fails the browser at close', async () => {
    const pages = await startPageServer()
    const browser = await launchBrowser()
    try {
      const { page } = await browser.newPage()
      await page.goto(`${pages.url}/`)
      for (const way of WAYS_OUT) {
        const outcome = await page.evaluate(async (attempt) => {
          const picture = (src: string) =>
            new Promise((done, fail) => Object.assign(new Image(), { onload: done, onerror: () => fail(new Error('no picture')), src }))
          const socket = (url: string) =>
            new Promise((done, fail) => {
              const ws = new WebSocket(url)
              ws.onopen = done
              ws.onerror = () => fail(new Error('no socket'))
            })
          void picture
          void socket
          return (eval(attempt) as Promise<unknown>).then(
            () => 'reached',
            () => 'refused',
          )
        }, way.attempt)
        expect(outcome, way.name).toBe('refused')
      }
      expect(browser.foreignRequests).toEqual(WAYS_OUT.map((way) => way.recorded))
    } finally {
      await pages.close()
      const closing = browser.close()
      await expect(closing).rejects.toThrow(`the page tried to leave the machine: ${WAYS_OUT.map((way) => way.recorded).join(', ')}`)
    }
  })
})

describe('desktop page and the service address', () => {
  // A backend that drops a call must see it once and the page must see it fail,
  // also on a connection that carried calls before it.
  it.each([
    { address: 'the service address', base: 'http://127.0.0.1:8009/api' },
    { address: 'the account placeholder', base: `${E2E_ACCOUNT_BASE}/api` },
  ])('a call that $address drops fails in the page and reaches the backend once', async ({ base }) => {
    const seen: string[] = []
    const backend = createServer((req, res) => {
      seen.push(`${req.method} ${req.url}`)
      if (req.url?.startsWith('/api/drop')) return req.socket.destroy()
      res.writeHead(200, { 'content-type': 'application/json' })
      res.end('{"ok":true}')
    })
    await new Promise<void>((done) => backend.listen(0, '127.0.0.1', done))
    const url = `http://127.0.0.1:${(backend.address() as { port: number }).port}`
    const pages = await startPageServer()
    const browser = await launchBrowser()
    try {
      const { page } = await browser.newPage({ desktop: { handler: () => null, backend: () => url }, accountService: () => url })
      await page.goto(`${pages.url}/e2e/render-harness.html`)
      const outcomes = await page.evaluate(async (base) => {
        const call = (path: string) => fetch(`${base}${path}`).then((r) => r.status, () => 'failed')
        return [await call('/first'), await call('/second'), await call('/drop'), await call('/after')]
      }, base)
      expect(outcomes).toEqual([200, 200, 'failed', 200])
      expect(seen).toEqual(['GET /api/first', 'GET /api/second', 'GET /api/drop', 'GET /api/after'])
    } finally {
      await browser.close()
      await pages.close()
      await new Promise<void>((done) => backend.close(() => done()))
    }
  })

  it('reaches the backend the test names, with CORS and the identity rewrite, and fails while none runs', async () => {
    const seen: { method: string; url: string; headers: IncomingHttpHeaders }[] = []
    const service = createServer((req, res) => {
      seen.push({ method: req.method ?? '', url: req.url ?? '', headers: req.headers })
      if (req.url === '/api/sidecar-id') {
        // Compressed, as the real service answers a browser.
        res.writeHead(200, { 'content-type': 'application/json', 'content-encoding': 'gzip', 'x-ostrafen-service': 'sidecar' })
        res.end(gzipSync(JSON.stringify({ service: 'ostrafen-sidecar', runtime_env: 'development', pid: 7 })))
        return
      }
      res.writeHead(201, { 'content-type': 'application/json', 'x-ostrafen-service': 'sidecar' })
      res.end('{"saved":true}')
    })
    await new Promise<void>((done) => service.listen(0, '127.0.0.1', done))
    const running = `http://127.0.0.1:${(service.address() as { port: number }).port}`
    let backend: string | null = null
    const pages = await startPageServer()
    const browser = await launchBrowser()
    try {
      const { page } = await browser.newPage({
        desktop: { handler: () => null, backend: () => backend, productionIdentity: true },
      })
      await page.goto(`${pages.url}/e2e/render-harness.html`)
      const call = () =>
        page.evaluate(async () => {
          const answer = (r: Response) => r.json().then((body) => ({ status: r.status, service: r.headers.get('x-ostrafen-service'), body }))
          const identity = await fetch('http://127.0.0.1:8009/api/sidecar-id').then(answer, () => 'failed')
          const saved = await fetch('http://127.0.0.1:8009/api/notes?id=1', {
            method: 'POST',
            headers: { 'Content-Type': 'application/json', Authorization: 'Bearer t' },
            body: '{"note":1}',
          }).then(answer, () => 'failed')
          return { identity, saved }
        })

      expect(await call()).toEqual({ identity: 'failed', saved: 'failed' })
      expect(seen).toEqual([])

      backend = running
      expect(await call()).toEqual({
        identity: {
          status: 200,
          service: 'sidecar',
          body: {
            service: 'ostrafen-sidecar',
            pid: 7,
            packaged: true,
            runtime_env: 'production',
            admin_backend_url: 'https://admin.ostrafen.invalid',
            mail_oauth_bridge_configured: true,
          },
        },
        saved: { status: 201, service: 'sidecar', body: { saved: true } },
      })
      // The preflight of the JSON call was answered on the way: the service sees the two calls only.
      expect(seen.map((r) => `${r.method} ${r.url}`)).toEqual(['GET /api/sidecar-id', 'POST /api/notes?id=1'])
      expect(seen[1].headers).toMatchObject({ authorization: 'Bearer t', origin: pages.url })
      expect(browser.foreignRequests).toEqual([])
    } finally {
      await browser.close()
      await pages.close()
      await new Promise<void>((done) => service.close(() => done()))
    }
  })
})
