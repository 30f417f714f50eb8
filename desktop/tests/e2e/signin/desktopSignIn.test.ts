// Signing a mailbox in on the real service, by keyboard alone, in the
// shipped desktop start-up: production identity, no inbox held, the
// Ostrafen account kept in the store file.
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { expectNoSilencedAnnouncements, recordAnnouncements } from '../../support/announcements'
import { openDesktopSession } from '../../support/desktopSession'
import { startPageServer, type PageServer } from '../../support/pageServer'
import { canWalk, recordConsole, skipReason, storeValue, useRealWalk, walkToTheInbox, WRONG_PASSWORD } from './realWalk'
import { report } from './signinPage'

const walk = useRealWalk()

describe.skipIf(!canWalk)(canWalk ? 'mailbox sign-in in the desktop start-up' : `SKIPPED, ${skipReason}`, () => {
  let pages: PageServer

  beforeAll(async () => {
    pages = await startPageServer()
  })

  afterAll(async () => {
    await pages?.close()
  })

  it('signs in, never logs a password, and leaves Control+N to the menu', async () => {
    const accountState = new Map<string, unknown>([
      ['session', walk.heldAccountSession()],
      ['locked', false],
      ['required', false],
    ])
    const session = await openDesktopSession(walk.browser, {
      service: walk.service,
      productionIdentity: true,
      storePlugin: new Map([['ostrafen_account_state.json', accountState]]),
      appMenu: true,
      accountService: () => walk.accountApi.url,
    })
    const { page } = session
    const consoleLines = recordConsole(page)
    const profileSends: Record<string, unknown>[] = []
    page.on('request', (request) => {
      if (request.method() === 'POST' && request.url().endsWith('/api/client-sync/profile')) profileSends.push(request.postDataJSON())
    })
    try {
      await page.setViewportSize({ width: 1280, height: 900 })
      await recordAnnouncements(page)
      await page.goto(`${pages.url}/`)
      await session.waitForLog(['Reusing sidecar already listening on port 8009'])
      await walkToTheInbox(page, walk, 'desktop')
      expect(session.shellCalls.map((c) => c.cmd)).not.toContain('start_sidecar')
      expect(session.menuStates.length).toBeGreaterThan(0)

      // The trace of the sign-in request was on, with the password masked.
      const signInTrace = () => consoleLines.filter((l) => l.includes('Request starting') && l.includes('/sidecar/auth/login'))
      await expect.poll(() => signInTrace().length).toBeGreaterThan(0)
      expect(signInTrace().join()).toContain('[redacted]')
      const everything = [...consoleLines, ...session.logs.map((l) => `${l.message} ${l.context}`)].join('\n')
      for (const secret of [WRONG_PASSWORD, walk.fixtures.users[0].password]) expect(everything).not.toContain(secret)

      // The native menu owns Control+N: the key alone does nothing, the menu's action opens the composer.
      await page.keyboard.press('Control+N')
      expect(await storeValue(page, 'compose', 'isComposing')).toBe(false)
      expect(await session.emit('ostrafen:menu-action', { action: 'file.new-message' })).toBe(1)
      await expect.poll(() => storeValue(page, 'compose', 'isComposing')).toBe(true)
      // The root view started the client profile sync: the new mailbox is reported shortly after
      // (the composer opening above changes nothing it reports).
      await expect.poll(() => profileSends.length, { timeout: 10_000 }).toBeGreaterThan(0)
      expect(profileSends[0]).toMatchObject({ platform: 'desktop', provider: 'other', client: { runtime: 'hostkit' } })
      expect((profileSends[0].mail as { activeMailboxes: unknown[] }).activeMailboxes).toEqual([{ email: 'a@example.test', provider: 'other' }])

      await expectNoSilencedAnnouncements(page)
      report({ desktopSignIn: true })
    } finally {
      await session.close()
    }
  })
})
