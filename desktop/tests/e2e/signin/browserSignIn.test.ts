// Signing a mailbox in on the real service, by keyboard alone, through the
// shipped page in a plain browser served next to the service.
import { afterAll, beforeAll, describe, it } from 'vitest'
import { expectNoSilencedAnnouncements, recordAnnouncements } from '../../support/announcements'
import { startPageServer, type PageServer } from '../../support/pageServer'
import { canWalk, skipReason, useRealWalk, walkToTheInbox } from './realWalk'

const walk = useRealWalk()

describe.skipIf(!canWalk)(canWalk ? 'mailbox sign-in in a plain browser' : `SKIPPED, ${skipReason}`, () => {
  let pages: PageServer

  beforeAll(async () => {
    pages = await startPageServer({ backend: walk.service.url })
  })

  afterAll(async () => {
    await pages?.close()
  })

  it('looks the settings up, refuses a wrong password and opens the inbox', async () => {
    const { page, context } = await walk.browser.newPage({ accountService: () => walk.accountApi.url })
    try {
      await page.setViewportSize({ width: 1280, height: 900 })
      await recordAnnouncements(page)
      await page.addInitScript((session) => {
        if (!localStorage.getItem('ostrafen_account_session')) localStorage.setItem('ostrafen_account_session', session)
      }, JSON.stringify(walk.heldAccountSession()))
      await page.goto(`${pages.url}/`)
      await walkToTheInbox(page, walk, 'browser')
      await expectNoSilencedAnnouncements(page)
    } finally {
      await context.close()
    }
  })
})
