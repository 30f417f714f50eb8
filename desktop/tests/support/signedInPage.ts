// Opens a page the way a returning user finds it in a plain browser: mailboxes
// signed in at the mail API (the stand-in or the real service), a product
// account at the account fake, and the stored session, registry and account
// keys that the page restores at start. The keys survive reloads, so a test
// that reloads (every look of forEachLook) finds the same signed-in start.
import type { Page } from 'playwright-core'
import type { AccountServiceFake } from './accountServiceFake'
import { productSession } from './rootPage'

/** A mailbox sign-in: the body of POST /api/sidecar/auth/login. */
export interface MailboxUser {
  email: string
  password: string
  /** Provider id asked for; "gmail" comes back as "gmail_imap" from a password sign-in. */
  provider?: string
  [field: string]: unknown
}

export interface SignedInMailbox {
  id: string
  userEmail: string
  provider: string
  token: string
  sessionId: string
}

export interface SignedIn {
  mailboxes: SignedInMailbox[]
  productToken: string
}

export interface SignInOptions {
  /** The page to open (the app, or a test page of it). */
  url: string
  /** Base address of the mail API: "<backend>/api/..." */
  backend: string
  users: MailboxUser[]
  /** Where the product account is registered; the page must route the account service to it. */
  accounts: AccountServiceFake
  /** Mailbox opened at start: an account id or "__all_inboxes__"; the first mailbox when absent. */
  defaultMailbox?: (mailboxes: SignedInMailbox[]) => string
  /** Runs after the sign-ins, before the page starts with them. */
  prepare?: () => void | Promise<void>
  /** More local-storage keys for the start (key -> value, stored as JSON). */
  storage?: Record<string, unknown>
  /** Only the first mailbox keeps its token; the others switch through the service, as after a desktop start. */
  onlyFirstToken?: boolean
}

async function signInMailbox(backend: string, user: MailboxUser): Promise<SignedInMailbox> {
  const response = await fetch(`${backend}/api/sidecar/auth/login`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ provider: 'other', ...user }),
  })
  const reply = (await response.json()) as Record<string, string>
  if (!response.ok) throw new Error(`sign-in of ${user.email} failed: HTTP ${response.status} ${JSON.stringify(reply)}`)
  return {
    id: `${reply.provider}:${reply.user_email.trim().toLowerCase()}`,
    userEmail: reply.user_email,
    provider: reply.provider,
    token: reply.token,
    sessionId: reply.session_id,
  }
}

export async function openSignedIn(page: Page, options: SignInOptions): Promise<SignedIn> {
  const mailboxes: SignedInMailbox[] = []
  for (const user of options.users) mailboxes.push(await signInMailbox(options.backend, user))
  const product = productSession(options.accounts, mailboxes[0].userEmail)
  await options.prepare?.()
  const now = new Date().toISOString()
  const registry = {
    accounts: mailboxes.map((m, displayOrder) => ({
      ...m,
      token: displayOrder > 0 && options.onlyFirstToken ? undefined : m.token,
      addedAt: now,
      lastUsedAt: now,
      displayOrder,
    })),
    activeAccountId: mailboxes[0].id,
    defaultMailboxId: options.defaultMailbox?.(mailboxes) ?? mailboxes[0].id,
  }
  await page.goto(options.url)
  await page.evaluate(
    ({ first, registry, product, extra }) => {
      for (const [key, value] of Object.entries(extra)) localStorage.setItem(key, JSON.stringify(value))
      localStorage.setItem('ostrafen_token', first.token)
      localStorage.setItem('ostrafen_provider', first.provider)
      localStorage.setItem('ostrafen_user_email', first.userEmail)
      localStorage.setItem('ostrafen_inbox_accounts', JSON.stringify(registry))
      localStorage.setItem('ostrafen_account_session', JSON.stringify(product))
    },
    { first: mailboxes[0], registry, product, extra: options.storage ?? {} },
  )
  await page.reload()
  return { mailboxes, productToken: String(product.token) }
}
