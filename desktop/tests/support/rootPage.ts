// The root view's test page and the state its start-up restores: a signed-in
// product account and a saved mailbox, as a plain browser keeps them.
import type { Page } from 'playwright-core'
import type { AccountServiceFake } from './accountServiceFake'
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
      const { store } = (window as unknown as { __root: { store: { isAuthenticated: boolean } } }).__root
      return store.isAuthenticated && !document.querySelector('.app-loading-dialog')
    })
    .then(() => undefined)
