// Modal views as a stack, over every pair of the real views: with one open,
// the menu's and the shortcuts' requests for another either are refused
// with a spoken reason (nothing opens, the open one keeps focus), or open on
// top: the new one is in reach and the one below is inert and hidden until
// the new one closes, when focus goes back into it. A dialog asked while a
// dialog is open replaces it.
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, describe, expect, it, vi } from 'vitest'
import type { Component } from 'vue'
import { installStoreHooks, runFor, settle, signIn, startStores, type Stores } from '../stores/storeKit'

installStoreHooks()

type Kind = 'onboarding' | 'settings' | 'composer' | 'add-inbox' | 'dialog' | 'shortcut-help'
type Outcome = 'refused' | 'stacked' | 'replaces' | 'same'

const VIEWS = {
  onboarding: () => import('../../../src/views/account/OstrafenAccountOnboardingModal.vue'),
  settings: () => import('../../../src/views/settings/GeneralSettings.vue'),
  composer: () => import('../../../src/views/composer/EmailComposer.vue'),
  'add-inbox': () => import('../../../src/views/signin/EmailLogin.vue'),
  host: () => import('../../../src/views/dialogs/AccessibleDialogHost.vue'),
}

/** Where each view's focus lives. */
const CONTAINERS: Record<Kind, string> = {
  onboarding: '.onboarding-dialog',
  settings: '.settings-dialog',
  composer: '.email-composer',
  'add-inbox': '#login-region',
  dialog: '.accessible-dialog',
  'shortcut-help': '.accessible-dialog',
}

const REFUSALS: Record<Kind, string> = {
  onboarding: 'Finish the Ostrafen account setup first.',
  settings: 'Close Settings first.',
  composer: 'Close the message you are writing first.',
  'add-inbox': 'Close Add Inbox first.',
  dialog: 'Close the open dialog first.',
  'shortcut-help': 'Close the open dialog first.',
}

// Rows: the open view; columns: what is asked for next.
const KINDS: Kind[] = ['onboarding', 'settings', 'composer', 'add-inbox', 'dialog', 'shortcut-help']
const TABLE: Record<Kind, Outcome[]> = {
  //               onboarding  settings   composer   add-inbox  dialog      shortcut-help
  onboarding: ['same', 'refused', 'refused', 'refused', 'stacked', 'stacked'],
  settings: ['stacked', 'same', 'refused', 'refused', 'stacked', 'stacked'],
  composer: ['stacked', 'refused', 'refused', 'refused', 'stacked', 'stacked'],
  'add-inbox': ['stacked', 'refused', 'refused', 'same', 'stacked', 'stacked'],
  dialog: ['stacked', 'refused', 'refused', 'refused', 'replaces', 'refused'],
  'shortcut-help': ['stacked', 'refused', 'refused', 'refused', 'replaces', 'refused'],
}
const PAIRS = KINDS.flatMap((open) => KINDS.map((asked, i) => [open, asked, TABLE[open][i]] as [Kind, Kind, Outcome]))

let stores: Stores
let views: Record<keyof typeof VIEWS, Component>
let mounted: VueWrapper[] = []
let dialogs: typeof import('../../../src/services/dialog')
let menu: typeof import('../../../src/services/menuActions')
let rootStores: typeof import('../../../src/views/root/rootStores')

beforeAll(async () => {
  await Promise.all(Object.values(VIEWS).map((load) => load()))
}, 60_000)

afterEach(() => {
  for (const wrapper of mounted.reverse()) wrapper.unmount()
  mounted = []
  document.body.innerHTML = ''
  vi.unstubAllEnvs()
})

async function show(view: Component, props: Record<string, unknown> = {}) {
  const { getActivePinia } = await import('pinia')
  const wrapper = mount(view, { props, global: { plugins: [getActivePinia()!] }, attachTo: document.body })
  mounted.push(wrapper)
  await runFor(50)
  return wrapper
}

async function start() {
  // No account service: the settings window asks none when it opens.
  vi.stubEnv('DEV', false)
  vi.stubEnv('PROD', true)
  vi.stubEnv('KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL', 'https://account.ostrafen.invalid')
  stores = await startStores()
  await signIn(stores, 'ada@example.test')
  await settle()
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
  views = Object.fromEntries(
    await Promise.all(Object.entries(VIEWS).map(async ([key, load]) => [key, (await load()).default])),
  ) as typeof views
  dialogs = await import('../../../src/services/dialog')
  menu = await import('../../../src/services/menuActions')
  rootStores = await import('../../../src/views/root/rootStores')
  await show(views.host)
  stores.status.clearStatus()
}

/** Opens a view as the store or the page would, with no refusal in the way. */
async function open(kind: Kind) {
  switch (kind) {
    case 'onboarding':
      return show(views.onboarding, { allowSkip: true, defaultEmail: 'ada@example.test' })
    case 'settings':
      return show(views.settings)
    case 'composer':
      stores.compose.startComposing()
      return show(views.composer)
    case 'add-inbox':
      return show(views['add-inbox'], { mode: 'add-inbox' })
    case 'dialog':
      void dialogs.openDialog({ title: 'Keep this draft?' })
      return runFor(50)
    case 'shortcut-help': {
      const { showShortcutHelp } = await import('../../../src/services/shortcutHelp')
      void showShortcutHelp()
      return runFor(50)
    }
  }
}

/** Asks for a view through the menu (the overlay and dialogs: as the store and views open them); true when it opened. */
async function ask(kind: Kind): Promise<boolean> {
  const ctx = { store: rootStores.menuStore(), focusMainRegion: () => undefined }
  const run = (action: string) => menu.runMenuAction({ action }, ctx)
  switch (kind) {
    case 'onboarding':
      // The store holds one overlay: asked again, it stays the one on screen.
      if (!document.querySelector(CONTAINERS.onboarding)) await open(kind)
      return true
    case 'dialog':
      await open(kind)
      return true
    case 'settings': {
      let asked = false
      const listener = () => (asked = true)
      window.addEventListener('ostrafen:open-settings', listener)
      await run('app.open-settings')
      window.removeEventListener('ostrafen:open-settings', listener)
      if (asked && !document.querySelector(CONTAINERS.settings)) await open('settings')
      return asked
    }
    case 'composer': {
      const composing = vi.spyOn(stores.compose, 'startComposing')
      await run('file.new-message')
      const asked = composing.mock.calls.length > 0
      composing.mockRestore()
      if (asked) await show(views.composer)
      return asked
    }
    case 'add-inbox': {
      const adding = vi.spyOn(stores.accounts, 'startAddInboxFlow')
      await run('file.add-inbox')
      const asked = adding.mock.calls.length > 0
      adding.mockRestore()
      if (asked && !document.querySelector(CONTAINERS['add-inbox'])) await open('add-inbox')
      return asked
    }
    case 'shortcut-help': {
      const before = dialogs.dialogState.options
      // Settles only when the help closes.
      void run('help.show-keyboard-shortcuts')
      await runFor(50)
      return dialogs.dialogState.options !== before && dialogs.dialogState.options?.title === 'Keyboard shortcuts'
    }
  }
}

const container = (kind: Kind) => document.querySelector<HTMLElement>(CONTAINERS[kind])!
const inert = (element: Element) => element.closest('[inert]') !== null
const live = (kind: Kind) => {
  const element = container(kind)
  return !!element && !inert(element) && element.contains(document.activeElement)
}
const focusedIn = (element: Element) => element.contains(document.activeElement)

describe('modal views as a stack', () => {
  it.each(PAIRS)('with %s open, asking for %s: %s', async (openKind, askedKind, outcome) => {
    await start()
    await open(openKind)
    expect(live(openKind)).toBe(true)
    const below = container(openKind)

    const opened = await ask(askedKind)
    expect(opened).toBe(outcome !== 'refused')

    if (outcome === 'refused') {
      expect(stores.status.statusMessage).toBe(REFUSALS[openKind])
      expect(live(openKind)).toBe(true)
      return
    }
    if (outcome === 'same') {
      expect(document.querySelectorAll(CONTAINERS[openKind])).toHaveLength(1)
      expect(inert(below)).toBe(false)
      return
    }
    if (outcome === 'replaces') {
      expect(document.querySelectorAll('.accessible-dialog')).toHaveLength(1)
      expect(live(askedKind)).toBe(true)
      return
    }

    // Stacked: the new view is the one in reach, the one below waits.
    expect(live(askedKind)).toBe(true)
    expect(inert(below)).toBe(true)
    expect(below.closest('[aria-hidden="true"]')).not.toBeNull()
    // Tab stays in the new view.
    const tab = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true })
    document.activeElement!.dispatchEvent(tab)
    expect(focusedIn(container(askedKind))).toBe(true)

    // Closing it gives the one below back, with focus.
    if (askedKind === 'dialog' || askedKind === 'shortcut-help') dialogs.closeDialog({ confirmed: false, value: '' })
    else mounted.pop()!.unmount()
    await runFor(50)
    expect(inert(below)).toBe(false)
    expect(below.closest('[aria-hidden="true"]')).toBeNull()
    expect(focusedIn(below)).toBe(true)
  })
})

describe('closing each layer', () => {
  // The layer stack alone gives focus back: every view, and the sign-in view
  // as the first screen, returns it to the control that had it.
  it.each([...KINDS, 'sign-in'] as const)('%s gives focus back to where it was', async (kind) => {
    await start()
    const trigger = document.body.appendChild(Object.assign(document.createElement('button'), { textContent: 'Opens it' }))
    trigger.focus()
    if (kind === 'sign-in') await show(views['add-inbox'])
    else await open(kind)
    const view = document.querySelector<HTMLElement>(kind === 'sign-in' ? '#login-region' : CONTAINERS[kind])!
    expect(focusedIn(view)).toBe(true)

    if (kind === 'dialog' || kind === 'shortcut-help') dialogs.closeDialog({ confirmed: false, value: '' })
    else mounted.pop()!.unmount()
    await runFor(50)
    expect(document.activeElement).toBe(trigger)
  })
})
