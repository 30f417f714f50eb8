// Headless Debian chromium driven by playwright-core. Every context's requests
// pass through a proxy of its own in this process (contextProxy.ts), which
// refuses and records those that would leave the loopback interface; a test
// that caused one fails when the browser is closed.
import { existsSync } from 'node:fs'
import { resolve } from 'node:path'
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core'
import { startContextProxy, type ContextProxy } from './contextProxy'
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
  const proxies = new Set<ContextProxy>()

  async function newPage(options: PageOptions = {}) {
    let proxy: ContextProxy | null = null
    if (!direct) {
      proxy = await startContextProxy({
        serviceApi: SERVICE_API,
        service: options.desktop,
        accountBase: E2E_ACCOUNT_BASE,
        account: options.accountService,
        isLoopback: (hostname) => LOOPBACK.has(hostname),
        foreign: (url) => foreignRequests.push(url),
      })
      proxies.add(proxy)
    }
    // An outside https address is opened by the proxy with its own certificate,
    // so that its refusal names the whole address.
    const context = await browser.newContext(proxy ? { proxy: { server: proxy.server }, ignoreHTTPSErrors: true } : {})
    if (proxy) {
      const own = proxy
      context.on('close', () => void own.close().finally(() => proxies.delete(own)))
    }
    // A wait's own limit only catches a hang: Playwright's 30 s is too short
    // for a page on a small machine in a full test run.
    context.setDefaultTimeout(55_000)
    const shellCalls: ShellCallRecord[] = []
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
      await Promise.all([...proxies].map((proxy) => proxy.close()))
      if (foreignRequests.length > 0) {
        throw new Error(`the page tried to leave the machine: ${foreignRequests.join(', ')}`)
      }
    },
  }
}
