import { isDesktopRuntime } from '../platform/bridge'
import { loadHostPlugin, type HostPlugin } from '../platform/hostPlugins'

export const ACCOUNT_STATE_FILE = 'ostrafen_account_state.json'
export const LOCAL_SESSION_KEY = 'ostrafen_account_session'
export const LOCAL_LOCKED_KEY = 'ostrafen_account_locked'
export const LOCAL_REQUIRED_KEY = 'ostrafen_account_required'
export const ONBOARDING_SKIPPED_KEY = 'ostrafen_onboarding_skipped'
const LOCAL_KEYS = [LOCAL_SESSION_KEY, LOCAL_LOCKED_KEY, LOCAL_REQUIRED_KEY, ONBOARDING_SKIPPED_KEY]

export interface ProductAccount {
  email: string
  accountId?: string
  fullName?: string
  onboarding?: { demographics?: { gender?: string | null; birthday?: string | null } | null } | null
  [key: string]: unknown
}

export interface ProductAccountSession {
  token: string
  sessionId: string
  /** Kept as the service sent it. */
  expiresAt: unknown
  account: ProductAccount
}

export interface AccountFlags {
  locked: boolean
  required: boolean
}

/** The session when it has a token and an account address; null otherwise. */
export function validAccountSession(value: unknown): ProductAccountSession | null {
  if (!value || typeof value !== 'object') return null
  const session = value as Partial<ProductAccountSession>
  if (typeof session.token !== 'string' || !session.token) return null
  const account = session.account
  if (!account || typeof account !== 'object' || typeof account.email !== 'string' || !account.email) return null
  return session as ProductAccountSession
}

// One copy per page.
let session: ProductAccountSession | null = null
let locked = false
let required = false

interface Snapshot extends AccountFlags {
  session: ProductAccountSession | null
}
const snapshot = (): Snapshot => ({ session, locked, required })

// ---------------------------------------------------------------------------
// The store file (desktop runtime only), opened once and shared.

type StorePlugin = HostPlugin<'store'>
interface OpenStore {
  plugin: StorePlugin
  rid: number
}
let opening: Promise<OpenStore | null> | null = null

function openStore(): Promise<OpenStore | null> {
  if (!isDesktopRuntime()) return Promise.resolve(null)
  opening ??= (async () => {
    try {
      const plugin = await loadHostPlugin('store')
      // The shell's store writes each change at once; saves are still awaited where it matters.
      const rid = await plugin.load(ACCOUNT_STATE_FILE, { defaults: {}, autoSave: true })
      return { plugin, rid }
    } catch (error) {
      console.warn('[Ostrafen] Account state store unavailable:', error)
      return null
    }
  })()
  return opening
}

async function storeValue(store: OpenStore, key: string): Promise<unknown> {
  const result = await store.plugin.get(store.rid, key)
  // The shell answers [value, exists].
  if (Array.isArray(result) && result.length === 2 && typeof result[1] === 'boolean') return result[1] ? result[0] : undefined
  return result ?? undefined
}

async function writeStore(values: Snapshot): Promise<void> {
  const store = await openStore()
  if (!store) return
  try {
    const { plugin, rid } = store
    if (values.session) await plugin.set(rid, 'session', values.session)
    else await plugin.remove(rid, 'session')
    await plugin.set(rid, 'locked', values.locked)
    await plugin.set(rid, 'required', values.required)
    await plugin.save(rid)
  } catch (error) {
    console.warn('[Ostrafen] Failed to persist Ostrafen account state to Hostkit store:', error)
  }
}

// ---------------------------------------------------------------------------
// The local copy: the plain browser's only persistence; never kept in the desktop runtime.

function removeLocalKeys(): void {
  for (const key of LOCAL_KEYS) localStorage.removeItem(key)
}

function writeLocalCopy(): void {
  if (typeof window === 'undefined') return
  try {
    if (isDesktopRuntime()) {
      removeLocalKeys()
      return
    }
    if (session) localStorage.setItem(LOCAL_SESSION_KEY, JSON.stringify(session))
    else localStorage.removeItem(LOCAL_SESSION_KEY)
    if (locked) localStorage.setItem(LOCAL_LOCKED_KEY, '1')
    else localStorage.removeItem(LOCAL_LOCKED_KEY)
    if (required) localStorage.setItem(LOCAL_REQUIRED_KEY, '1')
    else localStorage.removeItem(LOCAL_REQUIRED_KEY)
  } catch (error) {
    console.warn('[Ostrafen] Failed to write local Ostrafen account state:', error)
  }
}

function readLocalCopy(): void {
  if (typeof window === 'undefined') return
  try {
    if (isDesktopRuntime()) {
      session = null
      locked = false
      required = false
      removeLocalKeys()
      return
    }
    let stored: unknown = null
    try {
      stored = JSON.parse(localStorage.getItem(LOCAL_SESSION_KEY) ?? 'null')
    } catch {
      stored = null
    }
    session = validAccountSession(stored)
    locked = localStorage.getItem(LOCAL_LOCKED_KEY) === '1'
    required = localStorage.getItem(LOCAL_REQUIRED_KEY) === '1'
  } catch {
    // Unreadable storage leaves the held state as it is.
  }
}

readLocalCopy()

// ---------------------------------------------------------------------------
// Interface.

export function getAccountSession(): ProductAccountSession | null {
  if (!session) readLocalCopy()
  return session
}

/** The two flags as held (read-only view for callers and tests). */
export function getAccountFlags(): AccountFlags {
  return { locked, required }
}

function changed(): void {
  writeLocalCopy()
  void writeStore(snapshot())
}

export function setAccountSession(next: unknown): void {
  session = validAccountSession(next)
  changed()
}

export function clearAccountSession(): void {
  session = null
  changed()
}

export function setAccountLocked(value: boolean): void {
  locked = Boolean(value)
  changed()
}

export function setAccountRequired(value: boolean): void {
  required = Boolean(value)
  changed()
}

/** Writes the held session and both flags to the store file. */
export function persistAccountState(): Promise<void> {
  return writeStore(snapshot())
}

/** Loads the session and flags from the store file (desktop runtime only). */
// A load asked for while one is on its way joins it: the page starts one
// before its root view mounts, and the root view waits for it.
let hydrating: Promise<void> | null = null

export function hydrateAccountState(): Promise<void> {
  hydrating ??= readAccountState().finally(() => {
    hydrating = null
  })
  return hydrating
}

async function readAccountState(): Promise<void> {
  const store = await openStore()
  if (!store) return
  try {
    const [storedSession, storedLocked, storedRequired] = await Promise.all([
      storeValue(store, 'session'),
      storeValue(store, 'locked'),
      storeValue(store, 'required'),
    ])
    session = validAccountSession(storedSession)
    locked = Boolean(storedLocked)
    required = Boolean(storedRequired)
    writeLocalCopy()
  } catch (error) {
    console.warn('[Ostrafen] Failed to hydrate Ostrafen account state from Hostkit store:', error)
  }
}

export function setOnboardingSkipped(value: boolean): void {
  if (typeof window === 'undefined') return
  try {
    if (value && !isDesktopRuntime()) localStorage.setItem(ONBOARDING_SKIPPED_KEY, '1')
    else localStorage.removeItem(ONBOARDING_SKIPPED_KEY)
  } catch {
    // The mark is a convenience; losing it only shows the onboarding again.
  }
}
