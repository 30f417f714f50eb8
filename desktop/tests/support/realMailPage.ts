// One file's setup for a browser walk against the real mail API service: the
// Dovecot fixtures with the given users and seed, `postwarden` on them, the
// page server in front of it, the account fake and a browser. `open(path)`
// gives a page that records announcements, signed in to every user's mailbox.
import type { Page } from 'playwright-core'
import { afterAll, beforeAll } from 'vitest'
import { AccountServiceFake } from './accountServiceFake'
import { recordAnnouncements } from './announcements'
import { launchBrowser, type LaunchOptions, type TestBrowser } from './browser'
import type { LoopbackServer } from './loopbackHttp'
import {
  fixtureLoginBody,
  mailFixtureHostBinary,
  NO_MAIL_FIXTURES_REASON,
  startMailFixtures,
  type MailFixtures,
} from './mailFixtures'
import { startPageServer, type PageServer } from './pageServer'
import { NO_SERVICE_REASON, postwardenBinary, startPostwarden, type RunningService } from './realService'
import { openSignedIn } from './signedInPage'

/** Why a walk cannot run here, or null. */
export const realMailMissing = !postwardenBinary() ? NO_SERVICE_REASON : !mailFixtureHostBinary() ? NO_MAIL_FIXTURES_REASON : null

export function useRealMailPage(options: {
  users: string[]
  seed: Record<string, number>
  sent?: Record<string, number>
  launch?: LaunchOptions
}) {
  let fixtures: MailFixtures
  let service: RunningService
  let pages: PageServer
  let accounts: AccountServiceFake
  let accountServer: LoopbackServer
  let browser: TestBrowser
  let page: Page | undefined

  beforeAll(async () => {
    fixtures = await startMailFixtures({ users: options.users, seed: options.seed, sent: options.sent })
    service = await startPostwarden({ adminUrl: fixtures.admin_url, ispdbUrl: fixtures.ispdb_url, mailCaFile: fixtures.ca_file })
    pages = await startPageServer({ backend: service.url })
    accounts = new AccountServiceFake()
    accountServer = await accounts.listen()
    browser = await launchBrowser(options.launch)
  }, 90_000)

  afterAll(async () => {
    await page?.context().close()
    await browser?.close()
    await accountServer?.close()
    await pages?.close()
    await service?.stop()
    await fixtures?.stop()
  })

  /** A 1280 x 900 page at `path`, signed in to every user's mailbox and a product account. */
  async function open(path: string): Promise<Page> {
    ;({ page } = await browser.newPage({ accountService: () => accountServer.url }))
    await page.setViewportSize({ width: 1280, height: 900 })
    await recordAnnouncements(page)
    await openSignedIn(page, {
      url: pages.url + path,
      backend: service.url,
      users: options.users.map((_, i) => JSON.parse(fixtureLoginBody(fixtures, i))),
      accounts,
    })
    return page
  }

  /** The running fixtures (the SMTP sink's `smtp_out`, for one). */
  return { open, fixtures: () => fixtures }
}
