// The settings test page in the desktop runtime: the fake shell answers from
// Node (whether the service runs, app version, Downloads, the folder dialog,
// the notification prompt, the update check, the account store file), the
// mail API stand-in serves the inboxes and the account fake the product account.
import type { Page } from 'playwright-core'
import { afterAll, beforeAll } from 'vitest'
import { AccountServiceFake } from '../../support/accountServiceFake'
import type { LoopbackServer } from '../../support/loopbackHttp'
import { MailApiStandIn } from '../../support/mailApiStandIn'
import { useTestPage } from '../../support/testPage'
import type { HarnessInbox, HarnessScenario, SettingsHarnessHooks } from '../../../e2e/settings-harness'

export const PRODUCT_PASSWORD = 'Product-pass-1'
export const DOWNLOADS = '/home/reader/Downloads'

export interface ShellScript {
  /** What the notification prompt answers. */
  permission: 'granted' | 'denied'
  /** The folder dialog's choice; null: cancelled. */
  folder: string | null
  version: string
  update: { version: string; date?: string; body?: string } | null
}

export interface SettingsPage {
  page(): Page
  standIn: MailApiStandIn
  accounts: AccountServiceFake
  shell: ShellScript
  /** Shell commands the page sent, in order. */
  shellCalls: string[]
  /** Inboxes signed in at the stand-in and a product account for the first, given to the page (also for its reloads). */
  signIn(emails: string[], options?: { defaultMailboxId?: (inboxes: HarnessInbox[]) => string }): Promise<HarnessInbox[]>
}

const DEFAULT_SHELL: ShellScript = { permission: 'granted', folder: '/home/reader/Pictures', version: '1.4.2', update: null }

declare global {
  interface Window {
    __settings: SettingsHarnessHooks
  }
}

/** Commands a test file answers itself, before the ones answered here. */
export type ExtraCommands = Record<string, (args: Record<string, unknown>) => unknown>

export function useSettingsPage(extra: ExtraCommands = {}): SettingsPage {
  const standIn = new MailApiStandIn({ messagesPerFolder: 5 })
  const accounts = new AccountServiceFake()
  const shellCalls: string[] = []
  const shell: ShellScript = { ...DEFAULT_SHELL }
  const storeFile = new Map<string, unknown>()
  let mailServer: LoopbackServer | undefined
  let accountServer: LoopbackServer | undefined
  let current: Page | undefined

  beforeAll(async () => {
    mailServer = await standIn.listen()
    accountServer = await accounts.listen()
  })
  afterAll(async () => {
    await mailServer?.close()
    await accountServer?.close()
  })

  async function handler(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    shellCalls.push(cmd)
    if (Object.hasOwn(extra, cmd)) return extra[cmd](args)
    switch (cmd) {
      case 'log_message':
      case 'sync_desktop_app_menu':
        return null
      // As the shell says of its own service: a first identity probe too slow
      // on a loaded machine is then waited out instead of failing the request.
      case 'is_sidecar_running':
        return mailServer !== undefined
      case 'plugin:app|version':
        return shell.version
      case 'plugin:path|resolve_directory':
        return DOWNLOADS
      case 'plugin:dialog|open':
        return shell.folder
      case 'plugin:notification|is_permission_granted':
        return false
      case 'plugin:notification|request_permission':
        return shell.permission
      case 'plugin:updater|check':
        return shell.update ? { rid: 7, currentVersion: shell.version, ...shell.update } : null
      case 'plugin:store|load':
        return 1
      case 'plugin:store|get':
        return [storeFile.get(String(args.key)), storeFile.has(String(args.key))]
      case 'plugin:store|set':
        storeFile.set(String(args.key), args.value)
        return null
      case 'plugin:store|delete':
        return storeFile.delete(String(args.key))
      case 'plugin:store|save':
        return null
      default:
        throw `Command ${cmd} not found`
    }
  }

  useTestPage(
    '/e2e/settings-harness.html',
    'settingsReady',
    (p) => {
      current = p
      shellCalls.length = 0
      Object.assign(shell, DEFAULT_SHELL)
    },
    () => ({
      desktop: { handler, backend: () => mailServer?.url ?? null },
      accountService: () => accountServer?.url ?? null,
    }),
  )

  async function signIn(emails: string[], options: { defaultMailboxId?: (inboxes: HarnessInbox[]) => string } = {}) {
    // Each test starts from its own inboxes: the service lists every session it holds.
    standIn.sessions.clear()
    const inboxes = emails.map((email) => {
      const session = standIn.addSession(email, 'other')
      return {
        id: `other:${email.toLowerCase()}`,
        userEmail: email,
        provider: 'other',
        token: session.token,
        sessionId: session.session_id,
      }
    })
    const first = inboxes[0].userEmail
    if (!accounts.accounts.has(first.toLowerCase())) {
      accounts.addAccount(first, PRODUCT_PASSWORD, { fullName: 'Test User', gender: 'Woman', birthday: '1990-01-01' })
    }
    const reply = await accounts.fetch('http://account.fake/app-auth/login', {
      method: 'POST',
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ email: first, password: PRODUCT_PASSWORD }),
    })
    const product = (await reply.json()) as HarnessScenario['product']
    const scenario: HarnessScenario = { inboxes, product, defaultMailboxId: options.defaultMailboxId?.(inboxes) ?? null }
    await current!.evaluate((signedIn) => window.__settings.signIn(signedIn), scenario)
    return inboxes
  }

  return {
    page: () => current!,
    standIn,
    accounts,
    shell,
    shellCalls,
    signIn,
  }
}

/** Opens the window with the opener the way a user does and waits for focus on the tab. */
export async function openFromButton(page: Page, tab = 'account'): Promise<void> {
  await page.locator('#open-settings').focus()
  if (tab === 'account') await page.keyboard.press('Enter')
  else await page.evaluate((t) => window.__settings.openSettingsWindow(t), tab)
  await page.waitForFunction((t) => document.activeElement?.id === `${t}-tab`, tab)
  // Colours read in the middle of the entrance would be blends no one sees for long: end it now.
  await page.evaluate(() =>
    document.querySelectorAll('.settings-dialog, .settings-overlay').forEach((el) => el.getAnimations().forEach((a) => a.finish())),
  )
}

export const activeId = (page: Page) => page.evaluate(() => document.activeElement?.id ?? '')

/** The focused element's accessible-looking name: aria-label, else its text. */
export const activeName = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement
    if (!el) return ''
    const labelledBy = el.getAttribute('aria-labelledby')
    if (labelledBy) return labelledBy.split(/\s+/).map((id) => document.getElementById(id)?.textContent?.trim() ?? '').join(' ')
    return el.getAttribute('aria-label') ?? el.textContent?.trim() ?? ''
  })
