// The page most benchmarks measure on: the real page at 1280×900 over the mail
// API stand-in, signed in to one "other" mailbox per user name, with a product
// account at the account fake.
import type { Page } from 'playwright-core'
import { AccountServiceFake } from '../tests/support/accountServiceFake'
import { launchBrowser, type TestBrowser } from '../tests/support/browser'
import { MailApiStandIn } from '../tests/support/mailApiStandIn'
import { startPageServer } from '../tests/support/pageServer'
import { openSignedIn } from '../tests/support/signedInPage'

export interface SignedInBench {
  messagesPerFolder: number
  /** The page to open; the shipped root when left out. */
  path?: string
  /** Mailbox names, each signed in as `<name>@example.test`. */
  users?: string[]
  /** More local-storage keys for the start. */
  storage?: Record<string, unknown>
  /** A browser the caller keeps open; else one is launched and closed here. */
  browser?: TestBrowser
}

/** Runs `use` on the signed-in page, then closes all that was started for it. */
export async function withSignedInPage<T>(options: SignedInBench, use: (page: Page) => Promise<T>): Promise<T> {
  const standIn = new MailApiStandIn({ messagesPerFolder: options.messagesPerFolder })
  const api = await standIn.listen()
  const accounts = new AccountServiceFake()
  const accountServer = await accounts.listen()
  const pages = await startPageServer({ backend: api.url })
  const browser = options.browser ?? (await launchBrowser())
  try {
    const { page } = await browser.newPage({ accountService: () => accountServer.url })
    await page.setViewportSize({ width: 1280, height: 900 })
    await openSignedIn(page, {
      url: `${pages.url}${options.path ?? '/'}`,
      backend: api.url,
      users: (options.users ?? ['ada']).map((name) => ({ email: `${name}@example.test`, password: 'app-password', provider: 'other' })),
      accounts,
      storage: options.storage,
    })
    return await use(page)
  } finally {
    if (!options.browser) await browser.close()
    await pages.close()
    await accountServer.close()
    await api.close()
  }
}
