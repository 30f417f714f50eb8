import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { emptySnapshot, type MailboxSnapshot } from '../../../src/mail/pager/mailboxPager'
import { normalizeMessage, type MailMessage } from '../../../src/mail/pager/normalize'

type Cache = typeof import('../../../src/mail/mailboxCache')
let cache: Cache
let warn: ReturnType<typeof vi.spyOn>

const MINUTE = 60_000
const T0 = Date.UTC(2026, 2, 1, 9, 0, 0)

beforeEach(async () => {
  vi.resetModules()
  localStorage.clear()
  localStorage.setItem('ostrafen_user_email', 'Me@Example.test')
  warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  cache = await import('../../../src/mail/mailboxCache')
})

afterEach(() => {
  vi.restoreAllMocks()
})

const at = (time: number) => vi.spyOn(Date, 'now').mockReturnValue(time)

function snapshotWith(ids: string[]): MailboxSnapshot {
  return { ...emptySnapshot(), cachedAt: T0, pageCache: { 1: ids.map((id) => full(id)) }, resultSizeEstimate: ids.length }
}

function full(id: string, extra: Partial<MailMessage> = {}): MailMessage {
  return normalizeMessage({ id, subject: id, body_text: `Body ${id}`, is_preview: false, ...extra })
}

/** Every key of a store, read past the cache module. */
async function keysOf(store: string): Promise<string[]> {
  const db = await new Promise<IDBDatabase>((resolve, reject) => {
    const request = indexedDB.open(cache.CACHE_DB_NAME)
    request.onsuccess = () => resolve(request.result)
    request.onerror = () => reject(request.error)
  })
  const keys = await new Promise<IDBValidKey[]>((resolve) => {
    const request = db.transaction(store).objectStore(store).getAllKeys()
    request.onsuccess = () => resolve(request.result)
  })
  db.close()
  return keys.map(String).sort()
}

describe('context snapshots', () => {
  it('misses a 16-minute-old snapshot by default and returns it without a limit, leaving it stored', async () => {
    at(T0)
    await cache.setMailboxContext('folder:inbox:pageSize:25', snapshotWith(['a']))
    at(T0 + 16 * MINUTE)
    expect(await cache.getMailboxContext('folder:inbox:pageSize:25')).toBeNull()
    const old = await cache.getMailboxContext('folder:inbox:pageSize:25', Infinity)
    expect(old?.cachedAt).toBe(T0)
    expect(old?.pageCache[1].map((m) => m.id)).toEqual(['a'])
    at(T0 + 14 * MINUTE)
    expect(await cache.getMailboxContext('folder:inbox:pageSize:25')).not.toBeNull()
  })

  it.each([
    ['an account key in mixed case', 'folder:acct:yahoo%3AMiXed%40x.org:inbox:pageSize:25', 'yahoo:mixed@x.org'],
    ['a plain folder', 'folder:inbox:pageSize:25', 'gmail:me@example.test'],
    ['All Inboxes', 'folder:all:inbox:pageSize:25', 'gmail:me@example.test'],
    ['an account key without provider', 'folder:acct:%3Ab%40x.org:inbox:pageSize:25', 'gmail:me@example.test'],
    ['an undecodable account key', 'folder:acct:yahoo%3Ab%E0%A4:inbox:pageSize:25', 'gmail:me@example.test'],
    ['a search', 'query:inbox:acct:x:pageSize:25', 'gmail:me@example.test'],
    ['a search of one inbox', 'query:acct:yahoo%3AMiXed%40x.org:inbox:invoice:pageSize:25', 'yahoo:mixed@x.org'],
  ])('files %s under its namespace', async (_name, key, namespace) => {
    localStorage.setItem('ostrafen_provider', 'gmail')
    await cache.setMailboxContext(key, snapshotWith(['a']))
    expect(await keysOf(cache.CONTEXT_STORE)).toEqual([`context:${namespace}:${key}`])
    // Another signed-in address does not change where an account key files.
    localStorage.setItem('ostrafen_user_email', 'other@example.test')
    expect((await cache.getMailboxContext(key)) !== null).toBe(namespace === 'yahoo:mixed@x.org')
  })

  it('deletes by prefix only within one namespace', async () => {
    const yahoo = 'folder:acct:yahoo%3Ab%40x.org:inbox:pageSize:25'
    for (const key of ['folder:inbox:pageSize:25', 'folder:sent:pageSize:25', yahoo]) {
      await cache.setMailboxContext(key, snapshotWith(['a']))
    }
    await cache.clearMailboxContexts()
    expect(await keysOf(cache.CONTEXT_STORE)).toEqual([`context:yahoo:b@x.org:${yahoo}`])
    await cache.setMailboxContext('folder:inbox:pageSize:25', snapshotWith(['a']))
    await cache.clearMailboxContextsOfKey(yahoo)
    expect(await keysOf(cache.CONTEXT_STORE)).toEqual(['context:gmail:me@example.test:folder:inbox:pageSize:25'])
  })
})

describe('messages', () => {
  it('keeps full messages for 24 hours and never stores a preview', async () => {
    at(T0)
    await cache.setMessage(full('m1'))
    await cache.setMessage(normalizeMessage({ id: 'p1', snippet: 'only a preview' }))
    expect(await keysOf(cache.MESSAGE_STORE)).toEqual(['message:gmail:me@example.test:m1'])
    at(T0 + 23 * 60 * MINUTE)
    expect((await cache.getMessage('m1'))?.body_text).toBe('Body m1')
    at(T0 + 25 * 60 * MINUTE)
    expect(await cache.getMessage('m1')).toBeNull()
  })

  it('drops a stored message without any body on its first read', async () => {
    await cache.setMessage(full('blank', { body_text: '  ', body_html: '', is_preview: false }))
    expect(await keysOf(cache.MESSAGE_STORE)).toHaveLength(1)
    expect(await cache.getMessage('blank')).toBeNull()
    expect(await keysOf(cache.MESSAGE_STORE)).toEqual([])
  })

  it('clears the signed-in user, then everything', async () => {
    await cache.setMessage(full('mine'))
    await cache.setMailboxContext('folder:inbox:pageSize:25', snapshotWith(['mine']))
    await cache.setMailboxContext('folder:acct:yahoo%3Ab%40x.org:inbox:pageSize:25', snapshotWith(['b']))
    localStorage.setItem('ostrafen_user_email', 'other@example.test')
    await cache.setMessage(full('theirs'))
    await cache.clearCurrentUserCache()
    expect(await keysOf(cache.MESSAGE_STORE)).toEqual(['message:gmail:me@example.test:mine'])
    expect(await keysOf(cache.CONTEXT_STORE)).toHaveLength(2)
    await cache.clearAllCacheData()
    expect([...(await keysOf(cache.MESSAGE_STORE)), ...(await keysOf(cache.CONTEXT_STORE))]).toEqual([])
  })
})

describe('failures are misses', () => {
  it('without IndexedDB every read misses and every write does nothing, silently', async () => {
    vi.stubGlobal('indexedDB', undefined)
    await cache.setMailboxContext('folder:inbox:pageSize:25', snapshotWith(['a']))
    await cache.setMessage(full('m1'))
    expect(await cache.getMailboxContext('folder:inbox:pageSize:25', Infinity)).toBeNull()
    expect(await cache.getMessage('m1')).toBeNull()
    await cache.clearAllCacheData()
    expect(warn).not.toHaveBeenCalled()
    vi.unstubAllGlobals()
  })

  it('warns once when the database cannot open, then works without it', async () => {
    // A newer version of the database on disk: opening version 1 fails.
    await new Promise<void>((resolve) => {
      const request = indexedDB.open(cache.CACHE_DB_NAME, 2)
      request.onsuccess = () => {
        request.result.close()
        resolve()
      }
    })
    await cache.setMessage(full('m1'))
    expect(await cache.getMessage('m1')).toBeNull()
    expect(warn).toHaveBeenCalledTimes(1)
    expect(warn.mock.calls[0][0]).toBe('[EmailCache] Failed to open IndexedDB:')
  })

  it('warns with the store and key when a write fails, and stores nothing', async () => {
    const broken = { ...snapshotWith(['a']), profile: { email: 'x', poison: () => undefined } }
    await cache.setMailboxContext('folder:inbox:pageSize:25', broken)
    expect(warn).toHaveBeenCalledWith(
      '[EmailCache] Failed to write mailbox_contexts:context:gmail:me@example.test:folder:inbox:pageSize:25',
      expect.anything(),
    )
    expect(await cache.getMailboxContext('folder:inbox:pageSize:25', Infinity)).toBeNull()
  })
})
