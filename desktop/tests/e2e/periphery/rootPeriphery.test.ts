// Support recording, the window screenshot key and the update banner on the
// shipped root view in the Linux desktop runtime (native menu, title-bar
// strip), the shell answered by the fake shell.
import { appendFileSync } from 'node:fs'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import { expectNoSeriousAxe, forEachLook, isShotLook, keepShot, type Look } from '../../support/a11y'
import { AccountServiceFake } from '../../support/accountServiceFake'
import { expectAnnounced, expectNoSilencedAnnouncements, recordAnnouncements } from '../../support/announcements'
import { launchBrowser, type ShellCallRecord, type TestBrowser } from '../../support/browser'
import type { LoopbackServer } from '../../support/loopbackHttp'
import { MailApiStandIn } from '../../support/mailApiStandIn'
import { startPageServer, type PageServer } from '../../support/pageServer'
import { rootReady, ROOT_HARNESS, shellHandler } from '../../support/rootPage'
import type { RootHarness } from '../../../e2e/root-harness'

const STARTED =
  'Support recording started. Ostrafen is now recording this app and will try to include system audio such as VoiceOver when macOS makes it available.'

let browser: TestBrowser
let pages: PageServer
let standIn: MailApiStandIn
let mailService: LoopbackServer
let accounts: AccountServiceFake
let accountService: LoopbackServer
let page: Page
let shellCalls: ShellCallRecord[]
/** Whether the shell's recorder runs, as `get_support_screen_recording_status` reports it. */
let shellRecording = false

beforeAll(async () => {
  standIn = new MailApiStandIn({ messagesPerFolder: 5 })
  mailService = await standIn.listen()
  accounts = new AccountServiceFake()
  accountService = await accounts.listen()
  pages = await startPageServer({ backend: mailService.url })
  browser = await launchBrowser()
  const base = shellHandler({ metadata: { nativeMenu: true, platform: 'linux' } })
  const opened = await browser.newPage({
    accountService: () => accountService.url,
    desktop: {
      metadata: { nativeMenu: true, platform: 'linux' },
      backend: () => mailService.url,
      handler: (cmd, args) => {
        switch (cmd) {
          case 'get_support_screen_recording_status':
            return { active: shellRecording, path: null, fileName: null }
          case 'start_support_screen_recording':
            return { path: null, fileName: null }
          case 'capture_window_screenshot':
            return { path: '/home/user/Downloads/shot.png', fileName: 'shot.png' }
          case 'plugin:app|version':
            return '1.4.2'
          case 'plugin:updater|check':
            return { rid: 11, currentVersion: '1.4.2', version: '1.5.0', date: '2026-03-05T12:00:00Z', body: 'Fixes.' }
          case 'plugin:updater|download_and_install':
            return null
          case 'restart_app':
            return 'Restart requested'
          default:
            return base(cmd, args)
        }
      },
    },
  })
  page = opened.page
  shellCalls = opened.shellCalls
  await page.setViewportSize({ width: 1280, height: 900 })
  await recordAnnouncements(page)
})

afterAll(async () => {
  await page?.context().close()
  await pages?.close()
  await browser?.close()
  await mailService?.close()
  await accountService?.close()
})

afterEach(() => {
  shellRecording = false
})

/** A fresh load of the root view, at its sign-in page. */
async function load(): Promise<void> {
  shellCalls.length = 0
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
const menuAction = (action: string) => emit('ostrafen:menu-action', { action })
const recordingStatus = (status: string, extra: Record<string, unknown> = {}) =>
  emit('ostrafen:support-recording-status', { status, path: null, fileName: null, detail: null, ...extra })
const called = (cmd: string) => shellCalls.filter((c) => c.cmd === cmd).length
const activeName = () =>
  page.evaluate(() => {
    const el = document.activeElement as HTMLElement | null
    return el ? `${el.tagName.toLowerCase()}#${el.id}:${el.getAttribute('aria-label') ?? ''}` : ''
  })

async function shot(name: string, look: Look): Promise<void> {
  if (isShotLook(look)) await keepShot(page, `periphery-${name}-${look.name}`)
}

describe('support recording from the menu, by keyboard alone', () => {
  it('starts, moves focus to the stop button, stops on Enter, says the video is saved and gives focus back', async () => {
    await load()
    await page.locator('#login-region button').first().focus()
    const before = await activeName()

    await menuAction('tools.toggle-support-recording')
    await expect.poll(() => called('start_support_screen_recording')).toBe(1)
    shellRecording = true
    await recordingStatus('started')
    const stop = page.getByRole('button', { name: 'Stop recording and save video to Downloads' })
    await stop.waitFor()
    await expect.poll(() => stop.evaluate((button) => button === document.activeElement)).toBe(true)
    await expectAnnounced(page, STARTED, 'assertive')
    const status = () => page.evaluate(() => (window as unknown as { __root: RootHarness }).__root.stores.status.statusMessage)
    expect(await status()).toBe(STARTED)

    await page.keyboard.press('Enter')
    await expect.poll(() => called('stop_support_screen_recording')).toBe(1)
    await recordingStatus('stopping')
    await page.getByRole('button', { name: 'Stopping recording and saving video to Downloads' }).waitFor()
    shellRecording = false
    await recordingStatus('finished', { path: '/home/user/Downloads/support.mp4', fileName: 'support.mp4' })
    await expectAnnounced(page, 'video saved to downloads', 'assertive')
    await page.getByRole('status').filter({ hasText: 'video saved to downloads' }).waitFor()
    await expect.poll(activeName).toBe(before)
    expect(await page.getByRole('button', { name: /recording/i }).count()).toBe(0)
    await expectNoSilencedAnnouncements(page)
  })

  it('a menu toggle while the shell records stops it without starting another', async () => {
    await load()
    shellRecording = true
    await menuAction('tools.toggle-support-recording')
    await expect.poll(() => called('stop_support_screen_recording')).toBe(1)
    expect(called('start_support_screen_recording')).toBe(0)
  })
})

describe('window screenshot key', () => {
  it('with the switch off, says how to turn it on and takes no picture', async () => {
    await load()
    await page.locator('#main-content, body').first().focus()
    await page.keyboard.press('Alt+Shift+S')
    await expectAnnounced(page, 'Window screenshots are off. Turn them on in Accessibility settings.')
    expect(called('capture_window_screenshot')).toBe(0)
  })
})

describe('update banner', () => {
  it('offers the update from the menu check, installs it on "Update now" and restarts on "Restart now"', async () => {
    await load()
    await menuAction('app.check-for-updates')
    const banner = page.getByRole('region', { name: 'App update' })
    await banner.waitFor()
    expect(await banner.locator('h2').textContent()).toBe('A new update is here')
    await banner.getByRole('button', { name: 'Update now' }).click()
    await banner.getByRole('button', { name: 'Restart now' }).waitFor()
    expect(await banner.locator('h2').textContent()).toBe('Your update is ready')
    expect(called('plugin:updater|download_and_install')).toBe(1)
    expect(shellCalls.find((c) => c.cmd === 'plugin:updater|download_and_install')?.args).toMatchObject({ rid: 11 })
    await banner.getByRole('button', { name: 'Restart now' }).click()
    await expect.poll(() => called('restart_app')).toBe(1)
    await expectAnnounced(page, 'Restarting Ostrafen.')
  })
})

describe('every periphery state of the root view in every look', () => {
  let serious = 0
  let checked = 0
  afterAll(() => {
    if (process.env.CHECK_REPORT && checked > 0) {
      appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ peripheryAxe: { checked, serious } })}\n`)
    }
  })

  const STATES: Array<[name: string, first: boolean, reach: () => Promise<void>]> = [
    [
      'update banner',
      true,
      async () => {
        await menuAction('app.check-for-updates')
        await page.getByRole('region', { name: 'App update' }).waitFor()
      },
    ],
    [
      'strip with the stop button',
      false,
      async () => {
        await recordingStatus('started')
        await page.getByRole('button', { name: 'Stop recording and save video to Downloads' }).waitFor()
      },
    ],
  ]

  it.each(STATES)('%s has no serious or critical axe finding', async (name, first, reach) => {
    await load()
    await forEachLook(
      page,
      async (look) => {
        await page.locator('#login-region').waitFor()
        await reach()
        checked += 1
        serious += (await expectNoSeriousAxe(page, `${name} in ${look.name}`)).length
        await shot(name, look)
      },
      { firstState: first },
    )
  }, 240_000)
})
