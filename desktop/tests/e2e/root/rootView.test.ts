// The root view in a real browser: every start-up state in every look, the
// shortcut help by keyboard, and the desktop runtime with the Linux shell's
// native menu (menu state, title-bar strip, menu actions) through the fake shell.
import { appendFileSync, mkdirSync } from 'node:fs'
import { resolve } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest'
import {
  applyLook,
  EVERY_LOOK_TIMEOUT_MS,
  expectNoSeriousAxe,
  forEachLook,
  isShotLook,
  keepShot,
  looksFor,
  type Look,
} from '../../support/a11y'
import { AccountServiceFake } from '../../support/accountServiceFake'
import { expectAnnounced, expectNoSilencedAnnouncements, recordAnnouncements } from '../../support/announcements'
import { launchBrowser, type ShellCallRecord, type TestBrowser } from '../../support/browser'
import type { LoopbackServer } from '../../support/loopbackHttp'
import { MailApiStandIn } from '../../support/mailApiStandIn'
import { startPageServer, type PageServer } from '../../support/pageServer'
import { productSession, rootReady, ROOT_HARNESS, seedSavedMailbox, shellHandler, signedIn, type ShellOptions } from '../../support/rootPage'
import { MENU_STATE_KEYS } from '../../support/shell'
import type { RootHarness } from '../../../e2e/root-harness'

// Set to a folder to keep a picture of each state (light 100 %, dark 200 %, Solvista).
const SHOTS = process.env.OSTRAFEN_E2E_SCREENSHOTS
const OWNER = 'owner@example.test'
const MAILBOX = 'me@example.test'

let browser: TestBrowser
let pages: PageServer
let standIn: MailApiStandIn
let mailService: LoopbackServer
let accounts: AccountServiceFake
let accountService: LoopbackServer
let page: Page | null = null

beforeAll(async () => {
  standIn = new MailApiStandIn({ messagesPerFolder: 5 })
  mailService = await standIn.listen()
  accounts = new AccountServiceFake()
  accountService = await accounts.listen()
  pages = await startPageServer({ backend: mailService.url })
  browser = await launchBrowser()
  if (SHOTS) mkdirSync(SHOTS, { recursive: true })
})

afterAll(async () => {
  await pages?.close()
  await browser?.close()
  await mailService?.close()
  await accountService?.close()
})

afterEach(async () => {
  accounts.clearScripts()
  await page?.context().close()
  page = null
})

const session = () => productSession(accounts, OWNER)

async function open(desktop: ShellOptions | null, prepare?: (page: Page) => Promise<void>) {
  const opened = await browser.newPage({
    accountService: () => accountService.url,
    desktop: desktop
      ? { metadata: desktop.metadata, handler: shellHandler(desktop), backend: () => mailService.url }
      : undefined,
  })
  page = opened.page
  await page.setViewportSize({ width: 1280, height: 900 })
  await recordAnnouncements(page)
  if (prepare) await prepare(page)
  await page.goto(pages.url + ROOT_HARNESS)
  await rootReady(page)
  return { page, shellCalls: opened.shellCalls }
}

const savedMailbox = (target: Page) => seedSavedMailbox(target, { standIn, accounts }, { owner: OWNER, mailbox: MAILBOX })

/**
 * Signs a mailbox in as the sign-in view does, then selects its newest
 * message. The service keeps the mailbox: a desktop page started after an
 * earlier sign-in opens it by itself, and is not signed in again.
 */
async function signInAndSelect(target: Page) {
  await target.waitForFunction(() => {
    const { stores } = (window as unknown as { __root: RootHarness }).__root
    const opened = stores.accounts.isAuthenticated && !document.querySelector('.app-loading-dialog')
    return opened || document.querySelector('#login-region') !== null
  })
  await target.evaluate(async (address) => {
    const { stores } = (window as unknown as { __root: RootHarness }).__root
    if (!stores.accounts.isAuthenticated) {
      const reply = await fetch('http://127.0.0.1:8009/api/sidecar/auth/login', {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ email: address, password: 'app-password', provider: 'other' }),
      }).then((r) => r.json())
      await stores.accounts.handleLoginSuccess(reply.token, reply.user_email, reply.provider, reply.session_id, reply.mailbox)
    }
    await stores.messageActions.selectMessage(stores.mailbox.messages[0].id)
  }, MAILBOX)
}

/** Sends a shell event to the page, as the shell does. */
const emit = (target: Page, event: string, payload: unknown) =>
  target.evaluate(
    ([name, body]) => {
      const shell = (globalThis as unknown as { __ostrafenFakeShell: { current: { emit(e: string, p: unknown): number } } })
        .__ostrafenFakeShell.current
      return shell.emit(name as string, body)
    },
    [event, payload] as const,
  )
const emitMenuAction = (target: Page, action: string) => emit(target, 'ostrafen:menu-action', { action })

async function shot(target: Page, state: string, look: Look) {
  if (isShotLook(look)) await keepShot(target, `root-${state}-${look.name}`)
}

const LINUX = { nativeMenu: true, platform: 'linux' }

describe('every root state in every look', () => {
  // Serious and critical findings over every state and look, for the area check's verdict.
  let serious = 0
  let checked = 0
  afterAll(() => {
    if (process.env.CHECK_REPORT && checked > 0) {
      appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ rootAxe: { checked, serious } })}\n`)
    }
  })

  // Each state is reached once and the looks switch on the page as it is;
  // `shown` confirms the state after each switch. A state that ends by itself
  // reloads in every look; one whose dialog covers the Solvista switch reloads
  // for Solvista and is reached again after it.
  type RootState = {
    state: string
    options: ShellOptions | null
    prepare: ((p: Page) => Promise<void>) | null
    reach: (p: Page) => Promise<unknown>
    shown: (p: Page) => Promise<unknown>
    reloadEachLook?: boolean
    coversSolvistaSwitch?: boolean
  }
  const helpFiltered = async (p: Page) => {
    expect(await p.locator('#accessible-dialog-search').inputValue()).toBe('compose')
    await expect.poll(() => p.locator('.accessible-dialog-section h3').allTextContents()).toEqual(['Mailbox', 'Composer'])
  }
  const placeholder = (p: Page) => p.locator('.app-startup-placeholder').waitFor({ state: 'attached' })
  const signInView = (p: Page) => p.locator('#login-region').waitFor()
  const confirmShown = (p: Page) => p.getByRole('alertdialog', { name: 'Delete this message?' }).waitFor()
  const STATES: RootState[] = [
    // The start-up stops waiting for the held store file after two seconds.
    {
      state: 'start-up placeholder',
      options: { metadata: LINUX, holdStoreFile: true },
      prepare: null,
      reach: placeholder,
      shown: placeholder,
      reloadEachLook: true,
    },
    {
      state: 'loading dialog',
      options: { metadata: LINUX, accountFile: () => ({ session: session() }) },
      prepare: async () => void accounts.script('GET /app-auth/me', { headersDelayMs: 20_000 }),
      reach: (p) => p.getByRole('dialog', { name: 'Signing in to Ostrafen…' }).waitFor(),
      shown: (p) => p.getByRole('dialog', { name: 'Signing in to Ostrafen…' }).waitFor(),
    },
    { state: 'sign-in', options: null, prepare: null, reach: signInView, shown: signInView },
    {
      state: 'signed in with a confirm dialog',
      options: { metadata: LINUX, accountFile: () => ({ session: session() }) },
      prepare: null,
      reach: async (p) => {
        await signInAndSelect(p)
        await emitMenuAction(p, 'message.delete')
        await confirmShown(p)
      },
      shown: confirmShown,
      coversSolvistaSwitch: true,
    },
    {
      state: 'help filtered',
      options: null,
      prepare: savedMailbox,
      reach: async (p) => {
        await signedIn(p)
        await p.keyboard.press('F1')
        await p.locator('#accessible-dialog-search').waitFor()
        await p.keyboard.type('compose')
        await helpFiltered(p)
      },
      shown: helpFiltered,
      coversSolvistaSwitch: true,
    },
  ]

  it.each(STATES.map((state, index) => [state.state, state, index] as const))(
    '%s has no serious or critical axe finding',
    async (_, { state, options, prepare, reach, shown, reloadEachLook, coversSolvistaSwitch }, index) => {
      const opened = await open(options, prepare ? (p) => prepare(p) : undefined)
      const check = async (look: Look, fresh = true) => {
        await (fresh ? reach : shown)(opened.page)
        checked += 1
        serious += (await expectNoSeriousAxe(opened.page, `${state} in ${look.name}`)).length
        await shot(opened.page, state, look)
      }
      if (state !== 'loading dialog') {
        await forEachLook(opened.page, check, {
          firstState: index === 0,
          inPlace: (look) => !reloadEachLook && !(look.solvista && coversSolvistaSwitch),
        })
        return
      }
      // The loading dialog ends once the held reply comes: each look reloads
      // and meets it anew. The Solvista switch is inert while loading and the
      // mode never survives a reload, so no one meets it in the Solvista mode.
      for (const look of looksFor({ firstState: false }).filter((l) => !l.solvista)) {
        await applyLook(opened.page, look)
        await check(look)
      }
    },
    EVERY_LOOK_TIMEOUT_MS,
  )
})

describe('keyboard shortcut help', () => {
  it('F1 focuses "Filter shortcuts", typing filters, one Escape closes it and focus returns; "?" typed in the filter stays text', async () => {
    const { page: p } = await open(null, savedMailbox)
    await signedIn(p)
    // The main region hands focus to the message list inside it.
    expect(await p.evaluate(() => document.activeElement?.id)).toBe('message-list-region')
    await p.keyboard.press('F1')
    await p.waitForFunction(() => document.activeElement?.id === 'accessible-dialog-search')
    await expectAnnounced(p, 'Keyboard shortcuts opened.', 'assertive')
    expect(await p.locator('#accessible-dialog-search').getAttribute('placeholder')).toBe('Filter shortcuts')
    await p.keyboard.type('?')
    expect(await p.locator('#accessible-dialog-search').inputValue()).toBe('?')
    expect(await p.locator('.accessible-dialog-section li').allTextContents()).toEqual(['F1 or ?: Open keyboard shortcuts help'])
    await p.keyboard.press('Escape')
    await p.locator('.accessible-dialog').waitFor({ state: 'detached' })
    expect(await p.evaluate(() => document.activeElement?.id)).toBe('message-list-region')
    await expectNoSilencedAnnouncements(p)
  })

  it('"?" typed into a field of the page stays there; outside fields it opens the help', async () => {
    const { page: p } = await open(null, savedMailbox)
    await signedIn(p)
    await p.evaluate(() => {
      const field = Object.assign(document.createElement('input'), { type: 'search', id: 'page-search' })
      field.setAttribute('aria-label', 'Search mail')
      document.getElementById('main-content')!.append(field)
      field.focus()
    })
    await p.keyboard.type('is ? here')
    expect(await p.locator('#page-search').inputValue()).toBe('is ? here')
    expect(await p.locator('.accessible-dialog').count()).toBe(0)
    await p.locator('#main-content').focus()
    await p.keyboard.type('?')
    await p.locator('#accessible-dialog-search').waitFor()
  })
})

describe('desktop runtime with the Linux shell menu', () => {
  const menuStates = (calls: ShellCallRecord[]) =>
    calls.filter((c) => c.cmd === 'sync_desktop_app_menu').map((c) => c.args.state as Record<string, unknown>)

  it('pushes the 19 menu keys at start and after a menu toggle, shows the strip and drags the window by it', async () => {
    const { page: p, shellCalls } = await open({ metadata: LINUX })
    await p.locator('#login-region').waitFor()
    await expect.poll(() => menuStates(shellCalls).length).toBe(1)
    expect(Object.keys(menuStates(shellCalls)[0])).toEqual(MENU_STATE_KEYS)
    expect(menuStates(shellCalls)[0].highContrast).toBe(false)

    await emitMenuAction(p, 'accessibility.toggle-high-contrast')
    await expect.poll(() => menuStates(shellCalls).length).toBe(2)
    expect(Object.keys(menuStates(shellCalls)[1])).toEqual(MENU_STATE_KEYS)
    expect(menuStates(shellCalls)[1].highContrast).toBe(true)
    await expectAnnounced(p, 'High contrast mode enabled.')

    expect(await p.locator('.email-client-app').getAttribute('class')).toContain('has-native-titlebar')
    const region = p.locator('.hostkit-titlebar-shell .hostkit-titlebar-drag-region')
    const box = (await region.boundingBox())!
    expect(box.x).toBe(84)
    expect(1280 - (box.x + box.width)).toBe(116)
    await p.mouse.move(box.x + 20, box.y + box.height / 2)
    await p.mouse.down()
    await p.mouse.up()
    await expect.poll(() => shellCalls.filter((c) => c.cmd === 'plugin:window|start_dragging').length).toBe(1)
    await p.mouse.down({ button: 'right' })
    await p.mouse.up({ button: 'right' })
    expect(shellCalls.filter((c) => c.cmd === 'plugin:window|start_dragging')).toHaveLength(1)
  })

  it('holds the stop button while a support recording runs, focused when it starts, and the saved notice after', async () => {
    const { page: p, shellCalls } = await open({ metadata: LINUX })
    await p.locator('#login-region').waitFor()
    await emit(p, 'ostrafen:support-recording-status', { status: 'started', path: null, fileName: null, detail: null })
    const stop = p.getByRole('button', { name: 'Stop recording and save video to Downloads' })
    await stop.waitFor()
    await expect.poll(() => stop.evaluate((button) => button === document.activeElement)).toBe(true)
    expect(await stop.getAttribute('title')).toBe('Stop support recording')
    expect(await p.locator('#support-recording-button-help').textContent()).toBe(
      'Ostrafen is actively recording this app and will try to include system audio such as VoiceOver for support. Focus moves here automatically when recording starts so VoiceOver can stop the recording quickly. ',
    )
    await expectNoSeriousAxe(p, 'strip with the stop button')
    if (SHOTS) await p.screenshot({ path: resolve(SHOTS, 'root-linux-strip.png'), clip: { x: 0, y: 0, width: 1280, height: 120 } })
    await stop.click()
    await p.getByRole('button', { name: 'Stopping recording and saving video to Downloads' }).waitFor()
    expect(shellCalls.filter((c) => c.cmd === 'stop_support_screen_recording')).toHaveLength(1)
    await emit(p, 'ostrafen:support-recording-status', { status: 'finished', path: '/d/x.mp4', fileName: 'x.mp4', detail: null })
    await p.getByRole('status').filter({ hasText: 'video saved to downloads' }).waitFor()
    await expectAnnounced(p, 'video saved to downloads', 'assertive')
  })

  it.each([
    ['the macOS shell has the strip and the menu push', { platform: 'MacIntel' }, true],
    ['a shell without a native menu has neither', null, false],
  ])('%s', async (_name, metadata, withMenu) => {
    const { page: p, shellCalls } = await open({ metadata })
    await p.locator('#login-region').waitFor()
    expect(await p.locator('.hostkit-titlebar-shell').count()).toBe(withMenu ? 1 : 0)
    expect(shellCalls.some((c) => c.cmd === 'sync_desktop_app_menu')).toBe(withMenu)
  })

  it('asks before "message.delete" deletes, and announcements under the question are heard', async () => {
    const { page: p } = await open({ metadata: LINUX, accountFile: () => ({ session: session() }) })
    await signInAndSelect(p)
    const deletes = () => standIn.requests.filter((r) => r.method === 'DELETE' && r.path.includes('/messages/')).length

    await emitMenuAction(p, 'message.delete')
    const question = p.getByRole('alertdialog', { name: 'Delete this message?' })
    await question.waitFor()
    await expectAnnounced(p, 'Delete this message? opened.', 'assertive')
    expect(await question.locator('#accessible-dialog-description').textContent()).toMatch(/^The message from .+ will be moved to trash\.$/)
    // A menu toggle while the question is open speaks through a region the modal dialog does not hide.
    await emitMenuAction(p, 'accessibility.toggle-reduce-motion')
    await expectAnnounced(p, 'Reduce motion enabled.')
    await p.getByRole('button', { name: 'Keep message' }).click()
    await question.waitFor({ state: 'detached' })
    expect(deletes()).toBe(0)

    await emitMenuAction(p, 'message.delete')
    await p.getByRole('button', { name: 'Delete message' }).click()
    await expect.poll(deletes).toBe(1)
    await expectNoSilencedAnnouncements(p)
  })
})
