// What both real-service sign-in walks share: the mail fixtures, the real
// service, the account fake holding the user's Ostrafen account, and the
// keyboard walk itself. The user comes back to a device where their Ostrafen
// account is still signed in, picks "Other", lets the settings be looked up,
// mistypes the password once and then opens the inbox.
import type { ConsoleMessage, Page } from 'playwright-core'
import { afterAll, beforeAll, expect } from 'vitest'
import { AccountServiceFake } from '../../support/accountServiceFake'
import { expectAnnounced } from '../../support/announcements'
import { launchBrowser, type TestBrowser } from '../../support/browser'
import type { LoopbackServer } from '../../support/loopbackHttp'
import { NO_MAIL_FIXTURES_REASON, mailFixtureHostBinary, startMailFixtures, type MailFixtures } from '../../support/mailFixtures'
import { NO_SERVICE_REASON, postwardenBinary, startPostwarden, type RunningService } from '../../support/realService'
import { expectFocus, shot } from './signinPage'

export const USER = 'a@example.test'
export const WRONG_PASSWORD = 'not-the-mail-password'
export const canWalk = Boolean(postwardenBinary() && mailFixtureHostBinary())
export const skipReason = !postwardenBinary() ? NO_SERVICE_REASON : NO_MAIL_FIXTURES_REASON

export interface RealWalk {
  browser: TestBrowser
  fixtures: MailFixtures
  accounts: AccountServiceFake
  accountApi: LoopbackServer
  service: RunningService
  /** The Ostrafen account session this device still holds from an earlier visit. */
  heldAccountSession(): { token: string; sessionId: string; expiresAt: null; account: { email: string } }
}

/** Registers the file's hooks: one browser, mail fixtures, service and account fake per file. */
export function useRealWalk(): RealWalk {
  const walk = {} as RealWalk
  beforeAll(async () => {
    if (!canWalk) return
    walk.browser = await launchBrowser()
    walk.fixtures = await startMailFixtures({ users: [USER], seed: { inbox: 3 } })
    walk.service = await startPostwarden({
      adminUrl: walk.fixtures.admin_url,
      ispdbUrl: walk.fixtures.ispdb_url,
      mailCaFile: walk.fixtures.ca_file,
    })
    walk.accounts = new AccountServiceFake()
    walk.accounts.addAccount(USER, 'product-pass-1', { gender: 'Woman', birthday: '1985-04-12' })
    walk.accountApi = await walk.accounts.listen()
    walk.heldAccountSession = () => ({
      token: walk.accounts.signIn(USER),
      sessionId: 'earlier-visit',
      expiresAt: null,
      account: { email: USER },
    })
  })
  afterAll(async () => {
    await walk.accountApi?.close()
    await walk.service?.stop()
    await walk.fixtures?.stop()
    await walk.browser?.close()
  })
  return walk
}

/** A value of one of the page's stores (by its id), read through the mounted app. */
export function storeValue<T>(page: Page, store: string, key: string): Promise<T> {
  return page.evaluate(
    ([id, name]) => {
      const root = document.querySelector('#app') as unknown as {
        __vue_app__: { config: { globalProperties: { $pinia: { _s: Map<string, Record<string, unknown>> } } } }
      }
      return root.__vue_app__.config.globalProperties.$pinia._s.get(id)?.[name]
    },
    [store, key],
  ) as Promise<T>
}

/** Every console line of the page, its arguments as JSON. */
export function recordConsole(page: Page): string[] {
  const lines: string[] = []
  page.on('console', (message: ConsoleMessage) => {
    void Promise.all(message.args().map((arg) => arg.jsonValue().catch(() => String(arg)))).then((args) =>
      lines.push(JSON.stringify(args)),
    )
  })
  return lines
}

const toastText = (page: Page) => page.locator('.login-toast-message').last().textContent().then((t) => (t ?? '').trim())

export async function walkToTheInbox(page: Page, walk: RealWalk, label: string): Promise<void> {
  // The welcome shows once the start-up (the held account's restore) is over.
  await page.locator('.login-cta').waitFor()
  await expectFocus(page, { label: 'Connect an inbox on this device', text: 'Connect An Inbox' })
  await shot(page, `${label}-welcome`)
  await page.keyboard.press('Enter')
  await expectFocus(page, { role: 'radio', label: 'Sign in with Gmail' })
  await page.keyboard.press('End')
  await page.keyboard.press('Enter')
  await expectFocus(page, { id: 'userEmail' })

  // Leaving the address field looks the servers up at the settings database.
  await page.keyboard.type(USER)
  await page.keyboard.press('Tab')
  await expect.poll(() => page.locator('#imapHost').inputValue()).toBe('127.0.0.1')
  expect(await page.locator('#imapPort').inputValue()).toBe(String(walk.fixtures.imaps_port))
  expect(await page.locator('#smtpHost').inputValue()).toBe('127.0.0.1')
  expect(await page.locator('#smtpPort').inputValue()).toBe(String(walk.fixtures.smtp_port))
  await expectAnnounced(page, 'Mail server settings were filled in automatically.')
  await expectFocus(page, { id: 'userPassword' })

  await page.keyboard.type(WRONG_PASSWORD)
  await page.keyboard.press('Enter')
  await expect.poll(() => toastText(page), { timeout: 15_000 }).toBe('Invalid email or password.')
  await expectAnnounced(page, 'Invalid email or password.', 'assertive')
  await shot(page, `${label}-refused`)
  for (let i = 0; i < 12 && (await page.evaluate(() => document.activeElement?.id)) !== 'userPassword'; i++) {
    await page.keyboard.press('Shift+Tab')
  }
  await expectFocus(page, { id: 'userPassword' })
  await page.keyboard.press('Control+A')
  await page.keyboard.type(walk.fixtures.users[0].password)
  await page.keyboard.press('Enter')

  await page.locator('#main-content').waitFor({ state: 'attached', timeout: 15_000 })
  await expect.poll(() => storeValue(page, 'accounts', 'userEmail'), { timeout: 15_000 }).toBe(USER)
  await expectAnnounced(page, `Successfully signed in as ${USER}`)
  // The inbox view says what it loaded; without it the store's loaded inbox is the end of the walk.
  if ((await page.locator('#message-list-region').count()) > 0) {
    await expectAnnounced(page, '3 messages shown in Inbox.')
  } else {
    await expect.poll(() => storeValue<unknown[]>(page, 'mailbox', 'messages').then((m) => m.length), { timeout: 15_000 }).toBe(3)
  }
  await shot(page, `${label}-inbox`)
}
