// Controls that go busy or give way while their work runs keep the keyboard
// focus: the update buttons of the banner and of the settings, a vote and a
// sent feature idea, Google Calendar access and a calendar row, the account
// overlay's error and the settings selects. Each is pressed by keyboard while
// a watcher in the page notes every moment the focus sits on the page body
// (or on a disabled control, from which no key reaches anything).
import type { Page, Route } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AccountServiceFake } from '../../support/accountServiceFake'
import { expectAnnounced, recordAnnouncements } from '../../support/announcements'
import { launchBrowser, type TestBrowser } from '../../support/browser'
import { deferred } from '../../support/deferred'
import type { LoopbackServer } from '../../support/loopbackHttp'
import { MailApiStandIn } from '../../support/mailApiStandIn'
import { startPageServer, type PageServer } from '../../support/pageServer'
import { ROOT_HARNESS, rootReady, shellHandler } from '../../support/rootPage'
import type { RootHarness } from '../../../e2e/root-harness'
import { openFromButton, useSettingsPage } from '../settings/settingsPage'

const ADA = 'ada@example.test'
const BEA = 'bea@example.test'
const GRACE = 'grace@gmail.test'

/** In every document of the page: notes where the focus went missing, checked once the task that moved things is over. */
function focusWatch() {
  const lost: string[] = []
  let armed = false
  let queued = false
  let last = ''
  const name = (el: Element | null) =>
    el ? `${el.tagName.toLowerCase()} "${el.getAttribute('aria-label') ?? el.textContent?.trim().slice(0, 60) ?? ''}"` : 'nothing'
  const channel = new MessageChannel()
  channel.port1.onmessage = () => {
    queued = false
    const active = document.activeElement as HTMLButtonElement | null
    if (!armed) return
    if (!active || active === document.body) lost.push(`body, after ${last}`)
    else if (active.disabled) lost.push(`disabled ${name(active)}`)
  }
  const soon = () => {
    if (!armed || queued) return
    queued = true
    channel.port2.postMessage(null)
  }
  document.addEventListener('focusin', (event) => {
    last = name(event.target as Element)
  })
  document.addEventListener('focusout', soon, true)
  new MutationObserver(soon).observe(document, { subtree: true, childList: true, attributes: true, characterData: true })
  ;(window as unknown as { __focusWatch: unknown }).__focusWatch = {
    arm: () => {
      armed = true
      last = name(document.activeElement)
    },
    lost: () => lost.slice(),
  }
}

type Watch = { arm(): void; lost(): string[] }
const arm = (page: Page) => page.evaluate(() => (window as unknown as { __focusWatch: Watch }).__focusWatch.arm())
const lostFocus = (page: Page) => page.evaluate(() => (window as unknown as { __focusWatch: Watch }).__focusWatch.lost())
const activeName = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement
    return el?.getAttribute('aria-label') ?? el?.textContent?.trim() ?? ''
  })
const activeIsBusy = (page: Page) =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLButtonElement
    return { ariaDisabled: el.getAttribute('aria-disabled'), disabled: el.disabled }
  })

/** Holds the page's requests matching `pattern` (method too) until released; they then go on to the stand-in. */
async function holdRequests(page: Page, method: string, pattern: RegExp) {
  const gate = deferred<void>()
  const held: string[] = []
  await page.route(pattern, async (route: Route) => {
    if (route.request().method() !== method) return route.fallback()
    held.push(route.request().url())
    await gate.promise
    return route.fallback()
  })
  return { held, release: () => gate.resolve() }
}

let releaseDownload: (() => void) | null = null
const opened: string[] = []
const ctx = useSettingsPage({
  open_external_url: (args) => {
    opened.push(String(args.url))
    return null
  },
  'plugin:updater|download_and_install': () => new Promise<null>((done) => (releaseDownload = () => done(null))),
})

/** The settings page with the watcher, signed in, the window open at `tab`. */
async function openSettings(emails: string[], tab = 'account'): Promise<Page> {
  const page = ctx.page()
  await page.addInitScript(focusWatch)
  await page.reload()
  await page.waitForFunction(() => document.documentElement.dataset.settingsReady === 'true')
  await ctx.signIn(emails)
  await openFromButton(page, tab)
  return page
}

describe('the settings window', () => {
  it('a vote and a sent feature idea stay focused while busy, and the idea hands focus to its toggle', async () => {
    ctx.standIn.supportFeatures = [1, 2, 3].map((id) => ({ id, title: `Feature ${id}`, description: '', voteCount: 1, viewerHasVoted: false }))
    const page = await openSettings([ADA], 'support')
    await expectAnnounced(page, '3 support feature requests loaded.')

    const votes = await holdRequests(page, 'POST', /\/support\/features\/1\/vote$/)
    await page.getByRole('button', { name: 'Upvote Feature 1. 1 user vote.' }).focus()
    await arm(page)
    await page.keyboard.press('Enter')
    await expect.poll(() => votes.held.length).toBe(1)
    expect(await activeName(page)).toBe('Upvote Feature 1. 1 user vote.')
    expect(await activeIsBusy(page)).toEqual({ ariaDisabled: 'true', disabled: false })
    // A second press while saving sends nothing more.
    await page.keyboard.press('Enter')
    votes.release()
    await expectAnnounced(page, 'Added your vote for Feature 1. 2 user votes.')
    expect(votes.held).toHaveLength(1)
    expect(await activeName(page)).toBe('Remove your vote for Feature 1. 2 user votes.')

    await page.getByRole('button', { name: 'Add your own feature idea' }).focus()
    await page.keyboard.press('Enter')
    await page.keyboard.type('Read receipts aloud')
    await page.keyboard.press('Tab')
    await page.keyboard.type('Say when a message was read.')
    await page.keyboard.press('Tab')
    expect(await activeName(page)).toBe('Send feature idea')
    const sends = await holdRequests(page, 'POST', /\/support\/features$/)
    await page.keyboard.press('Enter')
    await expect.poll(() => sends.held.length).toBe(1)
    expect(await activeIsBusy(page)).toEqual({ ariaDisabled: 'true', disabled: false })
    sends.release()
    await expectAnnounced(page, 'Sent feature idea Read receipts aloud.')
    expect(await activeName(page)).toBe('Add your own feature idea')
    expect(await lostFocus(page)).toEqual([])
  })

  it('the update buttons keep focus through the check and the download, and "Restart now" takes it', async () => {
    ctx.shell.update = { version: '1.5.0' }
    const page = await openSettings([ADA])
    const check = page.getByRole('button', { name: 'Check now' })
    await check.scrollIntoViewIfNeeded()
    await check.focus()
    await arm(page)
    await page.keyboard.press('Enter')
    await page.getByRole('button', { name: 'Update now' }).waitFor()
    expect(await activeName(page)).toBe('Check now')

    await page.getByRole('button', { name: 'Update now' }).focus()
    await page.keyboard.press('Enter')
    await expect.poll(() => releaseDownload !== null).toBe(true)
    expect(await activeName(page)).toBe('Updating...')
    expect(await activeIsBusy(page)).toEqual({ ariaDisabled: 'true', disabled: false })
    releaseDownload!()
    await expect.poll(() => activeName(page)).toBe('Restart now')
    expect(await lostFocus(page)).toEqual([])
  })

  it('the selects keep focus after a change', async () => {
    const page = await openSettings([ADA, BEA])
    const picks: Array<[tab: string, label: string]> = [
      ['account', 'Default Mailbox'],
      ['account', 'Refresh Interval'],
      ['accessibility', 'Font Size'],
      ['accessibility', 'Reading Width'],
    ]
    for (const [tab, label] of picks) {
      await page.locator(`#${tab}-tab`).click()
      const select = page.getByLabel(label, { exact: true })
      const before = await select.inputValue()
      await select.focus()
      await arm(page)
      const atEnd = await select.evaluate((el: HTMLSelectElement) => el.selectedIndex === el.options.length - 1)
      await page.keyboard.press(atEnd ? 'ArrowUp' : 'ArrowDown')
      await expect.poll(() => select.inputValue(), { message: label }).not.toBe(before)
      // The page has had its turn at the change: the focus is where the user left it.
      await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => setTimeout(done, 0))))
      expect(await page.evaluate(() => document.activeElement?.tagName), label).toBe('SELECT')
      expect(await lostFocus(page), label).toEqual([])
    }
  })

  it('Google Calendar access and a calendar row hand the focus on to what takes their place', async () => {
    const page = await openSettings([ADA])
    // A Gmail mailbox without calendar access, as the calendar destination.
    const token = ctx.standIn.addSession(GRACE, 'gmail').token
    await page.evaluate(
      ({ email, token }) => {
        const { stores } = window.__settings
        const now = new Date().toISOString()
        const id = `gmail:${email}`
        stores.accounts.accounts = [...stores.accounts.accounts, { id, userEmail: email, provider: 'gmail', token, addedAt: now, lastUsedAt: now }]
        stores.calendar.calendarTargetAccountId = id
      },
      { email: GRACE, token },
    )
    await page.getByRole('switch', { name: 'Connect a calendar to your mailbox' }).click()
    const access = page.getByRole('button', { name: 'Sign in with Google (calendar)' })
    await access.focus()
    await arm(page)
    await page.keyboard.press('Enter')
    await expect.poll(() => opened.length).toBe(1)
    expect(await activeIsBusy(page)).toEqual({ ariaDisabled: 'true', disabled: false })
    ctx.standIn.allowCalendarConsent(new URL(opened[0]).searchParams.get('state')!)
    // The service is asked again every 1.5 s until access is given.
    await expect.poll(() => page.evaluate(() => window.__settings.stores.calendar.calendarTargetId), { timeout: 10_000 }).not.toBe(null)
    // The button gave way: the focus went to the calendar being set up, then to the panel's details (now folded).
    await expect.poll(() => activeName(page)).toBe('Show or hide calendar connection details')
    expect(await lostFocus(page)).toEqual([])

    // A provider row of the chooser gives way to the connected calendars.
    await page.keyboard.press('Enter')
    await page.getByRole('button', { name: 'Connect another calendar' }).focus()
    await page.keyboard.press('Enter')
    await page.getByRole('button', { name: 'Google Calendar. Sign in with Google.' }).focus()
    await page.keyboard.press('Enter')
    await page.getByRole('group', { name: 'Connect calendar' }).waitFor({ state: 'detached' })
    await expect.poll(() => activeName(page)).toBe(`${GRACE}. Gmail. Calendar connected. Collapsed.`)
    expect(await lostFocus(page)).toEqual([])
  })
})

describe('the root view', () => {
  let browser: TestBrowser
  let pages: PageServer
  let standIn: MailApiStandIn
  let mailService: LoopbackServer
  let accounts: AccountServiceFake
  let accountService: LoopbackServer
  let page: Page
  let releaseRootDownload: (() => void) | null = null

  beforeAll(async () => {
    standIn = new MailApiStandIn({ messagesPerFolder: 3 })
    mailService = await standIn.listen()
    accounts = new AccountServiceFake()
    accounts.addAccount(ADA, 'right-password-1')
    accountService = await accounts.listen()
    pages = await startPageServer({ backend: mailService.url })
    browser = await launchBrowser()
    const base = shellHandler({ metadata: { nativeMenu: true, platform: 'linux' } })
    ;({ page } = await browser.newPage({
      accountService: () => accountService.url,
      desktop: {
        metadata: { nativeMenu: true, platform: 'linux' },
        backend: () => mailService.url,
        handler: (cmd, args) => {
          switch (cmd) {
            case 'plugin:app|version':
              return '1.4.2'
            case 'plugin:updater|check':
              return { rid: 11, currentVersion: '1.4.2', version: '1.5.0' }
            case 'plugin:updater|download_and_install':
              return new Promise<null>((done) => (releaseRootDownload = () => done(null)))
            case 'restart_app':
              return 'Restart requested'
            default:
              return base(cmd, args)
          }
        },
      },
    }))
    await page.setViewportSize({ width: 1280, height: 900 })
    await recordAnnouncements(page)
    await page.addInitScript(focusWatch)
  })

  afterAll(async () => {
    await page?.context().close()
    await pages?.close()
    await browser?.close()
    await mailService?.close()
    await accountService?.close()
  })

  async function load(): Promise<void> {
    await page.goto(pages.url + ROOT_HARNESS)
    await rootReady(page)
    await page.locator('#login-region').waitFor()
  }

  const emit = (event: string, payload: unknown) =>
    page.evaluate(
      ([name, body]) =>
        (globalThis as unknown as { __ostrafenFakeShell: { current: { emit(e: string, p: unknown): number } } }).__ostrafenFakeShell.current.emit(
          name as string,
          body,
        ),
      [event, payload] as const,
    )

  it('the update banner stays while downloading with its progress said, and "Restart now" takes the focus', async () => {
    await load()
    await emit('ostrafen:menu-action', { action: 'app.check-for-updates' })
    const banner = page.getByRole('region', { name: 'App update' })
    await banner.getByRole('button', { name: 'Update now' }).focus()
    await arm(page)
    await page.keyboard.press('Enter')
    await expect.poll(() => releaseRootDownload !== null).toBe(true)
    expect(await activeName(page)).toBe('Update now')
    expect(await activeIsBusy(page)).toEqual({ ariaDisabled: 'true', disabled: false })
    expect(await banner.getByRole('status').textContent()).toBe('Getting your update ready...')
    releaseRootDownload!()
    await expect.poll(() => activeName(page)).toBe('Restart now')
    expect(await banner.locator('h2').textContent()).toBe('Your update is ready')
    expect(await lostFocus(page)).toEqual([])
  })

  it('the account overlay keeps its focused error past the status line\'s time, until the user tries again', async () => {
    await load()
    // The overlay for an inbox whose address already has an account: sign in.
    await page.evaluate(
      (email) =>
        (window as unknown as { __root: RootHarness }).__root.stores.productAccount.openOstrafenAccountOnboarding({ email }),
      ADA,
    )
    await expect.poll(() => page.locator('#ostrafen-account-title').textContent()).toBe('Sign in to your Ostrafen account')
    const password = page.locator('#ostrafen-account-password')
    await page.locator('#ostrafen-account-email').fill(ADA)
    await password.fill('wrong-password')
    // The status line's own timer, under the test's hand from here.
    await page.clock.install()
    await password.focus()
    await arm(page)
    await page.keyboard.press('Enter')
    const banner = page.locator('.onboarding-error')
    await expect.poll(() => banner.textContent()).toBe('Ostrafen sign-in failed: Invalid email or password')
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('alert')

    await page.clock.fastForward(9_000)
    await expect.poll(() => page.evaluate(() => (window as unknown as { __root: RootHarness }).__root.stores.status.error)).toBe(null)
    expect(await banner.count()).toBe(1)
    expect(await banner.textContent()).toBe('Ostrafen sign-in failed: Invalid email or password')
    expect(await page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('alert')
    expect(await lostFocus(page)).toEqual([])

    // Trying again clears it; a new failure says it again.
    await password.focus()
    await page.keyboard.press('Enter')
    await expect.poll(() => accounts.requestsTo('/app-auth/login').length).toBe(2)
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('alert')
    expect(await lostFocus(page)).toEqual([])
  })
})
