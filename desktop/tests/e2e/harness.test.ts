import { createServer } from 'node:http'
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
