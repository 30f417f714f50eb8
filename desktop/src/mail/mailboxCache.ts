// Snapshots of shown mailbox contexts and full forms of opened messages, in
// IndexedDB, so that a folder or message opens at once after a reload. The
// cache holds nothing the page needs: every failure is a logged miss.
import type { MailboxSnapshot, MailMessage } from './mailboxTypes'

export const CACHE_DB_NAME = 'ostrafen-email-cache'
export const CACHE_DB_VERSION = 1
export const CONTEXT_STORE = 'mailbox_contexts'
export const MESSAGE_STORE = 'messages'
type StoreName = typeof CONTEXT_STORE | typeof MESSAGE_STORE

/** Snapshots older than this are not read unless the caller names another limit. */
export const maxContextAgeMs = 900_000
export const maxMessageAgeMs = 86_400_000

export interface CachedMessageRecord {
  cachedAt: number
  message: MailMessage
}

const PROVIDER_KEY = 'ostrafen_provider'
const USER_EMAIL_KEY = 'ostrafen_user_email'

let opening: Promise<IDBDatabase | null> | null = null

function factory(): IDBFactory | null {
  try {
    return typeof indexedDB === 'undefined' ? null : indexedDB
  } catch {
    return null
  }
}

function openDatabase(): Promise<IDBDatabase | null> {
  opening ??= new Promise<IDBDatabase | null>((resolve) => {
    const idb = factory()
    if (!idb) return resolve(null)
    const fail = (error: unknown) => {
      console.warn('[EmailCache] Failed to open IndexedDB:', error)
      resolve(null)
    }
    try {
      const request = idb.open(CACHE_DB_NAME, CACHE_DB_VERSION)
      request.onupgradeneeded = () => {
        const db = request.result
        for (const name of [CONTEXT_STORE, MESSAGE_STORE]) {
          if (!db.objectStoreNames.contains(name)) db.createObjectStore(name)
        }
      }
      request.onsuccess = () => resolve(request.result)
      request.onerror = () => fail(request.error)
      request.onblocked = () => fail(new Error('database upgrade blocked by another page'))
    } catch (error) {
      fail(error)
    }
  })
  return opening
}

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage
  } catch {
    return null
  }
}

/** "<provider>:<address>" of the signed-in inbox, from web storage. */
export function defaultNamespace(): string {
  const store = storage()
  const provider = (store?.getItem(PROVIDER_KEY) || 'gmail').trim()
  const address = (store?.getItem(USER_EMAIL_KEY) || 'anonymous').trim().toLowerCase()
  return `${provider}:${address}`
}

const ACCOUNT_CONTEXT_PREFIXES = ['folder:acct:', 'query:acct:']

/** The namespace an account-scoped context key names ("folder:acct:<encoded id>:…", a search "query:acct:…"), else none. */
export function namespaceOfContextKey(contextKey: string): string | null {
  const prefix = ACCOUNT_CONTEXT_PREFIXES.find((start) => contextKey.startsWith(start))
  if (!prefix) return null
  const rest = contextKey.slice(prefix.length)
  const end = rest.indexOf(':')
  let account: string
  try {
    account = decodeURIComponent(end < 0 ? rest : rest.slice(0, end))
  } catch {
    return null
  }
  const split = account.indexOf(':')
  if (split <= 0) return null
  const provider = account.slice(0, split).trim()
  const address = account.slice(split + 1).trim().toLowerCase()
  return provider && address ? `${provider}:${address}` : null
}

const contextRecordKey = (contextKey: string) =>
  `context:${namespaceOfContextKey(contextKey) ?? defaultNamespace()}:${contextKey}`
const messageRecordKey = (id: string) => `message:${defaultNamespace()}:${id}`

function done(transaction: IDBTransaction): Promise<void> {
  return new Promise((resolve, reject) => {
    transaction.oncomplete = () => resolve()
    transaction.onerror = () => reject(transaction.error)
    transaction.onabort = () => reject(transaction.error ?? new Error('transaction aborted'))
  })
}

async function read<T>(store: StoreName, key: string): Promise<T | null> {
  const db = await openDatabase()
  if (!db) return null
  try {
    const transaction = db.transaction(store, 'readonly')
    const request = transaction.objectStore(store).get(key)
    await done(transaction)
    return (request.result as T | undefined) ?? null
  } catch (error) {
    console.warn(`[EmailCache] Failed to read ${store}:${key}`, error)
    return null
  }
}

async function write(store: StoreName, key: string, value: unknown): Promise<void> {
  const db = await openDatabase()
  if (!db) return
  try {
    const transaction = db.transaction(store, 'readwrite')
    const finished = done(transaction)
    try {
      transaction.objectStore(store).put(value, key)
    } catch (error) {
      transaction.abort()
      void finished.catch(() => undefined)
      throw error
    }
    await finished
  } catch (error) {
    console.warn(`[EmailCache] Failed to write ${store}:${key}`, error)
  }
}

async function remove(store: StoreName, key: string): Promise<void> {
  const db = await openDatabase()
  if (!db) return
  try {
    const transaction = db.transaction(store, 'readwrite')
    transaction.objectStore(store).delete(key)
    await done(transaction)
  } catch (error) {
    console.warn(`[EmailCache] Failed to delete ${store}:${key}`, error)
  }
}

async function removePrefix(store: StoreName, prefix: string): Promise<void> {
  const db = await openDatabase()
  if (!db) return
  try {
    const transaction = db.transaction(store, 'readwrite')
    const cursorRequest = transaction.objectStore(store).openCursor()
    cursorRequest.onsuccess = () => {
      const cursor = cursorRequest.result
      if (!cursor) return
      if (String(cursor.key).startsWith(prefix)) cursor.delete()
      cursor.continue()
    }
    await done(transaction)
  } catch (error) {
    console.warn(`[EmailCache] Failed to delete prefix ${prefix} in ${store}`, error)
  }
}

const withinAge = (cachedAt: unknown, maxAgeMs: number) =>
  typeof cachedAt === 'number' && Date.now() - cachedAt <= maxAgeMs

/** The stored snapshot of a context, or null when missing or older than `maxAgeMs` (Infinity: any age). */
export async function getMailboxContext(contextKey: string, maxAgeMs = maxContextAgeMs): Promise<MailboxSnapshot | null> {
  if (!contextKey) return null
  const snapshot = await read<MailboxSnapshot>(CONTEXT_STORE, contextRecordKey(contextKey))
  return snapshot && withinAge(snapshot.cachedAt, maxAgeMs) ? snapshot : null
}

export async function setMailboxContext(contextKey: string, snapshot: MailboxSnapshot): Promise<void> {
  await write(CONTEXT_STORE, contextRecordKey(contextKey), { ...snapshot, cachedAt: Date.now() })
}

export async function deleteMailboxContext(contextKey: string): Promise<void> {
  await remove(CONTEXT_STORE, contextRecordKey(contextKey))
}

/** Drops every snapshot of the signed-in inbox's namespace. */
export async function clearMailboxContexts(): Promise<void> {
  await removePrefix(CONTEXT_STORE, `context:${defaultNamespace()}:`)
}

/** Drops every snapshot of the namespace that `contextKey` files under (its account's, else the default). */
export async function clearMailboxContextsOfKey(contextKey: string): Promise<void> {
  await removePrefix(CONTEXT_STORE, `context:${namespaceOfContextKey(contextKey) ?? defaultNamespace()}:`)
}

/** The kept mailbox's first rows as last shown, painted at the next start before the interface loads. */
export interface FirstScreenRecord {
  savedAt: number
  /** The root element's classes and inline style (the look's palette variables). */
  look: { className: string; style: string }
  /** Where the list stood in the window with nothing scrolled, and its rows' text inset, in CSS pixels. */
  list: { left: number; top: number; width: number; inset?: number }
  rows: { name: string; date: string; subject: string; preview: string; unread: boolean }[]
}

// The pointer names the record, which files under its inbox's namespace: a
// sign-out empties the store, removing an inbox drops its namespace, and a
// pointer left without its record shows nothing.
const FIRST_SCREEN_POINTER = 'first-screen'
/** Set in web storage once a first screen was kept: without it a start does not open the cache first. */
export const FIRST_SCREEN_FLAG = 'ostrafen_first_screen'

function flagFirstScreen(kept: boolean): void {
  try {
    if (kept) storage()?.setItem(FIRST_SCREEN_FLAG, '1')
    else storage()?.removeItem(FIRST_SCREEN_FLAG)
  } catch {
    // Storage refused: a start then opens without the first screen.
  }
}

export function firstScreenKept(): boolean {
  try {
    return storage()?.getItem(FIRST_SCREEN_FLAG) === '1'
  } catch {
    return false
  }
}

export async function setFirstScreen(record: FirstScreenRecord): Promise<void> {
  const key = `context:${defaultNamespace()}:${FIRST_SCREEN_POINTER}`
  await write(CONTEXT_STORE, key, record)
  await write(CONTEXT_STORE, FIRST_SCREEN_POINTER, key)
  flagFirstScreen(true)
}

/** The kept first screen, or null; both reads in one transaction. */
export async function getFirstScreen(): Promise<FirstScreenRecord | null> {
  const db = await openDatabase()
  if (!db) return null
  try {
    const transaction = db.transaction(CONTEXT_STORE, 'readonly')
    const store = transaction.objectStore(CONTEXT_STORE)
    let record: FirstScreenRecord | null = null
    const pointer = store.get(FIRST_SCREEN_POINTER)
    pointer.onsuccess = () => {
      if (typeof pointer.result !== 'string') return
      const found = store.get(pointer.result)
      found.onsuccess = () => {
        record = (found.result as FirstScreenRecord | undefined) ?? null
      }
    }
    await done(transaction)
    return record
  } catch (error) {
    console.warn('[EmailCache] Failed to read the first screen', error)
    return null
  }
}

/** The stored full message, or null; a stored copy without any body is dropped. */
export async function getMessage(id: string, maxAgeMs = maxMessageAgeMs): Promise<MailMessage | null> {
  const key = messageRecordKey(id)
  const record = await read<CachedMessageRecord>(MESSAGE_STORE, key)
  if (!record || !withinAge(record.cachedAt, maxAgeMs)) return null
  const message = record.message
  if (!message || `${message.body_text ?? ''}${message.body_html ?? ''}`.trim() === '') {
    await remove(MESSAGE_STORE, key)
    return null
  }
  return message
}

/** Keeps a full message under its id, or under `id` where ids repeat across folders; previews are never stored. */
export async function setMessage(message: MailMessage, id: string = message?.id): Promise<void> {
  if (!id || !message?.id || message.is_preview === true) return
  const record: CachedMessageRecord = { cachedAt: Date.now(), message }
  await write(MESSAGE_STORE, messageRecordKey(id), record)
}

export async function clearCurrentUserCache(): Promise<void> {
  const namespace = defaultNamespace()
  await removePrefix(CONTEXT_STORE, `context:${namespace}:`)
  await removePrefix(MESSAGE_STORE, `message:${namespace}:`)
}

/** Empties both stores in one transaction (sign-out). */
export async function clearAllCacheData(): Promise<void> {
  flagFirstScreen(false)
  const db = await openDatabase()
  if (!db) return
  try {
    const transaction = db.transaction([CONTEXT_STORE, MESSAGE_STORE], 'readwrite')
    transaction.objectStore(CONTEXT_STORE).clear()
    transaction.objectStore(MESSAGE_STORE).clear()
    await done(transaction)
  } catch (error) {
    console.warn('[EmailCache] Failed to clear all cached mailbox data', error)
  }
}
