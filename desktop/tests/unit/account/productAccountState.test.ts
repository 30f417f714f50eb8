import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell, uninstallFakeShell, type FakeShell } from '../../support/shell'

type State = typeof import('../../../src/account/productAccountState')

const LOCAL_KEYS = ['ostrafen_account_session', 'ostrafen_account_locked', 'ostrafen_account_required', 'ostrafen_onboarding_skipped']
const SESSION = {
  token: 'acct-secret-token',
  sessionId: 'sess-1',
  expiresAt: '2026-05-01T00:00:00Z',
  account: { email: 'ada@example.test', accountId: 'acc-1', fullName: 'Ada' },
}

/** The shell's key-value store, kept across page reloads like its file. */
function storeFiles() {
  const files = new Map<string, Map<string, unknown>>()
  const handles: string[] = []
  const file = (rid: unknown) => files.get(handles[Number(rid)])!
  const replies = {
    'plugin:store|load': ({ path }: { path: string }) => {
      if (!files.has(path)) files.set(path, new Map())
      handles.push(path)
      return handles.length - 1
    },
    'plugin:store|get': ({ rid, key }: { rid: number; key: string }) => [file(rid).get(key) ?? null, file(rid).has(key)],
    'plugin:store|set': ({ rid, key, value }: { rid: number; key: string; value: unknown }) => void file(rid).set(key, value) ?? null,
    'plugin:store|delete': ({ rid, key }: { rid: number; key: string }) => file(rid).delete(key),
    'plugin:store|save': () => null,
  }
  return { files, replies, contents: (path = 'ostrafen_account_state.json') => Object.fromEntries(files.get(path) ?? []) }
}

let store: ReturnType<typeof storeFiles>
let shell: FakeShell | null

/** A fresh page: the module is loaded anew, as after a restart. */
async function loadPage(desktop: boolean, replies: Record<string, unknown> = {}): Promise<State> {
  uninstallFakeShell()
  shell = desktop ? installFakeShell({ metadata: { platform: 'linux' }, replies: { ...store.replies, ...replies } }) : null
  vi.resetModules()
  return import('../../../src/account/productAccountState')
}

const localKeys = () => LOCAL_KEYS.filter((k) => localStorage.getItem(k) !== null)

beforeEach(() => {
  localStorage.clear()
  store = storeFiles()
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
})

afterEach(() => {
  uninstallFakeShell()
  vi.restoreAllMocks()
})

describe('desktop runtime', () => {
  it('keeps the session in the store file and none of the local keys', async () => {
    for (const key of LOCAL_KEYS) localStorage.setItem(key, '1')
    const state = await loadPage(true)
    expect(localKeys()).toEqual([])
    for (const key of LOCAL_KEYS) localStorage.setItem(key, '1')
    state.setAccountSession(SESSION)
    state.setAccountLocked(true)
    state.setAccountRequired(true)
    await state.persistAccountState()
    expect(localKeys()).toEqual([])
    expect(store.contents()).toEqual({ session: SESSION, locked: true, required: true })
    // Opened once, with a boolean automatic save the shell understands.
    expect(shell!.callsOf('plugin:store|load')).toEqual([
      expect.objectContaining({ args: { path: 'ostrafen_account_state.json', options: { defaults: {}, autoSave: true } } }),
    ])
    state.clearAccountSession()
    await state.persistAccountState()
    expect(store.contents()).toEqual({ locked: true, required: true })
  })

  it('answers no session after a restart until the store file is read', async () => {
    const first = await loadPage(true)
    first.setAccountSession(SESSION)
    await first.persistAccountState()
    store.files.get('ostrafen_account_state.json')!.set('locked', 'yes')
    const state = await loadPage(true)
    expect(state.getAccountSession()).toBeNull()
    await state.hydrateAccountState()
    expect(state.getAccountSession()).toEqual(SESSION)
    expect(state.getAccountFlags()).toEqual({ locked: true, required: false })
  })

  it.each<[string, unknown]>([
    ['without an address', { ...SESSION, account: { accountId: 'acc-1' } }],
    ['with an empty token', { ...SESSION, token: '' }],
    ['that is a text', 'acct-secret-token'],
  ])('hydrates a stored session %s as none', async (_name, stored) => {
    store.files.set('ostrafen_account_state.json', new Map<string, unknown>([['session', stored]]))
    const state = await loadPage(true)
    await state.hydrateAccountState()
    expect(state.getAccountSession()).toBeNull()
  })

  it('gives up on a store file that cannot be opened, once, and keeps working in memory', async () => {
    const state = await loadPage(true, { 'plugin:store|load': () => { throw 'could not read ostrafen_account_state.json' } })
    state.setAccountSession(SESSION)
    await state.persistAccountState()
    await state.hydrateAccountState()
    expect(state.getAccountSession()).toEqual(SESSION)
    expect(shell!.callsOf('plugin:store|load')).toHaveLength(1)
    expect(console.warn).toHaveBeenCalledWith('[Ostrafen] Account state store unavailable:', 'could not read ostrafen_account_state.json')
  })

  it('warns about a failed write or read and keeps the held state', async () => {
    const state = await loadPage(true, {
      'plugin:store|save': () => { throw 'disk full' },
      'plugin:store|get': () => { throw 'store closed' },
    })
    state.setAccountSession(SESSION)
    await state.persistAccountState()
    expect(console.warn).toHaveBeenCalledWith('[Ostrafen] Failed to persist Ostrafen account state to Hostkit store:', 'disk full')
    await state.hydrateAccountState()
    expect(console.warn).toHaveBeenCalledWith('[Ostrafen] Failed to hydrate Ostrafen account state from Hostkit store:', 'store closed')
    expect(state.getAccountSession()).toEqual(SESSION)
  })

  it('never keeps the onboarding-skipped mark', async () => {
    const state = await loadPage(true)
    localStorage.setItem('ostrafen_onboarding_skipped', '1')
    state.setOnboardingSkipped(true)
    expect(localKeys()).toEqual([])
  })
})

describe('plain browser', () => {
  it('restores the session and flags from local storage, each flag only from "1"', async () => {
    localStorage.setItem('ostrafen_account_session', JSON.stringify(SESSION))
    localStorage.setItem('ostrafen_account_locked', 'true')
    localStorage.setItem('ostrafen_account_required', '1')
    const state = await loadPage(false)
    expect(state.getAccountSession()).toEqual(SESSION)
    expect(state.getAccountFlags()).toEqual({ locked: false, required: true })
  })

  it.each<[string, string]>([
    ['text that does not parse', '{"token":'],
    ['a session without an address', JSON.stringify({ ...SESSION, account: {} })],
  ])('reads %s as no session', async (_name, stored) => {
    localStorage.setItem('ostrafen_account_session', stored)
    const state = await loadPage(false)
    expect(state.getAccountSession()).toBeNull()
  })

  it('writes each change to local storage and removes what is unset', async () => {
    const state = await loadPage(false)
    state.setAccountSession(SESSION)
    state.setAccountLocked(true)
    state.setOnboardingSkipped(true)
    expect(JSON.parse(localStorage.getItem('ostrafen_account_session')!)).toEqual(SESSION)
    expect([localStorage.getItem('ostrafen_account_locked'), localStorage.getItem('ostrafen_onboarding_skipped')]).toEqual(['1', '1'])
    state.setAccountSession({ ...SESSION, account: { fullName: 'no address' } })
    state.setAccountLocked(false)
    state.setOnboardingSkipped(false)
    expect(state.getAccountSession()).toBeNull()
    expect(localKeys()).toEqual([])
    await state.hydrateAccountState()
    expect(store.files.size).toBe(0)
  })
})
