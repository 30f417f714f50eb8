// The inbox by keyboard against the real mail API service signed in to two
// Dovecot mailboxes of 60 messages: the opened inbox is announced, paging,
// a search for a seeded subject, and the switch to the second mailbox.
import { appendFileSync } from 'node:fs'
import type { Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AccountServiceFake } from '../../support/accountServiceFake'
import { announcements, expectAnnounced, expectNoSilencedAnnouncements, recordAnnouncements } from '../../support/announcements'
import { launchBrowser, type TestBrowser } from '../../support/browser'
import type { LoopbackServer } from '../../support/loopbackHttp'
import {
  fixtureLoginBody,
  mailFixtureHostBinary,
  NO_MAIL_FIXTURES_REASON,
  startMailFixtures,
  type MailFixtures,
} from '../../support/mailFixtures'
import { startPageServer, type PageServer } from '../../support/pageServer'
import { NO_SERVICE_REASON, postwardenBinary, startPostwarden, type RunningService } from '../../support/realService'
import { openSignedIn } from '../../support/signedInPage'
import { HARNESS, inboxReady, tabUntil } from './inboxPages'

const missing = !postwardenBinary() ? NO_SERVICE_REASON : !mailFixtureHostBinary() ? NO_MAIL_FIXTURES_REASON : null
const A = 'a@example.test'
const B = 'b@example.test'

describe.skipIf(missing)(missing ? `SKIPPED, ${missing}` : 'the inbox on two Dovecot mailboxes', () => {
  let fixtures: MailFixtures
  let service: RunningService
  let pages: PageServer
  let accounts: AccountServiceFake
  let accountServer: LoopbackServer
  let browser: TestBrowser
  let page: Page

  beforeAll(async () => {
    fixtures = await startMailFixtures({ users: [A, B], seed: { inbox: 60 } })
    service = await startPostwarden({ adminUrl: fixtures.admin_url, ispdbUrl: fixtures.ispdb_url, mailCaFile: fixtures.ca_file })
    pages = await startPageServer({ backend: service.url })
    accounts = new AccountServiceFake()
    accountServer = await accounts.listen()
    browser = await launchBrowser()
  }, 90_000)

  afterAll(async () => {
    await page?.context().close()
    await browser?.close()
    await accountServer?.close()
    await pages?.close()
    await service?.stop()
    await fixtures?.stop()
  })

  it('opens, pages, searches and switches mailboxes, each step spoken', async () => {
    ;({ page } = await browser.newPage({ accountService: () => accountServer.url }))
    await page.setViewportSize({ width: 1280, height: 900 })
    await recordAnnouncements(page)
    await openSignedIn(page, {
      url: pages.url + HARNESS,
      backend: service.url,
      users: [0, 1].map((i) => JSON.parse(fixtureLoginBody(fixtures, i))),
      accounts,
    })
    await inboxReady(page)
    await expectAnnounced(page, '25 messages shown in Inbox.')

    await tabUntil(page, (el) => el.role === 'row')
    await page.keyboard.press('End')
    await page.keyboard.press('ArrowDown')
    await expectAnnounced(page, 'Moved to page 2.')
    await expect.poll(() => page.locator('.inbox-pagination').textContent()).toContain('Page 2 of 3')

    await tabUntil(page, (el) => el.id === 'email-search', true)
    await page.keyboard.type('Seeded message 42')
    await expectAnnounced(page, 'Showing results for Seeded message 42 in Inbox. 1 matching message. 1 shown on this page.')
    await tabUntil(page, (el) => el.role === 'row')
    await page.keyboard.press('Home')
    const found = await page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? '')
    expect(found).toContain('subject: Seeded message 42')
    await expectAnnounced(page, found)

    const heard = (await announcements(page)).length
    await tabUntil(page, (el) => el.label === `${B}. Other account.`)
    await page.keyboard.press('Enter')
    await expect
      .poll(async () => (await announcements(page)).slice(heard).map((a) => a.text), { timeout: 15_000 })
      .toContain('25 messages shown in Inbox.')
    expect(await page.locator('.sidebar-mailbox-label').textContent()).toContain(B)
    // The pressed entry kept focus through the switch.
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe(`${B}. Other account.`)
    await expectNoSilencedAnnouncements(page)
    if (process.env.CHECK_REPORT) appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ inboxRealWalk: true })}\n`)
  }, 90_000)
})
