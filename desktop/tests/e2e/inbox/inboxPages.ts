// One browser, page server and account fake per file; each test opens a fresh
// stand-in with two signed-in mailboxes and the inbox on the test page.
import { appendFileSync } from 'node:fs'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, expect, it } from 'vitest'
import { EVERY_LOOK_TIMEOUT_MS, expectNoSeriousAxe, forEachLook, isShotLook, keepShot, type Look } from '../../support/a11y'
import { AccountServiceFake } from '../../support/accountServiceFake'
import { recordAnnouncements } from '../../support/announcements'
import { launchBrowser, type LaunchOptions, type PageOptions, type TestBrowser } from '../../support/browser'
import type { LoopbackServer } from '../../support/loopbackHttp'
import { MailApiStandIn, type StandInOptions } from '../../support/mailApiStandIn'
import { startPageServer, type PageServer } from '../../support/pageServer'
import { productSession, shellHandler } from '../../support/rootPage'
import { openSignedIn, type MailboxUser, type SignedIn } from '../../support/signedInPage'

export const ADA: MailboxUser = { email: 'ada@example.test', password: 'app-password', provider: 'gmail' }
export const BOB: MailboxUser = { email: 'bob@example.test', password: 'app-password', provider: 'other' }
export const HARNESS = '/e2e/inbox-harness.html'

export interface InboxPage {
  page: Page
  standIn: MailApiStandIn
  signedIn: SignedIn
  consoleErrors: string[]
}

export interface OpenOptions {
  users?: MailboxUser[]
  standIn?: StandInOptions
  /** Runs on the stand-in after the sign-ins, before the page starts. */
  prepare?: (standIn: MailApiStandIn) => void
  defaultMailbox?: (mailboxes: SignedIn['mailboxes']) => string
  /** Stored before the page starts (key -> JSON value). */
  storage?: Record<string, unknown>
  /** Bob's saved mailbox keeps no token: switching to it asks the service. */
  onlyFirstToken?: boolean
}

export interface DesktopInboxOptions {
  /** Runs on the stand-in before the page starts. */
  prepare?: (standIn: MailApiStandIn) => void
  /** Shell commands answered here before the common shell answers them. */
  commands?: Record<string, (args: Record<string, unknown>) => unknown>
}

export function useInboxPages(launch: LaunchOptions = {}) {
  let browser: TestBrowser
  let pages: PageServer
  let accounts: AccountServiceFake
  let accountServer: LoopbackServer
  const open: { api: LoopbackServer; page: Page }[] = []

  beforeAll(async () => {
    accounts = new AccountServiceFake()
    accountServer = await accounts.listen()
    pages = await startPageServer()
    browser = await launchBrowser(launch)
  })

  afterEach(async () => {
    for (const { api, page } of open.splice(0)) {
      await page.context().close()
      await api.close()
    }
  })

  afterAll(async () => {
    await browser?.close()
    await pages?.close()
    await accountServer?.close()
  })

  /** A page that records announcements and console errors, closed with its stand-in after the test. */
  async function newInboxPage(api: LoopbackServer, options: Omit<PageOptions, 'accountService'> = {}) {
    const { page } = await browser.newPage({ ...options, accountService: () => accountServer.url })
    open.push({ api, page })
    const consoleErrors: string[] = []
    page.on('console', (message) => {
      if (message.type() === 'error') consoleErrors.push(message.text())
    })
    await page.setViewportSize({ width: 1280, height: 900 })
    await recordAnnouncements(page)
    return { page, consoleErrors }
  }

  /**
   * The inbox in the desktop runtime of the Linux shell (fake shell with its
   * native menu): the product account comes from the store file and Ada signs
   * in as the sign-in view does, since the new service keeps no mailbox yet.
   */
  async function openDesktopInbox(options: DesktopInboxOptions = {}): Promise<Omit<InboxPage, 'signedIn'>> {
    const standIn = new MailApiStandIn({ messagesPerFolder: 60 })
    options.prepare?.(standIn)
    const api = await standIn.listen()
    const base = shellHandler({
      metadata: { nativeMenu: true, platform: 'linux' },
      accountFile: () => ({ session: productSession(accounts, ADA.email) }),
    })
    const commands = options.commands ?? {}
    const shell: typeof base = (cmd, args) => (Object.hasOwn(commands, cmd) ? commands[cmd](args) : base(cmd, args))
    const { page, consoleErrors } = await newInboxPage(api, {
      desktop: { metadata: { nativeMenu: true, platform: 'linux' }, handler: shell, backend: () => api.url },
    })
    await page.goto(pages.url + HARNESS)
    await page.locator('#login-region').waitFor()
    // Signed in only once the held Ostrafen account is back from the shell's
    // store file and checked: without it the sign-in asks for an account.
    await page.waitForFunction(() => window.__inbox.stores.productAccount.ostrafenAccount != null && !document.querySelector('.app-loading-dialog'))
    await page.evaluate(async (user) => {
      const reply = await fetch('http://127.0.0.1:8009/api/sidecar/auth/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify(user),
      }).then((r) => r.json())
      await window.__inbox.stores.accounts.handleLoginSuccess(reply.token, reply.user_email, reply.provider, reply.session_id, reply.mailbox)
    }, ADA)
    await inboxReady(page)
    return { page, standIn, consoleErrors }
  }

  async function openInbox(options: OpenOptions = {}): Promise<InboxPage> {
    const standIn = new MailApiStandIn({ messagesPerFolder: 60, ...options.standIn })
    const api = await standIn.listen()
    pages.setBackend(api.url)
    const { page, consoleErrors } = await newInboxPage(api)
    const users = options.users ?? [ADA, BOB]
    const signedIn = await openSignedIn(page, {
      url: pages.url + HARNESS,
      backend: api.url,
      users,
      accounts,
      prepare: options.prepare ? () => options.prepare!(standIn) : undefined,
      defaultMailbox: options.defaultMailbox,
      storage: options.storage,
      onlyFirstToken: options.onlyFirstToken,
    })
    await inboxReady(page)
    return { page, standIn, signedIn, consoleErrors }
  }

  return Object.assign(openInbox, { desktop: openDesktopInbox })
}

export interface LookState {
  name: string
  open?: OpenOptions
  /** Brings the freshly loaded page into the state; `shown` confirms it after. */
  reach?(inbox: InboxPage, look: Look): Promise<void>
  /** Waits until the page shows the state: after `reach`, and again after each look switched in place. */
  shown(inbox: InboxPage, look: Look): Promise<void>
  /**
   * The state does not last (it ends with a reply that only waits): each look
   * reloads the page and reaches the state anew.
   */
  reloadEachLook?: boolean
  /** The state covers the Solvista switch: the Solvista look reloads and reaches the state after the switch. */
  coversSolvistaSwitch?: boolean
}

/**
 * One test a state: a page brought into the state once and checked in every
 * look switched in place (or reloaded and brought into it again, for a state
 * that does not last), where axe finds nothing serious or critical. Pictures
 * are named `<shotPrefix><state>-<look>`; the area check's report names the
 * state under `reportKey`.
 */
export function itChecksEveryLook(
  openInbox: (options?: OpenOptions) => Promise<InboxPage>,
  states: LookState[],
  { shotPrefix, reportKey }: { shotPrefix: string; reportKey: string },
): void {
  for (const [index, state] of states.entries()) {
    it(`${state.name}: no serious or critical axe finding`, async () => {
      const inbox = await openInbox(state.open)
      const looks = await forEachLook(
        inbox.page,
        async (look: Look, fresh: boolean) => {
          if (fresh) {
            await inboxReady(inbox.page)
            await state.reach?.(inbox, look)
          }
          await state.shown(inbox, look)
          await expectNoSeriousAxe(inbox.page, `${state.name} in ${look.name}`)
          if (isShotLook(look)) await keepShot(inbox.page, `${shotPrefix}${state.name}-${look.name}`)
        },
        { firstState: index === 0, inPlace: (look) => !state.reloadEachLook && !(look.solvista && state.coversSolvistaSwitch) },
      )
      expect(looks.length).toBeGreaterThan(0)
      if (process.env.CHECK_REPORT) {
        appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ [reportKey]: state.name, looks: looks.length, serious: 0 })}\n`)
      }
    }, EVERY_LOOK_TIMEOUT_MS)
  }
}

/** Waits until the start-up has signed in, its loading dialog is gone and the list (or its empty state) shows. */
export async function inboxReady(page: Page): Promise<void> {
  await page.waitForFunction(() => {
    const stores = window.__inbox?.stores
    return stores?.accounts.isAuthenticated && !stores.mailbox.pendingMailboxKey && !document.querySelector('.app-loading-dialog')
  })
  await page.waitForFunction(() => !document.querySelector('#message-list-region[aria-busy="true"]'))
}

export const focusedId = (page: Page) => page.evaluate(() => document.activeElement?.id ?? '')
export const focusedLabel = (page: Page) =>
  page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim() ?? '')

/** Presses Tab (or Shift+Tab) until `test` holds for the focused element; at most `limit` presses. */
export async function tabUntil(page: Page, test: (el: { id: string; label: string; text: string; role: string }) => boolean, shift = false, limit = 60) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press(shift ? 'Shift+Tab' : 'Tab')
    const el = await page.evaluate(() => {
      const a = document.activeElement as HTMLElement | null
      return { id: a?.id ?? '', label: a?.getAttribute('aria-label') ?? '', text: a?.textContent?.trim() ?? '', role: a?.getAttribute('role') ?? '' }
    })
    if (test(el)) return
  }
  expect.fail('Tab never reached the wanted control')
}
