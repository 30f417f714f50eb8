// Shared setup of the pager's unit files: a signed-in plain-browser page
// against the mail API stand-in, fake timers with IndexedDB on real turns.
import { afterEach, beforeEach, vi } from 'vitest'
import { MailApiStandIn, type StandInOptions, type StandInRequest } from '../../support/mailApiStandIn'

export type PagerModule = typeof import('../../../src/mail/pager/mailboxPager')
export type Pager = ReturnType<PagerModule['createMailboxPager']>
export let pagerModule: PagerModule
export let cache: typeof import('../../../src/mail/mailboxCache')
export let standIn: MailApiStandIn
export let debug: ReturnType<typeof vi.spyOn>

export const MINUTE = 60_000
export const UNIFIED = '/api/sidecar/mailbox/messages'

export function installPagerHooks() {
  beforeEach(() => {
    vi.resetModules()
    // IndexedDB runs on the real setImmediate; the pager's timers and clock are fake.
    vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
    vi.setSystemTime(Date.UTC(2026, 2, 1, 9, 0, 0))
    localStorage.clear()
    debug = vi.spyOn(console, 'debug').mockImplementation(() => undefined)
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
  })

  afterEach(() => {
    vi.useRealTimers()
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })
}

/** A signed-in page (plain browser) against a stand-in; provider "other" uses the /imap routes. */
export async function start(options: StandInOptions & { provider?: string } = {}) {
  standIn = new MailApiStandIn({ messagesPerFolder: 60, ...options })
  const session = standIn.addSession('me@example.test', options.provider ?? 'other')
  vi.stubGlobal('fetch', standIn.fetch)
  const api = await import('../../../src/api/mailApi')
  api.setMailToken(session.token)
  api.setMailProvider(session.provider)
  localStorage.setItem('ostrafen_user_email', 'me@example.test')
  cache = await import('../../../src/mail/mailboxCache')
  pagerModule = await import('../../../src/mail/pager/mailboxPager')
  return pagerModule.createMailboxPager()
}

export const realTurn = () => new Promise<void>((resolve) => setImmediate(resolve))

/** Lets fake time pass in steps, with real turns between them for IndexedDB. */
export async function runFor(ms: number, step = 10) {
  for (let passed = 0; passed < ms; passed += step) {
    await vi.advanceTimersByTimeAsync(step)
    for (let i = 0; i < 4; i++) await realTurn()
  }
}

export const ids = (list: { id: string }[]) => list.map((m) => m.id)
export const range = (folder: string, from: number, to: number) =>
  Array.from({ length: to - from + 1 }, (_, i) => `${folder}-${from + i}`)
export const listRequests = (folder?: string) =>
  standIn.requests.filter((r) => r.path === UNIFIED && (folder === undefined || r.query.folder === folder))
export const detailRequests = () => standIn.requests.filter((r) => r.path.startsWith(`${UNIFIED}/`))
export const mailRequests = () => standIn.requests.filter((r) => r.path !== '/api/sidecar-id')

/** The page each listing request asked for, read from the tokens the pager holds. */
export const pagesAsked = (pager: Pager, requests: StandInRequest[]) =>
  requests.map((r) => {
    if (!r.query.page_token) return 1
    const entry = Object.entries(pager.pageStartTokens.value).find(([, token]) => token === r.query.page_token)
    return entry ? Number(entry[0]) : `unknown ${r.query.page_token}`
  })

/** Pages of a folder read straight from the stand-in, stored as a snapshot. */
export async function storeSnapshot(folder: string, pages: number, currentPage: number, folderKey = folder) {
  const token = [...standIn.sessions.keys()][0]
  let snapshot = pagerModule.emptySnapshot()
  let start: string | null = null
  for (let page = 1; page <= pages; page++) {
    const query = new URLSearchParams({ context_type: 'folder', folder, max_results: '25' })
    if (start) query.set('page_token', start)
    const reply = await (await standIn.fetch(`${UNIFIED}?${query}`, { headers: { authorization: `Bearer ${token}` } })).json()
    snapshot = pagerModule.applyPageToSnapshot(snapshot, page, start, reply)
    start = reply.nextPageToken
  }
  await cache.setMailboxContext(`folder:${folderKey}:pageSize:25`, { ...snapshot, currentPage })
  standIn.requests.length = 0
}
