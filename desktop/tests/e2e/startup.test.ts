import { appendFileSync, existsSync, readFileSync, readdirSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { launchBrowser, type TestBrowser } from '../support/browser'
import { openDesktopSession } from '../support/desktopSession'
import { fallbackOrder, startPageServer, type PageServer } from '../support/pageServer'
import { NO_SERVICE_REASON, postwardenBinary, startPostwarden } from '../support/realService'

const OUTPUT = resolve(import.meta.dirname, '../../.output')
const binary = postwardenBinary()

describe('built output', () => {
  it.each(['public', 'e2e'])('.output/%s holds one page under three names and the build manifests', (folder) => {
    const dir = join(OUTPUT, folder)
    expect(existsSync(join(dir, 'index.html')), `${dir} is missing: run npm run build && npm run build:e2e`).toBe(true)
    const index = readFileSync(join(dir, 'index.html'))
    expect(readFileSync(join(dir, '200.html')).equals(index)).toBe(true)
    expect(readFileSync(join(dir, '404.html')).equals(index)).toBe(true)
    const latest = JSON.parse(readFileSync(join(dir, '_app/builds/latest.json'), 'utf8'))
    expect(latest.id).toMatch(/^[0-9a-f-]{36}$/)
    expect(typeof latest.timestamp).toBe('number')
    expect(JSON.parse(readFileSync(join(dir, `_app/builds/meta/${latest.id}.json`), 'utf8'))).toEqual({ ...latest, prerendered: [] })
    const files = readdirSync(dir, { recursive: true }).map(String)
    expect(files.filter((f) => f.endsWith('.map'))).toEqual([])
    expect(files).toEqual(expect.arrayContaining(['app-icon.png', 'logo.svg', 'background.svg']))
    const html = index.toString('utf8')
    for (const part of [
      '<html lang="en">',
      '<title>Ostrafen - Accessible Email Client</title>',
      'content="width=device-width, initial-scale=1"',
      '<meta name="color-scheme" content="light dark"',
      'content="#ffffff" media="(prefers-color-scheme: light)"',
      'content="#0b0f14" media="(prefers-color-scheme: dark)"',
      '<div id="app"></div>',
      'src="/_app/',
    ]) {
      expect(html).toContain(part)
    }
  })

  it('serves paths in the asset server fallback order', () => {
    expect(fallbackOrder('/')).toEqual(['index.html', 'index.html.html', 'index.html/index.html', 'index.html'])
    expect(fallbackOrder('/settings/')).toEqual(['settings', 'settings.html', 'settings/index.html', 'index.html'])
    expect(fallbackOrder('/a%20b.png')[0]).toBe('a b.png')
  })
})

describe.skipIf(!binary)(binary ? 'desktop start-up against the real service' : `SKIPPED, ${NO_SERVICE_REASON}`, () => {
  let browser: TestBrowser
  let pages: PageServer

  beforeAll(async () => {
    browser = await launchBrowser()
    pages = await startPageServer()
  })

  afterAll(async () => {
    await pages?.close()
    await browser?.close()
  })

  it('starts the bundled service when none runs and verifies it within 12 s (identity rewritten to the production shape)', async () => {
    const session = await openDesktopSession(browser, { productionIdentity: true })
    try {
      const started = Date.now()
      await session.page.goto(`${pages.url}/`)
      const ready = await session.waitForLog(['Bundled sidecar is ready'], 15_000)
      expect(ready.at - started).toBeLessThan(12_000)
      // The area check prints this figure in its verdict line.
      if (process.env.CHECK_REPORT) appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ identityMs: ready.at - started })}\n`)
      expect(session.shellCalls.filter((c) => c.cmd === 'start_sidecar')).toHaveLength(1)
      const startup = session.logs.filter((l) => l.source === 'sidecar-startup')
      expect(startup.map((l) => [l.level, l.message])).toEqual([
        ['warn', 'No reusable sidecar detected on port 8009; attempting bundled sidecar startup'],
        ['info', 'Bundled sidecar is ready'],
      ])
      expect(JSON.parse(ready.context)).toMatchObject({ service: 'ostrafen-sidecar', pid: session.service()?.pid })
    } finally {
      await session.close()
    }
  })

  it('refuses a development service already running, naming its pid, and starts nothing', async () => {
    const service = await startPostwarden()
    try {
      // The page gives the identity check 1.2 s; on a loaded machine the
      // routed request can miss that and the page rightly goes on as if no
      // service ran. Such a start says nothing of the refusal: go again.
      for (let attempt = 1; ; attempt++) {
        const session = await openDesktopSession(browser, { service, productionIdentity: false })
        try {
          await session.page.goto(`${pages.url}/`)
          const first = await session.waitForLog([
            'Refusing to reuse incompatible sidecar already on port 8009',
            'No reusable sidecar detected on port 8009; attempting bundled sidecar startup',
          ])
          const error = String(JSON.parse(first.context).error)
          if (first.level === 'warn' && attempt < 3 && /timed out|abort/i.test(error)) continue
          expect(first.message).toBe('Refusing to reuse incompatible sidecar already on port 8009')
          expect(first.level).toBe('error')
          expect(error).toBe(
            `A development Ostrafen sidecar is already using port 8009 (pid ${service.pid}). Quit the debug sidecar before opening the production app.`,
          )
          expect(session.shellCalls.map((c) => c.cmd)).not.toContain('start_sidecar')
          expect(session.shellCalls.map((c) => c.cmd)).not.toContain('is_sidecar_running')
          return
        } finally {
          await session.close()
        }
      }
    } finally {
      await service.stop()
    }
  })
})
