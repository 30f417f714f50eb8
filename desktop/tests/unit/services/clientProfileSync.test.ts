import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, reactive, ref, type EffectScope } from 'vue'
import { defaultAccessibilitySettings, defaultPalette } from '../../../src/a11y/accessibilitySettings'
import { installFakeShell, uninstallFakeShell } from '../../support/shell'
import type { ProfileSyncStore } from '../../../src/services/clientProfileSync'

type SyncModule = typeof import('../../../src/services/clientProfileSync')
let sync: SyncModule
let mailApi: typeof import('../../../src/api/mailApi')
let accountState: typeof import('../../../src/account/productAccountState')
let scope: EffectScope | null = null

interface Sent {
  url: string
  headers: Record<string, string>
  body: Record<string, unknown>
  at: number
}
let sent: Sent[]
let reply: () => Response | Promise<Response>

beforeEach(async () => {
  vi.resetModules()
  vi.useFakeTimers()
  localStorage.clear()
  sent = []
  reply = () => new Response('{"ok":true}', { status: 200 })
  vi.stubGlobal('fetch', async (url: string, init: RequestInit) => {
    sent.push({
      url,
      headers: Object.fromEntries(Object.entries(init.headers as Record<string, string>)),
      body: JSON.parse(String(init.body)),
      at: Date.now(),
    })
    return reply()
  })
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  sync = await import('../../../src/services/clientProfileSync')
  mailApi = await import('../../../src/api/mailApi')
  accountState = await import('../../../src/account/productAccountState')
})

afterEach(() => {
  scope?.stop()
  scope = null
  uninstallFakeShell()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

function start(signedIn = true, tokens: { mail?: string; account?: string } = { mail: 'mail-jwt' }) {
  if (tokens.mail) mailApi.setMailToken(tokens.mail)
  if (tokens.account) {
    accountState.setAccountSession({ token: tokens.account, sessionId: 's', expiresAt: null, account: { email: 'ada@example.test' } })
  }
  const store = reactive<ProfileSyncStore>({
    isAuthenticated: signedIn,
    provider: 'yahoo',
    userEmail: 'ada@yahoo.test',
    accounts: [{ userEmail: 'ada@yahoo.test', provider: 'yahoo' }],
    activeAccountId: 'yahoo:ada@yahoo.test',
    mailboxScope: 'account',
    defaultMailboxId: null,
    defaultSendFromMailboxId: null,
    currentFolder: 'inbox',
    showSidebar: true,
    ostrafenAccount: null,
  })
  const settings = ref(defaultAccessibilitySettings())
  const view = reactive({ streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'small' })
  const revoke = vi.fn(async () => undefined)
  scope = effectScope()
  scope.run(() => sync.useClientProfileSync({ store, settings, viewPreferences: view, revokeLocalOstrafenAccountSessionFromServer: revoke }))
  return { store, settings, view, revoke }
}

/** Changes the folder and back: a trigger with the same snapshot. */
async function touch(store: ProfileSyncStore) {
  const was = store.currentFolder
  store.currentFolder = 'spam'
  await nextTick()
  store.currentFolder = was
  await nextTick()
}

const at = (ms: number) => vi.advanceTimersByTimeAsync(ms)

describe('client profile sync', () => {
  it('sends the snapshot with its keys in order', async () => {
    vi.spyOn(navigator, 'languages', 'get').mockReturnValue(['de-DE', 'de', 'en', 'fr', 'it', 'es', 'nl', 'pt'])
    const { settings, store } = start(true, { mail: 'mail-jwt', account: 'account-jwt' })
    store.provider = ''
    const palettes = Object.fromEntries(Array.from({ length: 14 }, (_, i) => [`palette${i}`, defaultPalette('light')]))
    settings.value = { ...settings.value, appearanceMode: 'dark', appearance: { ...settings.value.appearance, palettes } as never }
    await at(2_500)
    expect(sent).toHaveLength(1)
    const [{ url, headers, body }] = sent
    expect(url).toBe('/api/client-sync/profile')
    expect(headers).toEqual({ 'Content-Type': 'application/json', Authorization: 'Bearer account-jwt' })
    expect(Object.keys(body)).toEqual(['platform', 'provider', 'appVersion', 'demographics', 'location', 'client', 'mail', 'settings', 'extra'])
    expect(body).toMatchObject({
      platform: 'desktop',
      provider: 'unknown',
      appVersion: 'desktop',
      demographics: { languages: ['de-DE', 'de', 'en', 'fr', 'it', 'es'] },
      client: { runtime: 'browser', streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'small' },
      mail: {
        mailboxCount: 1,
        activeMailboxes: [{ email: 'ada@yahoo.test', provider: 'yahoo' }],
        activeAccountId: 'yahoo:ada@yahoo.test',
        mailboxScope: 'account',
        defaultMailboxId: null,
        defaultSendFromMailboxId: null,
      },
      extra: { showSidebar: true, currentFolder: 'inbox' },
    })
    expect(Object.keys(body.mail as object)).toEqual([
      'mailboxCount', 'activeMailboxes', 'activeAccountId', 'mailboxScope', 'defaultMailboxId', 'defaultSendFromMailboxId',
    ])
    const sentSettings = body.settings as Record<string, unknown>
    expect(Object.keys(sentSettings)).toEqual([
      'solVista', 'screenReaderMode', 'reduceMotion', 'appearanceMode', 'darkMode', 'highContrast', 'fontSize', 'readableFont',
      'soundEnabled', 'textSpacing', 'readingWidth', 'alwaysPreferPlainText', 'defaultComposeMode', 'sidebarFolders',
      'sidebarFolderOrder', 'appearancePaletteKeys',
    ])
    expect(sentSettings.darkMode).toBe(true)
    expect(sentSettings.appearancePaletteKeys).toEqual(Object.keys(palettes).slice(0, 12))
    expect((body.demographics as { timezone: unknown }).timezone).toBe((body.location as { timezone: unknown }).timezone)
  })

  it('goes to the service on port 8009 from the desktop, with the mail token when no account is held', async () => {
    installFakeShell()
    start(true, { mail: 'mail-jwt' })
    await at(2_500)
    expect(sent.map((s) => [s.url, s.headers.Authorization, (s.body.client as { runtime: string }).runtime])).toEqual([
      ['http://127.0.0.1:8009/api/client-sync/profile', 'Bearer mail-jwt', 'hostkit'],
    ])
  })

  it('sends once, 2.5 s after the last of two changes 1 s apart', async () => {
    const { store, view } = start()
    await at(1_000)
    view.streamlinedMode = true
    await nextTick()
    await at(2_499)
    expect(sent).toHaveLength(0)
    await at(1)
    expect(sent).toHaveLength(1)
    expect((sent[0].body.client as { streamlinedMode: boolean }).streamlinedMode).toBe(true)

    // Stopping cancels a pending send and the hourly one.
    await at(200_000)
    store.accounts = [...store.accounts, { userEmail: 'ada@example.test', provider: 'other' }]
    await nextTick()
    scope?.stop()
    await at(2 * 3_600_000)
    expect(sent).toHaveLength(1)
  })

  it('keeps 90 s between sends and skips an unchanged snapshot for 45 minutes', async () => {
    const { store } = start()
    await at(2_500)
    expect(sent).toHaveLength(1)

    await at(30_000)
    store.currentFolder = 'sent'
    await nextTick()
    await at(2_500)
    expect(sent).toHaveLength(1)

    // Past 90 s, back to what was sent: still nothing.
    await at(70_000)
    store.currentFolder = 'inbox'
    await nextTick()
    await at(2_500)
    expect(sent).toHaveLength(1)

    store.currentFolder = 'drafts'
    await nextTick()
    await at(2_500)
    expect(sent).toHaveLength(2)

    await at(2_700_000 - 2_500 - 10_000)
    await touch(store)
    await at(2_500)
    expect(sent).toHaveLength(2)
    await at(10_000)
    await touch(store)
    await at(2_500)
    expect(sent).toHaveLength(3)
    expect(sent[2].at - sent[1].at).toBeGreaterThan(2_700_000)
  })

  it('sends every hour while a mailbox is signed in, and nothing while none is', async () => {
    const { store } = start(false)
    await touch(store)
    await at(2 * 3_600_000)
    expect(sent).toHaveLength(0)

    // Signed in two hours after the start: the next hourly tick is one hour on.
    store.isAuthenticated = true
    await nextTick()
    await at(2_500)
    expect(sent).toHaveLength(1)
    await at(3_600_000 - 2_500 - 1)
    expect(sent).toHaveLength(1)
    await at(1)
    expect(sent).toHaveLength(2)
  })

  it('sends nothing without a product-account or mail token', async () => {
    const { store } = start(true, {})
    await touch(store)
    await at(2 * 3_600_000)
    expect(sent).toHaveLength(0)
  })

  it.each<[string, () => Response | Promise<Response>, boolean]>([
    ['a 401 saying the account was deleted', () => new Response('{"detail":"Account was DELETED from the admin dashboard."}', { status: 401 }), true],
    ['a 401 asking to sign in again', () => new Response('{"detail":"Session ended. Sign in again to continue."}', { status: 401 }), true],
    ['a 401 with another text', () => new Response('{"detail":"Invalid token signature"}', { status: 401 }), false],
    ['a 502', () => new Response('{"detail":"Admin backend unreachable. Set OSTRAFEN_ADMIN_BACKEND_URL and ensure it is running."}', { status: 502 }), false],
    ['a lost connection', () => Promise.reject(new TypeError('Failed to fetch')), false],
  ])('after %s: revokes only when the account is gone, and sends again at the next trigger', async (_name, failure, revokes) => {
    reply = failure
    const { store, revoke } = start()
    await at(2_500)
    expect(sent).toHaveLength(1)
    expect(revoke).toHaveBeenCalledTimes(revokes ? 1 : 0)

    reply = () => new Response('{}', { status: 200 })
    await touch(store)
    await at(2_500)
    expect(sent).toHaveLength(2)
    expect(sent[1].body).toEqual(sent[0].body)
  })
})
