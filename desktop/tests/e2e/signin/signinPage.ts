// The sign-in harness page in a browser, in the desktop shell (a fake one:
// the link opener is recorded) or in a plain browser, over the mail API
// stand-in and the account fake; and what the tests ask of the page.
import { appendFileSync, existsSync, mkdirSync } from 'node:fs'
import { resolve } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest'
import { AccountServiceFake } from '../../support/accountServiceFake'
import { expectNoSilencedAnnouncements, recordAnnouncements } from '../../support/announcements'
import { launchBrowser, type ShellCallRecord, type TestBrowser } from '../../support/browser'
import type { LoopbackServer } from '../../support/loopbackHttp'
import { MailApiStandIn } from '../../support/mailApiStandIn'
import { E2E_OUTPUT, startPageServer, type PageServer } from '../../support/pageServer'
import { memoryStorePlugin } from '../../support/shellPlugins'
import type { PageStores } from '../../../e2e/pageStores'

export const HARNESS = '/e2e/signin-harness.html'

// Set to a folder to keep a picture of each state.
export const SHOTS = process.env.OSTRAFEN_E2E_SCREENSHOTS

export interface HarnessOptions {
  /** Inside the fake desktop shell; else a plain browser through the page server's /api. */
  desktop: boolean
  /** The mail API stand-in (desktop: where http://127.0.0.1:8009/api goes). */
  mailApi: string
  accountService: string
}

export interface Harness {
  page: Page
  shellCalls: ShellCallRecord[]
  /** Addresses the page asked the shell to open. */
  opened(): string[]
}

export async function openHarness(browser: TestBrowser, pageUrl: string, options: HarnessOptions): Promise<Harness> {
  const store = memoryStorePlugin()
  const { page, shellCalls } = await browser.newPage({
    accountService: () => options.accountService,
    desktop: options.desktop
      ? {
          backend: () => options.mailApi,
          handler: (cmd, args) => {
            switch (cmd) {
              case 'log_message':
              case 'open_external_url':
              case 'sync_desktop_app_menu':
                return null
              case 'is_sidecar_running':
                return true
              default: {
                const stored = store.answer(cmd, args)
                if (stored.handled) return stored.value
                throw `Command ${cmd} not found`
              }
            }
          },
        }
      : undefined,
  })
  await page.setViewportSize({ width: 1280, height: 900 })
  await recordAnnouncements(page)
  await page.goto(pageUrl + HARNESS)
  await harnessReady(page)
  return {
    page,
    shellCalls,
    opened: () => shellCalls.filter((c) => c.cmd === 'open_external_url').map((c) => String(c.args.url)),
  }
}

export interface SigninTest {
  standIn: MailApiStandIn
  accounts: AccountServiceFake
  harness: Harness
  page: Page
}

/**
 * Registers the file's hooks: one browser per file; per test a fresh mail API
 * stand-in, account fake and harness page, whose announcements must all have
 * been audible when the test ends.
 */
export function useSigninHarness(options: { desktop: boolean }): SigninTest {
  const test = {} as SigninTest
  let browser: TestBrowser
  let pages: PageServer
  let mailApi: LoopbackServer
  let accountApi: LoopbackServer

  beforeAll(async () => {
    expect(existsSync(resolve(E2E_OUTPUT, HARNESS.slice(1))), 'the sign-in harness is not built: run npm run build:e2e').toBe(true)
    browser = await launchBrowser()
  })

  afterAll(async () => {
    await browser?.close()
  })

  beforeEach(async () => {
    test.standIn = new MailApiStandIn({ messagesPerFolder: 5 })
    test.accounts = new AccountServiceFake()
    mailApi = await test.standIn.listen()
    accountApi = await test.accounts.listen()
    pages = await startPageServer({ backend: mailApi.url })
    test.harness = await openHarness(browser, pages.url, { desktop: options.desktop, mailApi: mailApi.url, accountService: accountApi.url })
    test.page = test.harness.page
  })

  afterEach(async () => {
    await expectNoSilencedAnnouncements(test.page)
    await test.page.context().close()
    await pages.close()
    await mailApi.close()
    await accountApi.close()
  })

  return test
}

/** The page has started: its start-up has ended on the welcome of the sign-in wizard. */
export async function harnessReady(page: Page): Promise<void> {
  await page.waitForFunction(
    () => document.documentElement.dataset.signinReady === 'true' && document.documentElement.dataset.signinStartupEnded === 'true',
  )
  await page.locator('.login-cta').waitFor()
}

/** Role, name and id of the focused element, as a screen reader would meet it. */
export function focused(page: Page): Promise<{ id: string; role: string; label: string; text: string }> {
  return page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null
    return {
      id: el?.id ?? '',
      role: el?.getAttribute('role') ?? el?.tagName.toLowerCase() ?? '',
      label: el?.getAttribute('aria-label') ?? '',
      text: (el?.textContent ?? '').trim(),
    }
  })
}

/** Waits until focus is on the element described; the limit only catches a hang, as the page's own waits do. */
export async function expectFocus(page: Page, match: Partial<{ id: string; role: string; label: string; text: string }>) {
  await expect.poll(() => focused(page), { timeout: 55_000 }).toMatchObject(match)
}

/** The harness's stores, inside page.evaluate: `(window as SigninWindow).__signin.stores`. */
export type SigninWindow = Window & { __signin: { stores: PageStores } }

export async function shot(page: Page, name: string): Promise<void> {
  if (!SHOTS) return
  mkdirSync(SHOTS, { recursive: true })
  await page.screenshot({ path: resolve(SHOTS, `${name.replace(/[^a-z0-9]+/gi, '-')}.png`) })
}

/** Adds to the figures the area check prints. */
export function report(record: Record<string, unknown>): void {
  if (process.env.CHECK_REPORT) appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify(record)}\n`)
}
