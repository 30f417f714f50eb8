// The root view mounted in the desktop runtime with the Linux shell's menu:
// what it forgets at start, the order of its mounting steps as the shell sees
// them, and what it releases when it goes.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell, LINUX_SHELL, uninstallFakeShell, type FakeShell } from '../../support/shell'
import { MailApiStandIn } from '../../support/mailApiStandIn'

let shell: FakeShell
let wrapper: VueWrapper | null = null

function desktopShell(): FakeShell {
  return installFakeShell({ metadata: LINUX_SHELL })
    .reply('is_sidecar_running', true)
    .reply('get_support_screen_recording_status', { active: false, path: null, fileName: null })
    .reply('plugin:store|load', 1)
    .reply('plugin:store|get', [null, false])
    .reply('plugin:store|set', null)
    .reply('plugin:store|delete', true)
    .reply('plugin:store|save', null)
    .reply('plugin:notification|is_permission_granted', true)
    .reply('plugin:path|resolve_directory', '/home/user/Downloads')
    .reply('sync_desktop_app_menu', null)
}

async function mountApp() {
  const { createPinia } = await import('pinia')
  const App = (await import('@/App.vue')).default
  wrapper = mount(App, { global: { plugins: [createPinia()] }, attachTo: document.body })
  // The mounting steps end with the notification question after the start-up,
  // at the sign-in view; the store file's plugin loads on real turns first.
  await vi.waitFor(
    () => {
      expect(shell.callsOf('plugin:notification|is_permission_granted')).toHaveLength(1)
      expect(document.querySelector('#login-region')).not.toBeNull()
    },
    { timeout: 50_000 },
  )
  await flushPromises()
  return wrapper
}

const commands = () => shell.calls.map((c) => (c.cmd === 'listen' ? `listen ${String(c.args.event)}` : c.cmd))

beforeEach(() => {
  vi.resetModules()
  localStorage.clear()
  vi.stubGlobal('fetch', new MailApiStandIn({ messagesPerFolder: 2 }).fetch)
  for (const method of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => undefined)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  uninstallFakeShell()
  document.body.replaceChildren()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

// The first mount loads the whole page's modules, which takes long on a busy
// machine: the project's time limit leaves room for it.
describe('root view in the desktop runtime', () => {
  it('forgets stored credentials, then listens to the menu, pushes its state, starts up and asks for notifications', async () => {
    const { DESKTOP_FORGOTTEN_KEYS: FORGOTTEN } = await import('@/views/root/startupSequence')
    expect(FORGOTTEN).toContain('ostrafen_token')
    for (const key of FORGOTTEN) localStorage.setItem(key, 'left over')
    shell = desktopShell()
    await mountApp()
    expect(FORGOTTEN.filter((key) => localStorage.getItem(key) !== null)).toEqual([])
    const order = commands()
    const at = (name: string) => order.indexOf(name)
    expect(at('plugin:store|load')).toBeGreaterThanOrEqual(0)
    expect(at('listen ostrafen:menu-action')).toBeGreaterThan(at('plugin:store|load'))
    expect(at('sync_desktop_app_menu')).toBeGreaterThan(at('listen ostrafen:menu-action'))
    expect(at('plugin:notification|is_permission_granted')).toBeGreaterThan(at('sync_desktop_app_menu'))
    expect(document.querySelector('.email-client-app')!.classList).toContain('has-native-titlebar')
  })

  it('carries out menu actions and, when it goes, stops listening, pushing and taking keys', async () => {
    shell = desktopShell()
    const { settings } = await import('@/a11y/accessibilitySettings')
    await mountApp()
    expect(shell.emit('ostrafen:menu-action', { action: 'accessibility.toggle-high-contrast' })).toBe(1)
    await flushPromises()
    expect(settings.value.highContrast).toBe(true)
    expect(shell.callsOf('sync_desktop_app_menu').map((c) => (c.args.state as { highContrast: boolean }).highContrast)).toEqual([
      false,
      true,
    ])

    wrapper!.unmount()
    wrapper = null
    expect(shell.listenerCount('ostrafen:menu-action')).toBe(0)
    settings.value.readableFont = true
    await flushPromises()
    expect(shell.callsOf('sync_desktop_app_menu')).toHaveLength(2)
    const alt = new KeyboardEvent('keydown', { key: 'V', altKey: true, shiftKey: true, bubbles: true, cancelable: true })
    document.body.dispatchEvent(alt)
    expect(alt.defaultPrevented).toBe(false)
  })

  it('without a menu listener it warns once and goes on, menu state and start-up included', async () => {
    shell = desktopShell()
    const { desktopBridge } = await import('@/platform/bridge')
    const bridge = desktopBridge()
    const listen = bridge.addEventListener.bind(bridge)
    vi.spyOn(bridge, 'addEventListener').mockImplementation((name, handler) =>
      name === 'ostrafen:menu-action' ? Promise.reject(new Error('Hostkit listen not available')) : listen(name, handler),
    )
    await mountApp()
    expect(vi.mocked(console.warn).mock.calls.filter((c) => String(c[0]).includes('desktop menu listener'))).toEqual([
      ['[Ostrafen] Failed to attach the desktop menu listener:', new Error('Hostkit listen not available')],
    ])
    expect(shell.callsOf('sync_desktop_app_menu')).toHaveLength(1)
  })
})

// A restart of the desktop program: the page forgot its copy of the mail
// session, the service kept it. With mail allowed (here: no account service
// is set up) the start-up restores it and opens the inbox from the page's
// cache; after a logout the service restores nothing and the sign-in shows.
describe('a restart in the desktop runtime without an account service', () => {
  const ROWS = '#message-list-region [role="row"]'
  let observer: MutationObserver | null = null
  // Any request that answers with messages of the inbox (the first page's
  // preload of the other folders may still run when the next one starts).
  const mailboxRequest = (r: { path: string; query: Record<string, string> }) =>
    (/\/sidecar\/(auth\/accounts\/[^/]+\/(mailbox|messages)|mailbox\/)/.test(r.path) || r.query.include_mailbox === 'true') &&
    (r.query.folder ?? 'inbox') === 'inbox'
  let heard: string[] = []
  let mailboxRequestsBeforeRows: number | null = null

  async function startPage(service: MailApiStandIn) {
    vi.resetModules()
    vi.stubEnv('DEV', false)
    vi.stubEnv('PROD', true)
    vi.stubEnv('KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL', 'https://account.ostrafen.invalid')
    vi.stubGlobal('fetch', service.fetch)
    heard = []
    mailboxRequestsBeforeRows = null
    const since = service.requests.length
    observer = new MutationObserver((records) => {
      for (const record of records) {
        if (record.target instanceof Element && record.target.id.startsWith('sr-announcements'))
          for (const node of record.addedNodes) heard.push((node.textContent ?? '').trim())
      }
      if (mailboxRequestsBeforeRows === null && document.querySelector(ROWS))
        mailboxRequestsBeforeRows = service.requests.slice(since).filter(mailboxRequest).length
    })
    observer.observe(document.body, { childList: true, subtree: true })
    shell = desktopShell()
    const { createPinia } = await import('pinia')
    const App = (await import('@/App.vue')).default
    wrapper = mount(App, { global: { plugins: [createPinia()] }, attachTo: document.body })
    await vi.waitFor(() => expect(shell.callsOf('plugin:notification|is_permission_granted')).toHaveLength(1), {
      timeout: 50_000,
    })
    await flushPromises()
  }

  /** The inbox pages the page's cache holds. */
  function cachedInboxPages(): Promise<number> {
    return new Promise((resolve, reject) => {
      const opened = indexedDB.open('ostrafen-email-cache')
      opened.onerror = () => reject(opened.error)
      opened.onsuccess = () => {
        const db = opened.result
        if (!db.objectStoreNames.contains('mailbox_contexts')) return resolve(0)
        const keys = db.transaction('mailbox_contexts').objectStore('mailbox_contexts').getAllKeys()
        keys.onsuccess = () => {
          db.close()
          resolve(keys.result.filter((key) => String(key).includes('inbox')).length)
        }
        keys.onerror = () => reject(keys.error)
      }
    })
  }

  function quit() {
    observer?.disconnect()
    wrapper?.unmount()
    wrapper = null
    uninstallFakeShell()
    document.body.replaceChildren()
  }

  afterEach(() => {
    observer?.disconnect()
    vi.unstubAllEnvs()
  })

  it('opens the kept mailbox at every start, the second time from the cache before any mailbox request', async () => {
    const service = new MailApiStandIn({ messagesPerFolder: 30 })
    service.addSession('kept@example.test', 'other')
    for (const start of ['first', 'second']) {
      await startPage(service)
      expect(document.querySelectorAll(ROWS).length, start).toBe(25)
      expect(document.querySelector('#login-region'), start).toBeNull()
      // The live regions take their texts one after another.
      await vi.waitFor(() => expect(heard, start).toContain('Email data loaded successfully'), { timeout: 10_000 })
      expect(service.requestsTo('/api/sidecar/auth/bootstrap').length, start).toBeGreaterThan(0)
      if (start === 'first') {
        // Nothing was cached: the rows came from a mailbox request, and the
        // page keeps them before it is closed.
        expect(mailboxRequestsBeforeRows).toBeGreaterThan(0)
        await vi.waitFor(async () => expect(await cachedInboxPages()).toBeGreaterThan(0), { timeout: 10_000 })
      } else expect(mailboxRequestsBeforeRows).toBe(0)
      quit()
    }
    expect(service.requests.filter((r) => r.path.includes('account.ostrafen.invalid'))).toEqual([])
  })

  it.each([
    ['after a logout', (service: MailApiStandIn) => (service.restoreBlocked = true)],
    ['with nothing kept', (service: MailApiStandIn) => service.sessions.clear()],
  ])('%s the start shows the sign-in without a word', async (_case, before) => {
    const service = new MailApiStandIn({ messagesPerFolder: 30 })
    service.addSession('kept@example.test', 'other')
    before(service)
    await startPage(service)
    expect(document.querySelector('#login-region')).not.toBeNull()
    expect(document.querySelectorAll(ROWS).length).toBe(0)
    expect(heard).not.toContain('Email data loaded successfully')
    expect(heard.filter((text) => /fail|error/i.test(text))).toEqual([])
  })
})
