// The root view's test page and the state its start-up restores: a signed-in
// product account and a saved mailbox, as a plain browser keeps them.
import type { Page } from 'playwright-core'
import type { RootHarness } from '../../e2e/root-harness'
import type { AccountServiceFake } from './accountServiceFake'
import type { DesktopOptions } from './browser'
import type { MailApiStandIn } from './mailApiStandIn'

export const ROOT_HARNESS = '/e2e/root-harness.html'

const DEMOGRAPHICS = { gender: 'female', birthday: '1990-04-01' }

/** Adds the product account (onboarding done) to the fake once. */
export function addProductAccount(accounts: AccountServiceFake, email: string): void {
  if (!accounts.accounts.has(email)) accounts.addAccount(email, 'pw-correct-horse', DEMOGRAPHICS)
}

/** A fresh signed-in session of that account, as its store file or local copy keeps it. */
export function productSession(accounts: AccountServiceFake, email: string) {
  addProductAccount(accounts, email)
  const token = accounts.signIn(email)
  const { sessionId, expiresAt } = accounts.sessions.get(token)!
  return { token, sessionId, expiresAt, account: { email, onboarding: { demographics: DEMOGRAPHICS } } }
}

/**
 * Before every load of the page: a product account and one saved inbox with
 * its mail session held, which the start-up signs in to.
 */
export async function seedSavedMailbox(
  page: Page,
  fakes: { standIn: MailApiStandIn; accounts: AccountServiceFake },
  addresses: { owner: string; mailbox: string },
): Promise<void> {
  const mail = fakes.standIn.addSession(addresses.mailbox, 'other')
  const id = `other:${addresses.mailbox}`
  const registry = {
    accounts: [{ id, userEmail: addresses.mailbox, provider: 'other', token: mail.token, sessionId: mail.session_id, displayOrder: 0 }],
    activeAccountId: id,
    defaultMailboxId: id,
  }
  await page.addInitScript(
    ({ session, token, registry }) => {
      localStorage.setItem('ostrafen_account_session', JSON.stringify(session))
      localStorage.setItem('ostrafen_token', token)
      localStorage.setItem('ostrafen_provider', 'other')
      localStorage.setItem('ostrafen_inbox_accounts', JSON.stringify(registry))
    },
    { session: productSession(fakes.accounts, addresses.owner), token: mail.token, registry },
  )
}

/** The page has loaded its root view. */
export const rootReady = (page: Page) =>
  page.waitForFunction(() => document.documentElement.dataset.rootHarnessReady === 'true').then(() => undefined)

/** Signed in, with the start-up over (its loading dialog gone). */
export const signedIn = (page: Page) =>
  page
    .waitForFunction(() => {
      const { stores } = (window as unknown as { __root: RootHarness }).__root
      return stores.accounts.isAuthenticated && !document.querySelector('.app-loading-dialog')
    })
    .then(() => undefined)

export interface ShellOptions {
  metadata?: DesktopOptions['metadata']
  /** The account state file's content at start. */
  accountFile?: () => Record<string, unknown>
  /** Holds the store file's opening (the start-up then waits its 2 s). */
  holdStoreFile?: boolean
}

/** The Node side of the fake shell: menu sync, dragging, the store file and the few commands the start-up uses. */
export function shellHandler(options: ShellOptions): DesktopOptions['handler'] {
  const file = new Map(Object.entries(options.accountFile?.() ?? {}))
  return async (cmd, args) => {
    switch (cmd) {
      case 'plugin:store|load':
        if (options.holdStoreFile) await new Promise(() => undefined)
        return 1
      case 'plugin:store|get':
        return [file.get(String(args.key)) ?? null, file.has(String(args.key))]
      case 'plugin:store|set':
        file.set(String(args.key), args.value)
        return null
      case 'plugin:store|delete':
        return file.delete(String(args.key))
      case 'is_sidecar_running':
        return true
      case 'get_support_screen_recording_status':
        return { active: false, path: null, fileName: null }
      case 'plugin:path|resolve_directory':
        return '/home/user/Downloads'
      case 'plugin:notification|is_permission_granted':
        return true
      case 'plugin:store|save':
      case 'stop_support_screen_recording':
      case 'sync_desktop_app_menu':
      case 'plugin:window|start_dragging':
      case 'log_message':
        return null
      default:
        throw `Command ${cmd} not found`
    }
  }
}
