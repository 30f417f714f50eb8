import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell, uninstallFakeShell, type FakeShell } from '../../support/shell'

type Module = typeof import('../../../src/services/desktopNotifications')
let notifications: ReturnType<Module['useDesktopNotifications']>
let module: Module
let shell: FakeShell
let permission: { granted: boolean | (() => never); answer: string }

const mail = (id: string, from: string, extra: Record<string, unknown> = {}) => ({
  id,
  from,
  subject: `Subject ${id}`,
  snippet: `  line one\n  line two `,
  is_unread: true,
  ...extra,
})
const ADA = 'Ada Lovelace <ada@example.test>'
const seen = [mail('1', ADA, { is_unread: false }), mail('2', ADA, { is_unread: false })]

function background(hidden: boolean) {
  vi.spyOn(document, 'hasFocus').mockReturnValue(!hidden)
}

async function freshPage(options: { pluginFails?: boolean; desktop?: boolean } = {}) {
  vi.resetModules()
  if (options.pluginFails) {
    vi.doMock('../../../src/platform/hostPlugins', () => ({
      loadHostPlugin: () => Promise.reject(new Error('Failed to fetch dynamically imported module')),
    }))
  }
  permission = { granted: true, answer: 'granted' }
  if (options.desktop !== false) {
    shell = installFakeShell({
      replies: {
        'plugin:notification|is_permission_granted': () => (typeof permission.granted === 'function' ? permission.granted() : permission.granted),
        'plugin:notification|request_permission': () => permission.answer,
        'plugin:notification|notify': null,
      },
    })
  }
  module = await import('../../../src/services/desktopNotifications')
  notifications = module.useDesktopNotifications()
}

const shown = () => shell.callsOf('plugin:notification|notify').map((c) => (c.args as { options: unknown }).options)
const sync = (messages: unknown[], accountId = 'gmail:ada@example.test', folder = 'inbox') =>
  notifications.syncInboxNotificationSnapshot({ accountId, accountLabel: 'ada@example.test', folder, messages: messages as never })

beforeEach(() => {
  localStorage.clear()
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
  background(true)
})

afterEach(() => {
  vi.doUnmock('../../../src/platform/hostPlugins')
  uninstallFakeShell()
  vi.restoreAllMocks()
})

describe('inbox snapshots', () => {
  it('never notifies for the first inbox page, unread or not', async () => {
    await freshPage()
    await sync([mail('a', ADA), mail('b', ADA)])
    expect(shown()).toEqual([])
  })

  it('gives one notification for two new unread messages from one sender while hidden', async () => {
    await freshPage()
    await sync(seen)
    await sync([mail('3', ADA), mail('4', '"Ada Lovelace" <ada@example.test>'), ...seen])
    expect(shown()).toEqual([{ title: '2 new messages in ada@example.test', body: 'Ada Lovelace' }])
  })

  it('names the sender and sums up a single new message', async () => {
    await freshPage()
    await sync(seen)
    await sync([mail('3', 'bo@example.test', { subject: '  Lunch? ' }), mail('9', ADA, { is_unread: false }), ...seen])
    expect(shown()).toEqual([{ title: 'New message from bo', body: 'Lunch? - line one line two' }])
  })

  it('tracks without notifying while the window has the focus, so the message never notifies later', async () => {
    await freshPage()
    await sync(seen)
    background(false)
    await sync([mail('3', ADA), ...seen])
    background(true)
    await sync([mail('3', ADA), ...seen])
    expect(shown()).toEqual([])
  })

  it.each<[string, () => unknown, unknown[]]>([
    ['read messages', () => undefined, [mail('3', ADA, { is_unread: false })]],
    ['messages without an id', () => undefined, [mail('  ', ADA)]],
    ['the preference off', async () => (await import('../../../src/services/mailPreferences')).useMailPreferences().setDesktopNotifications(false), [mail('3', ADA)]],
    ['permission not granted, and no prompt', () => (permission.granted = false), [mail('3', ADA)]],
  ])('stays quiet for %s', async (_name, arrange, fresh) => {
    await freshPage()
    await arrange()
    await sync(seen)
    await sync([...fresh, ...seen])
    expect(shown()).toEqual([])
    expect(shell.callsOf('plugin:notification|request_permission')).toEqual([])
  })

  it('ignores other folders and keeps inboxes apart', async () => {
    await freshPage()
    await sync(seen)
    await sync([mail('3', ADA), ...seen], 'gmail:ada@example.test', 'sent')
    await sync([mail('3', ADA), ...seen], 'imap:bo@example.test')
    expect(shown()).toEqual([])
    notifications.clearTrackedInboxMessages('gmail:ada@example.test')
    await sync([mail('5', ADA), ...seen])
    expect(shown()).toEqual([])
  })

  it('remembers the first 250 ids of a page only', async () => {
    await freshPage()
    const page = Array.from({ length: 300 }, (_, i) => mail(`m${i}`, ADA, { is_unread: false }))
    await sync(page)
    await sync([...page.slice(0, 250), { ...page[260], is_unread: true }])
    expect(shown()).toEqual([{ title: 'New message from Ada Lovelace', body: 'Subject m260 - line one line two' }])
  })

  it.each<[string, () => void]>([
    ['a failing permission check', () => (permission.granted = () => { throw 'permission check failed' })],
    ['a failing display', () => shell.reply('plugin:notification|notify', () => { throw 'notification centre unavailable' })],
  ])('survives %s, so inbox loading goes on', async (_name, arrange) => {
    await freshPage()
    arrange()
    await sync(seen)
    await expect(sync([mail('3', ADA), ...seen])).resolves.toBeUndefined()
    expect(console.warn).toHaveBeenCalledWith('[Ostrafen] Desktop notification failed:', expect.any(String))
  })

  it('turns notifications off for the page when the plugin cannot load', async () => {
    await freshPage({ pluginFails: true })
    await sync(seen)
    await sync([mail('3', ADA), ...seen])
    expect(await notifications.requestDesktopNotificationPermission({ interactive: false })).toBe(false)
    expect(console.warn).toHaveBeenCalledTimes(1)
    expect(console.warn).toHaveBeenCalledWith('[Ostrafen] Desktop notification plugin unavailable:', expect.any(Error))
    expect(shown()).toEqual([])
  })

  it('has no notifications in a plain browser', async () => {
    await freshPage({ desktop: false })
    await sync(seen)
    await expect(sync([mail('3', ADA), ...seen])).resolves.toBeUndefined()
    expect(await notifications.primeDesktopNotificationPermission()).toBe(false)
  })
})

describe('permission', () => {
  it('turns the preference off when the user refuses the prompt', async () => {
    await freshPage()
    permission.granted = false
    permission.answer = 'denied'
    expect(await notifications.requestDesktopNotificationPermission()).toBe(false)
    const { useMailPreferences } = await import('../../../src/services/mailPreferences')
    expect(useMailPreferences().desktopNotifications.value).toBe(false)
    expect(JSON.parse(localStorage.getItem('ostrafen-desktop-mail-preferences')!).desktopNotifications).toBe(false)
  })

  it('leaves the preference alone when it only checks', async () => {
    await freshPage()
    permission.granted = false
    expect(await notifications.requestDesktopNotificationPermission({ interactive: false })).toBe(false)
    expect(localStorage.getItem('ostrafen-desktop-mail-preferences')).toBeNull()
    expect(shell.callsOf('plugin:notification|request_permission')).toEqual([])
  })

  it('shares one prompt between callers at start, and prompts none when notifications are off', async () => {
    await freshPage()
    permission.granted = false
    const prompts = [notifications.primeDesktopNotificationPermission(), module.useDesktopNotifications().primeDesktopNotificationPermission()]
    expect(prompts[0]).toBe(prompts[1])
    expect(await Promise.all(prompts)).toEqual([true, true])
    expect(shell.callsOf('plugin:notification|request_permission')).toHaveLength(1)

    const { useMailPreferences } = await import('../../../src/services/mailPreferences')
    useMailPreferences().setDesktopNotifications(false)
    expect(await notifications.primeDesktopNotificationPermission()).toBe(false)
    expect(shell.callsOf('plugin:notification|request_permission')).toHaveLength(1)
  })
})

describe('texts', () => {
  it.each<[string, string]>([
    ['Ada Lovelace <ada@example.test>', 'Ada Lovelace'],
    ['"Lovelace, Ada" <ada@example.test>', 'Lovelace, Ada'],
    ['<bo@example.test>', 'bo'],
    ['  cy@example.test ', 'cy'],
    ['"" <@example.test>', '@example.test'],
    ['   ', 'someone'],
  ])('the sender of %j is %j', async (from, name) => {
    await freshPage()
    expect(module.notificationSenderName(from)).toBe(name)
  })

  it.each<[Record<string, unknown>, string]>([
    [{ subject: ' Hi ', snippet: '' , body_text: ' from\nthe body ' }, 'Hi - from the body'],
    [{ subject: '', snippet: 'only this' }, 'only this'],
    [{ subject: 'Only subject' }, 'Only subject'],
    [{}, 'Open Ostrafen to read it.'],
  ])('sums up %j as %j', async (message, summary) => {
    await freshPage()
    expect(module.notificationMessageSummary(message)).toBe(summary)
  })

  it('names at most three senders', async () => {
    await freshPage()
    const four = [mail('1', 'a@x.test'), mail('2', 'b@x.test'), mail('3', 'a@x.test'), mail('4', 'd@x.test')]
    expect(module.notificationSenderSummary(four)).toBe('a, b, and more')
    expect(module.notificationSenderSummary(four.slice(0, 2))).toBe('a, b')
    expect(module.notificationSenderSummary([])).toBe('Open Ostrafen to read the latest messages.')
  })
})
