// Headless Debian chromium driven by playwright-core. Every context refuses
// and records requests that would leave the loopback interface; a test that
// caused one fails when the browser is closed.
import { existsSync } from 'node:fs'
import { resolve } from 'node:path'
import { chromium, type Browser, type BrowserContext, type Page, type Route } from 'playwright-core'
import { hostHttp } from './hostHttp'

export const FAKE_SHELL_SCRIPT = resolve(import.meta.dirname, 'fakeShell.js')
const SERVICE_API = 'http://127.0.0.1:8009/api'
/** The account service address that the e2e build is made with; tests route it to their fake. */
export const E2E_ACCOUNT_BASE = 'https://account.e2e.invalid'

export function chromiumPath(): string | null {
  for (const path of ['/usr/lib/chromium/chromium', '/usr/bin/chromium']) if (existsSync(path)) return path
  return null
}

const LOOPBACK = new Set(['127.0.0.1', 'localhost', '[::1]', '::1'])

export interface ShellCallRecord {
  cmd: string
  args: Record<string, unknown>
  at: number
}

/** Node side of the fake shell: answers the page's commands. */
export type ShellHandler = (cmd: string, args: Record<string, unknown>) => unknown | Promise<unknown>

export interface DesktopOptions {
  metadata?: { nativeMenu?: boolean; platform?: string } | null
  handler: ShellHandler
  /** Where the page's http://127.0.0.1:8009/api goes; null while no service runs. */
  backend: () => string | null
  /** Rewrites the identity reply of a service from the build tree to the production shape. */
  productionIdentity?: boolean
}

export interface PageOptions {
  desktop?: DesktopOptions
  /** Loopback fake that answers for the e2e build's account service address. */
  accountService?: () => string | null
}

export interface TestBrowser {
  browser: Browser
  foreignRequests: string[]
  newPage(options?: PageOptions): Promise<{ page: Page; context: BrowserContext; shellCalls: ShellCallRecord[] }>
  close(): Promise<void>
}

const PRODUCTION_SHAPE = {
  packaged: true,
  runtime_env: 'production',
  admin_backend_url: 'https://admin.ostrafen.invalid',
  mail_oauth_bridge_configured: true,
}

async function routeToService(route: Route, origin: string, desktop: DesktopOptions) {
  const request = route.request()
  const backend = desktop.backend()
  if (!backend) return route.abort('connectionrefused')
  return forward(route, origin, backend + request.url().slice('http://127.0.0.1:8009'.length), desktop.productionIdentity)
}

/**
 * Answers a request from a loopback backend, with CORS headers for the page;
 * a backend that answers CORS itself (the account fake) keeps its own.
 */
async function forward(route: Route, origin: string, target: string, productionIdentity = false, ownCors = false) {
  let response
  try {
    response = await route.fetch({ url: target })
  } catch {
    return route.abort('connectionrefused')
  }
  const backendHeaders = response.headers()
  const headers: Record<string, string> =
    ownCors && 'access-control-allow-origin' in backendHeaders
      ? backendHeaders
      : {
          ...backendHeaders,
          'access-control-allow-origin': origin,
          'access-control-allow-credentials': 'true',
          'access-control-expose-headers': 'X-Ostrafen-Service, X-Process-Time',
        }
  let body: Buffer
  try {
    body = await response.body()
  } catch {
    // The page went away while the answer was on its way: nobody waits for it.
    return route.abort('connectionaborted').catch(() => undefined)
  }
  if (productionIdentity && new URL(target).pathname === '/api/sidecar-id' && response.ok()) {
    const reply = { ...JSON.parse(body.toString('utf8')), ...PRODUCTION_SHAPE }
    body = Buffer.from(JSON.stringify(reply))
    delete headers['content-length']
  }
  return route.fulfill({ status: response.status(), headers, body }).catch(() => undefined)
}

export interface LaunchOptions {
  /** Chromium flags added to the defaults (fake media devices, for one). */
  args?: string[]
  /**
   * Benchmarks: the page reaches its page server and the service's fixed
   * address (http://127.0.0.1:8009, sent to `servicePort`) straight from the
   * browser, with no request passing through Node, as in the shell. Every
   * other host and port fails to resolve, so nothing leaves the machine;
   * such pages are not routed and record no foreign requests.
   */
  direct?: { pagePort: number; servicePort: number }
}

/** Fake microphone and camera, granted without a prompt. */
export const FAKE_MEDIA_ARGS = ['--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream']

export async function launchBrowser(options: LaunchOptions = {}): Promise<TestBrowser> {
  const executablePath = chromiumPath()
  if (!executablePath) throw new Error('chromium is not installed (apt-get install chromium)')
  // playwright-core gives every launch a fresh temporary profile and removes it on close.
  const browser = await chromium.launch({
    executablePath,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      options.direct
        ? `--host-resolver-rules=MAP 127.0.0.1:8009 127.0.0.1:${options.direct.servicePort}, MAP 127.0.0.1:${options.direct.pagePort} 127.0.0.1:${options.direct.pagePort}, MAP * ~NOTFOUND`
        : '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1, EXCLUDE localhost',
      ...(options.args ?? []),
    ],
  })
  const foreignRequests: string[] = []
  const direct = !!options.direct

  async function newPage(options: PageOptions = {}) {
    const context = await browser.newContext()
    // A wait's own limit only catches a hang: Playwright's 30 s is too short
    // for a page on a small machine in a full test run.
    context.setDefaultTimeout(55_000)
    const shellCalls: ShellCallRecord[] = []
    if (!direct) await context.route('**/*', async (route) => {
      const url = route.request().url()
      let parsed: URL
      try {
        parsed = new URL(url)
      } catch {
        return route.continue()
      }
      if (!['http:', 'https:', 'ws:', 'wss:'].includes(parsed.protocol)) return route.continue()
      const accountBase = options.accountService?.()
      if (accountBase && url.startsWith(`${E2E_ACCOUNT_BASE}/`)) {
        const origin = route.request().headers().origin ?? new URL(route.request().frame().url()).origin
        return forward(route, origin, accountBase + url.slice(E2E_ACCOUNT_BASE.length), false, true)
      }
      if (!LOOPBACK.has(parsed.hostname)) {
        foreignRequests.push(url)
        return route.abort('blockedbyclient')
      }
      const desktop = options.desktop
      if (desktop && (url === SERVICE_API || url.startsWith(`${SERVICE_API}/`) || url.startsWith(`${SERVICE_API}?`))) {
        const origin = route.request().headers().origin ?? new URL(route.request().frame().url()).origin
        return routeToService(route, origin, desktop)
      }
      return route.continue()
    })
    const page = await context.newPage()
    if (options.desktop) {
      const { handler, metadata } = options.desktop
      // The shell's HTTP plugin, from Node: no CORS, the grants' URL scopes, and nothing off the machine.
      const http = hostHttp({
        rewrite(url) {
          const accountBase = options.accountService?.()
          return accountBase && url.startsWith(`${E2E_ACCOUNT_BASE}/`) ? accountBase + url.slice(E2E_ACCOUNT_BASE.length) : url
        },
        fetch(url, init) {
          if (!LOOPBACK.has(new URL(url).hostname)) {
            foreignRequests.push(url)
            return Promise.reject(new Error(`could not resolve host ${new URL(url).hostname}`))
          }
          return fetch(url, init)
        },
      })
      await page.exposeBinding('__fakeShellHost', async (_source, cmd: string, args: Record<string, unknown>) => {
        shellCalls.push({ cmd, args, at: Date.now() })
        if (cmd.startsWith('plugin:http|')) return await http.answer(cmd, args)
        return await handler(cmd, args)
      })
      await page.addInitScript((config) => {
        ;(globalThis as unknown as { __FAKE_SHELL_CONFIG__: unknown }).__FAKE_SHELL_CONFIG__ = config
      }, metadata === null ? {} : { metadata: metadata ?? { nativeMenu: true, platform: 'linux' } })
      await page.addInitScript({ path: FAKE_SHELL_SCRIPT })
    }
    return { page, context, shellCalls }
  }

  return {
    browser,
    foreignRequests,
    newPage,
    async close() {
      await browser.close()
      if (foreignRequests.length > 0) {
        throw new Error(`the page tried to leave the machine: ${foreignRequests.join(', ')}`)
      }
    },
  }
}
