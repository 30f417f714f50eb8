// The calendar panel and the Support tab of the settings window in a real
// browser, the desktop runtime answered by the fake shell and the mail API by
// the stand-in; waits run on the page's installed clock, never on sleeps.
import { appendFileSync } from 'node:fs'
import type { Locator, Page } from 'playwright-core'
import { afterAll, beforeEach, describe, expect, it } from 'vitest'
import { expectNoSeriousAxe, forEachLook, isShotLook, keepShot, type Look } from '../../support/a11y'
import { announcements, expectAnnounced, expectNoSilencedAnnouncements } from '../../support/announcements'
import { openFromButton, useSettingsPage } from '../settings/settingsPage'

const ADA = 'ada@example.test'
const GRACE = 'grace@gmail.test'

const opened: string[] = []
let releaseDownload: (() => void) | null = null
const ctx = useSettingsPage({
  open_external_url: (args) => {
    opened.push(String(args.url))
    return null
  },
  // The landed shell answers once, when the update is installed.
  'plugin:updater|download_and_install': () => new Promise<null>((done) => (releaseDownload = () => done(null))),
})

beforeEach(() => {
  opened.length = 0
  releaseDownload = null
  ctx.standIn.browserSignIn = { pendingPolls: 2, outcome: 'authenticated', email: GRACE }
  ctx.standIn.calendarAccess.clear()
  ctx.standIn.calendarConsents.clear()
  ctx.standIn.supportFeatures = Array.from({ length: 12 }, (_, i) => ({
    id: i + 1,
    title: `Feature ${i + 1}`,
    description: `What feature ${i + 1} would do.`,
    voteCount: i === 0 ? 1 : i,
    viewerHasVoted: false,
  }))
})

/** The page's timers under the test's hand from here on (kept through a reload). */
async function installClock(page: Page): Promise<void> {
  await page.clock.install()
  await page.reload()
  await page.waitForFunction(() => document.documentElement.dataset.settingsReady === 'true')
}

/**
 * Moves the page's clock on by `step` until `done`: the page schedules its
 * wait only after it has read the reply, so one jump may come too early.
 */
async function advanceUntil(page: Page, step: number, done: () => boolean | Promise<boolean>): Promise<void> {
  await expect
    .poll(async () => {
      if (await done()) return true
      await page.clock.fastForward(step)
      return done()
    }, { timeout: 5_000, interval: 50 })
    .toBe(true)
}

const requestsTo = (prefix: string) => ctx.standIn.requests.filter((r) => r.path.startsWith(prefix))

async function shot(page: Page, name: string, look?: Look): Promise<void> {
  if (!look || isShotLook(look)) await keepShot(page, `periphery-${name}-${look?.name ?? ''}`)
}

describe('calendar panel', () => {
  it('Google Calendar without a Gmail mailbox: browser sign-in, two pending polls, the new mailbox adopted and linking started', async () => {
    const page = ctx.page()
    await installClock(page)
    await ctx.signIn([ADA])
    await openFromButton(page)
    const calendarSwitch = page.getByRole('switch', { name: 'Connect a calendar to your mailbox' })
    expect(await calendarSwitch.getAttribute('aria-checked')).toBe('false')
    expect(await page.getByRole('group', { name: 'Connect calendar' }).count()).toBe(0)

    await calendarSwitch.click()
    const chooser = page.getByRole('group', { name: 'Connect calendar' })
    await chooser.waitFor()
    expect(await chooser.getByRole('button').evaluateAll((b) => b.map((el) => el.getAttribute('aria-label')))).toEqual([
      'Apple Calendar. Sign in with Apple.',
      'Google Calendar. Sign in with Google.',
      'Outlook Calendar. Sign in with Outlook.',
    ])

    await chooser.getByRole('button', { name: 'Google Calendar. Sign in with Google.' }).click()
    await expectAnnounced(page, 'Google sign-in opened in your browser. Complete sign-in there, then return to settings.')
    await expect.poll(() => opened.length).toBe(1)
    expect(opened[0]).toMatch(/^https:\/\/gmail-signin\.stand-in\.invalid\/authorize\?state=/)
    expect(JSON.parse(requestsTo('/api/sidecar/auth/login')[0].body)).toEqual({ provider: 'gmail' })
    // While the sign-in runs the rows say so and take no second press.
    expect(await page.getByRole('button', { name: 'Google Calendar. Sign in with Google. Opening browser for sign-in.' }).isDisabled()).toBe(true)

    const polls = () => requestsTo('/api/sidecar/auth/poll/').length
    await expect.poll(polls).toBe(1)
    await advanceUntil(page, 1_500, () => polls() === 2)
    await advanceUntil(page, 1_500, () => polls() === 3)

    await expectAnnounced(page, `Successfully signed in as ${GRACE}`)
    const grace = `gmail:${GRACE}`
    await expect.poll(() => page.evaluate(() => window.__settings.stores.calendar.calendarTargetAccountId)).toBe(grace)
    // Linking starts at once, without a calendar list asked for first.
    await expect.poll(() => requestsTo('/api/sidecar/auth/google-calendar/start').length).toBe(1)
    await expect.poll(() => opened.length).toBe(2)
    expect(requestsTo('/api/gmail/calendar/list')).toHaveLength(0)
    await page.locator('.cal-pending-card', { hasText: 'Complete sign-in in your browser, then return here.' }).waitFor()
    expect(await page.locator('.cal-pending-card .cal-connected-main-copy').textContent()).toBe(GRACE)
    // Keyboard users land on what took the pressed row's place.
    expect(await page.evaluate(() => document.activeElement?.classList.contains('cal-pending-card'))).toBe(true)

    // The user allows calendar access: the primary calendar becomes the destination's.
    await expect.poll(polls).toBe(4)
    ctx.standIn.allowCalendarConsent(new URL(opened[1]).searchParams.get('state')!)
    const card = page.getByRole('button', { name: `${GRACE}. Gmail. Calendar connected. Collapsed.` })
    await advanceUntil(page, 1_500, () => card.isVisible())
    await card.click()
    await page.getByRole('button', { name: `${GRACE}. Gmail. Calendar connected. Expanded.` }).waitFor()
    const adaToggle = page.getByRole('button', { name: `${ADA}. Other. Invites from this mailbox are off.` })
    await adaToggle.click()
    await page.getByRole('button', { name: `${ADA}. Other. Invites from this mailbox are allowed.` }).waitFor()
    expect(await page.evaluate(() => window.__settings.stores.calendar.calendarInviteSourceAccountIdsByDestination)).toEqual({
      [grace]: [`other:${ADA}`],
    })
    await expectNoSilencedAnnouncements(page)
  })

  it('a failed browser sign-in brings the chooser back with the failure said assertively', async () => {
    const page = ctx.page()
    await installClock(page)
    ctx.standIn.browserSignIn = { pendingPolls: 0, outcome: 'failed', email: GRACE, error: 'Access denied' }
    await ctx.signIn([ADA])
    await openFromButton(page)
    await page.getByRole('switch', { name: 'Connect a calendar to your mailbox' }).click()
    await page.getByRole('button', { name: 'Outlook Calendar. Sign in with Outlook.' }).click()
    const alert = page.locator('.calendar-panel [role="alert"]')
    await alert.waitFor()
    expect(await alert.textContent()).toContain('Access denied')
    expect((await announcements(page)).some((a) => a.politeness === 'assertive' && a.text.includes('Access denied'))).toBe(true)
    expect(await page.getByRole('button', { name: 'Outlook Calendar. Sign in with Outlook.' }).isDisabled()).toBe(false)
  })
})

describe('Support tab', () => {
  it('lists five requests, shows ten more, votes, sends an idea, and a 30-second reload with the same count says nothing', async () => {
    const page = ctx.page()
    await installClock(page)
    await ctx.signIn([ADA])
    await openFromButton(page, 'support')
    await expectAnnounced(page, '12 support feature requests loaded.')
    const articles = page.locator('#support-panel article')
    expect(await articles.count()).toBe(5)
    expect(await articles.first().locator('h4').textContent()).toBe('Feature 1')
    const list = requestsTo('/api/client-sync/support/features')[0]
    expect(list.headers.authorization).toMatch(/^Bearer tok-/)

    const more = page.getByRole('button', { name: 'Show 10 more' })
    expect(await more.getAttribute('aria-describedby').then((d) => page.locator(`[id="${d}"]`).textContent())).toBe('Show more feature requests')
    await more.click()
    await expectAnnounced(page, 'Showing 12 feature requests.')
    expect(await articles.count()).toBe(12)
    expect(await more.count()).toBe(0)
    // Reading goes on at the first request that appeared.
    expect(await page.evaluate(() => document.activeElement?.querySelector('h4')?.textContent)).toBe('Feature 6')
    await page.getByRole('button', { name: 'Show less' }).click()
    await expectAnnounced(page, 'Showing 5 feature requests.')
    expect(await articles.count()).toBe(5)

    await page.getByRole('button', { name: 'Upvote Feature 1. 1 user vote.' }).click()
    await expectAnnounced(page, 'Added your vote for Feature 1. 2 user votes.')
    const voted = page.getByRole('button', { name: 'Remove your vote for Feature 1. 2 user votes.' })
    expect(await voted.textContent()).toContain('Upvoted')
    expect(JSON.parse(requestsTo('/api/client-sync/support/features/1/vote')[0].body)).toEqual({ upvoted: true })

    await page.getByRole('button', { name: 'Add your own feature idea' }).click()
    await expectAnnounced(page, 'Feature idea form expanded.')
    const form = page.getByRole('region', { name: 'Feature idea form' })
    await form.getByLabel('Feature title').fill('  Tab  ')
    await form.getByRole('button', { name: 'Send feature idea' }).click()
    expect(await page.locator('#support-panel [role="alert"]').textContent()).toBe('Add a short feature title before sending your idea.')
    expect(ctx.standIn.requests.filter((r) => r.method === 'POST' && r.path === '/api/client-sync/support/features')).toHaveLength(0)
    await form.getByLabel('Feature title').fill('Read receipts aloud')
    await form.getByLabel('Feature details').fill('Say when a message was read.')
    await form.getByRole('button', { name: 'Send feature idea' }).click()
    await expectAnnounced(page, 'Sent feature idea Read receipts aloud.')
    expect(await articles.count()).toBe(13)
    expect(await page.getByRole('region', { name: 'Feature idea form' }).count()).toBe(0)
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Add your own feature idea')

    const loads = () => ctx.standIn.requests.filter((r) => r.method === 'GET' && r.path === '/api/client-sync/support/features').length
    const before = loads()
    const heard = (await announcements(page)).length
    await page.clock.fastForward(30_000)
    await expect.poll(loads).toBe(before + 1)
    await page.clock.fastForward(2_000)
    expect((await announcements(page)).slice(heard).map((a) => a.text)).toEqual([])

    // A new request from someone else is worth hearing on the next reload.
    ctx.standIn.supportFeatures.push({ id: 99, title: 'Another', description: '', voteCount: 0, viewerHasVoted: false })
    await page.clock.fastForward(30_000)
    await expectAnnounced(page, '14 support feature requests loaded.')

    // Leaving the tab stops the reloads.
    await page.locator('#account-tab').click()
    const after = loads()
    await page.clock.fastForward(60_000)
    expect(loads()).toBe(after)
    await expectNoSilencedAnnouncements(page)
  })
})

describe('every periphery state of the settings window in every look', () => {
  let serious = 0
  let checked = 0
  afterAll(() => {
    if (process.env.CHECK_REPORT && checked > 0) {
      appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ peripheryAxe: { checked, serious } })}\n`)
    }
  })

  const GMAIL_ID = `gmail:${GRACE}`
  /** A Gmail mailbox beside the signed-in one, straight into the store. */
  const addGmail = (page: Page, calendarId: string | null) => {
    const token = ctx.standIn.addSession(GRACE, 'gmail').token
    return page.evaluate(
      ({ id, email, calendarId, token }) => {
        const { stores } = window.__settings
        const now = new Date().toISOString()
        stores.accounts.accounts = [...stores.accounts.accounts, { id, userEmail: email, provider: 'gmail', token, addedAt: now, lastUsedAt: now }]
        stores.calendar.calendarSyncEnabled = true
        stores.calendar.calendarTargetAccountId = id
        stores.calendar.calendarTargetId = calendarId
        stores.calendar.calendarTargetsByAccount = calendarId ? { [id]: calendarId } : {}
      },
      { id: GMAIL_ID, email: GRACE, calendarId, token },
    )
  }

  /** Waits for what marks the state and scrolls it into view again: a look switched in place changes the sizes. */
  const showing = (marker: (page: Page) => Locator) => async (page: Page) => {
    await marker(page).waitFor()
    await marker(page).scrollIntoViewIfNeeded()
  }

  /** Each state: its name, whether it is the first, how a fresh page reaches it and how it is seen to show. */
  const STATES: Array<[name: string, first: boolean, reach: (page: Page) => Promise<void>, shown: (page: Page) => Promise<void>]> = [
    [
      'calendar chooser',
      true,
      async (page) => {
        await ctx.signIn([ADA])
        await openFromButton(page)
        await page.getByRole('switch', { name: 'Connect a calendar to your mailbox' }).click()
        await page.getByRole('group', { name: 'Connect calendar' }).scrollIntoViewIfNeeded()
      },
      showing((page) => page.getByRole('group', { name: 'Connect calendar' })),
    ],
    [
      'calendar connected, card expanded',
      false,
      async (page) => {
        await ctx.signIn([ADA])
        await addGmail(page, 'primary')
        await openFromButton(page)
        await page.getByRole('button', { name: 'Show or hide calendar connection details' }).click()
        await page.getByRole('button', { name: `${GRACE}. Gmail. Calendar connected. Collapsed.` }).click()
        await page.getByRole('button', { name: 'Disconnect Calendar' }).scrollIntoViewIfNeeded()
      },
      showing((page) => page.getByRole('button', { name: 'Disconnect Calendar' })),
    ],
    [
      'calendar permission needed',
      false,
      async (page) => {
        await ctx.signIn([ADA])
        await addGmail(page, null)
        await openFromButton(page)
        // On from the store, but the window loads no calendars when it opens:
        // off and on again asks for them, and Google refuses without the permission.
        await page.getByRole('switch', { name: 'Connect a calendar to your mailbox' }).click()
        await page.getByRole('switch', { name: 'Connect a calendar to your mailbox' }).click()
        await page.getByRole('button', { name: 'Sign in with Google (calendar)' }).scrollIntoViewIfNeeded()
      },
      showing((page) => page.getByRole('button', { name: 'Sign in with Google (calendar)' })),
    ],
    [
      'App Updates while downloading',
      false,
      async (page) => {
        ctx.shell.update = { version: '1.5.0', date: '2026-03-05T12:00:00Z', body: 'Fixes.' }
        await ctx.signIn([ADA])
        await openFromButton(page)
        await page.getByRole('button', { name: 'Check now' }).click()
        await page.getByRole('button', { name: 'Update now' }).click()
        // The shell sends no progress: the section says it is getting the update ready until it answers.
        const status = page.locator('.app-update-status', { hasText: 'Getting your update ready...' })
        await status.waitFor()
        await status.scrollIntoViewIfNeeded()
      },
      // The download is held until the look's checks are done, so the state lasts through the switches.
      showing((page) => page.locator('.app-update-status', { hasText: 'Getting your update ready...' })),
    ],
    [
      'Support tab with the idea form',
      false,
      async (page) => {
        await ctx.signIn([ADA])
        await openFromButton(page, 'support')
        await page.locator('#support-panel article').nth(4).waitFor()
        await page.getByRole('button', { name: 'Upvote Feature 2. 1 user vote.' }).click()
        await page.getByRole('button', { name: 'Add your own feature idea' }).click()
        await page.getByRole('region', { name: 'Feature idea form' }).scrollIntoViewIfNeeded()
      },
      async (page) => {
        await page.getByRole('button', { name: 'Remove your vote for Feature 2. 2 user votes.' }).waitFor()
        await showing((page) => page.getByRole('region', { name: 'Feature idea form' }))(page)
      },
    ],
  ]

  /** A look that reloads starts from a clean store file and stand-in; the held download ends. */
  const cleanUp = () => {
    releaseDownload?.()
    releaseDownload = null
    ctx.standIn.calendarAccess.clear()
    ctx.standIn.supportFeatures.forEach((f) => (f.viewerHasVoted = false))
    ctx.standIn.supportFeatures[1].voteCount = 1
  }

  it.each(STATES)('%s has no serious or critical axe finding', async (name, first, reach, shown) => {
    const page = ctx.page()
    await forEachLook(
      page,
      async (look, fresh) => {
        if (fresh) {
          cleanUp()
          await reach(page)
        }
        await shown(page)
        checked += 1
        serious += (await expectNoSeriousAxe(page, `${name} in ${look.name}`)).length
        await shot(page, name, look)
      },
      // The window covers the Solvista switch: that look reloads, is switched and reaches the state anew.
      { firstState: first, inPlace: (look) => !look.solvista },
    )
    cleanUp()
  }, 240_000)
})
