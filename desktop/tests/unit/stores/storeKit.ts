// Shared setup of the mail stores' unit files: fresh stores per test in a
// plain browser (or the desktop runtime) against the mail API stand-in,
// fake timers and clock, IndexedDB on real turns.
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, beforeEach, vi } from 'vitest'
import type { Component } from 'vue'
import { installFakeShell, uninstallFakeShell } from '../../support/shell'
import type { PageStores } from '../../../e2e/pageStores'
import { MailApiStandIn, makeMessage, type Session, type StandInOptions } from '../../support/mailApiStandIn'

export type Stores = PageStores
export let standIn: MailApiStandIn
export let api: typeof import('../../../src/api/mailApi')
export let cache: typeof import('../../../src/mail/mailboxCache')
export let log: { debug: ReturnType<typeof vi.spyOn>; info: ReturnType<typeof vi.spyOn>; warn: ReturnType<typeof vi.spyOn> }

export const START = Date.UTC(2026, 2, 1, 9, 0, 0)

export function installStoreHooks() {
  beforeEach(() => {
    vi.resetModules()
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
    vi.setSystemTime(START)
    localStorage.clear()
    log = {
      debug: vi.spyOn(console, 'debug').mockImplementation(() => undefined),
      info: vi.spyOn(console, 'info').mockImplementation(() => undefined),
      warn: vi.spyOn(console, 'warn').mockImplementation(() => undefined),
    }
  })

  afterEach(() => {
    uninstallFakeShell()
    vi.useRealTimers()
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })
}

/** Fresh stores over a fresh stand-in; `desktop` runs them in the desktop runtime. */
export async function startStores(options: StandInOptions & { desktop?: boolean } = {}): Promise<Stores> {
  standIn = new MailApiStandIn({ messagesPerFolder: 30, ...options })
  vi.stubGlobal('fetch', standIn.fetch)
  if (options.desktop) installFakeShell().reply('is_sidecar_running', true)
  const { createPinia, setActivePinia } = await import('pinia')
  setActivePinia(createPinia())
  api = await import('../../../src/api/mailApi')
  cache = await import('../../../src/mail/mailboxCache')
  const { pageStores } = await import('../../../e2e/pageStores')
  return pageStores()
}

export const realTurn = () => new Promise<void>((resolve) => setImmediate(resolve))

/** Lets fake time pass in steps, with real turns between them for IndexedDB. */
export async function runFor(ms: number, step = 10) {
  for (let passed = 0; passed < ms; passed += step) {
    await vi.advanceTimersByTimeAsync(step)
    for (let i = 0; i < 4; i++) await realTurn()
  }
}

/** Background work (preload, read-backs, cache writes) runs out. */
export const settle = () => runFor(3_000, 50)

interface LoginReply {
  token: string
  user_email: string
  provider: string
  session_id: string
  mailbox: Record<string, unknown> | null
}

/** A password sign-in at the stand-in, handed to the stores as the sign-in view does. */
export async function signIn(stores: Stores, email: string, provider = 'other') {
  const reply = await api.apiRequest<LoginReply>('/sidecar/auth/login', {
    method: 'POST',
    authToken: '',
    body: JSON.stringify({ email, password: 'app-password', provider }),
  })
  await stores.accounts.handleLoginSuccess(reply.token, reply.user_email, reply.provider, reply.session_id, reply.mailbox as never)
  return reply
}

/** A stored session with its own mailbox: `count` inbox messages with ids `<prefix>-<n>`, newest first. */
export function mailboxSession(email: string, prefix: string, count: number, provider = 'other', minutesApart = 1): Session {
  const inbox = Array.from({ length: count }, (_, i) => {
    const time = new Date(Date.UTC(2026, 0, 1) - i * minutesApart * 60_000)
    return { ...makeMessage('inbox', i), id: `${prefix}-${i + 1}`, subject: `${prefix} message ${i + 1}`, date: time.toUTCString(), timestamp: time.toISOString() }
  })
  return standIn.addSession(email, provider, { folders: { inbox } })
}

export const ids = (list: { id: string }[]) => list.map((m) => m.id)
export const requestsTo = (prefix: string) => standIn.requests.filter((r) => r.path.startsWith(prefix))
export const mailRequests = () => standIn.requests.filter((r) => r.path !== '/api/sidecar-id')

/**
 * Hooks of a view's unit file over the store: the view compiled once before
 * the first test's time limit starts, console errors kept (sign-ins look for
 * a product account these tests do not serve), the mounted view and the page
 * body removed after each test.
 */
export function installViewHooks(loadView: () => Promise<{ default: Component }>) {
  const view = {
    wrapper: null as VueWrapper | null,
    errors: null as unknown as ReturnType<typeof vi.spyOn>,
    /** Mounts the view with the test's store into the page body. */
    async mount(): Promise<VueWrapper> {
      const { getActivePinia } = await import('pinia')
      const { default: component } = await loadView()
      view.wrapper = mount(component, { global: { plugins: [getActivePinia()!] }, attachTo: document.body })
      return view.wrapper
    },
    /** Unmounts it within a test, to see what closing leaves behind. */
    unmount() {
      view.wrapper?.unmount()
      view.wrapper = null
    },
  }
  beforeAll(loadView, 60_000)
  beforeEach(() => {
    view.errors = vi.spyOn(console, 'error').mockImplementation(() => undefined)
  })
  afterEach(() => {
    view.unmount()
    document.body.innerHTML = ''
  })
  return view
}
