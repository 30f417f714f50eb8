// The pager's hot paths: reopening a folder from memory, merging a fresh
// page into a snapshot, recombining pages on refresh (all in Node against
// an in-process service stand-in), and in chromium a stored inbox page read
// from IndexedDB and rendered after a reload (from the page module's start).
import 'fake-indexeddb/auto'
import * as api from '../src/api/mailApi'
import * as cache from '../src/mail/mailboxCache'
import * as pagerModule from '../src/mail/pager/mailboxPager'
import { launchBrowser } from '../tests/support/browser'
import { MailApiStandIn, makeMessage } from '../tests/support/mailApiStandIn'
import { startPageServer } from '../tests/support/pageServer'
import { figure, type Figure } from './stats'

const REOPENS = 400
const MERGES = 400
const REFRESHES = 200
const RELOADS = 9

function signIn(standIn: MailApiStandIn) {
  const session = standIn.addSession('me@example.test', 'other')
  globalThis.fetch = standIn.fetch as typeof fetch
  api.setMailToken(session.token)
  api.setMailProvider('other')
}

function time(run: () => void): number {
  const started = performance.now()
  run()
  return performance.now() - started
}

async function memoryReopen(): Promise<number[]> {
  const pager = pagerModule.createMailboxPager()
  await pager.loadFolder('inbox')
  await pager.loadFolder('sent')
  const samples: number[] = []
  for (let i = -20; i < REOPENS; i++) {
    const started = performance.now()
    await pager.loadFolder(i % 2 === 0 ? 'inbox' : 'sent', 25, null, { skipNetworkIfFresh: true })
    if (i >= 0) samples.push(performance.now() - started)
  }
  if (pager.messages.value.length !== 25) throw new Error('reopen showed no page')
  pager.resetRuntimeState()
  return samples
}

function mergeAgainstKnown(): number[] {
  let known = pagerModule.emptySnapshot()
  for (let page = 1; page <= 10; page++) {
    const messages = Array.from({ length: 25 }, (_, i) => makeMessage('inbox', (page - 1) * 25 + i, true))
    known = pagerModule.applyPageToSnapshot(known, page, page === 1 ? null : `t${page}`, { messages, nextPageToken: `t${page + 1}` })
  }
  // The fresh page repeats known ids as previews, the case where bodies must survive.
  const fresh = { messages: Array.from({ length: 25 }, (_, i) => makeMessage('inbox', 100 + i, false)), nextPageToken: 't6' }
  const samples: number[] = []
  for (let i = -20; i < MERGES; i++) {
    const took = time(() => pagerModule.applyPageToSnapshot(known, 5, 't5', fresh))
    if (i >= 0) samples.push(took)
  }
  return samples
}

async function refreshTenPages(): Promise<number[]> {
  let snapshot = pagerModule.emptySnapshot()
  for (let page = 1; page <= 10; page++) {
    const messages = Array.from({ length: 25 }, (_, i) => makeMessage('inbox', (page - 1) * 25 + i, false))
    snapshot = pagerModule.applyPageToSnapshot(snapshot, page, page === 1 ? null : `t${page}`, {
      messages,
      nextPageToken: `t${page + 1}`,
      resultSizeEstimate: 1000,
    })
  }
  await cache.setMailboxContext('folder:inbox:pageSize:25', { ...snapshot, currentPage: 4 })
  const pager = pagerModule.createMailboxPager()
  await pager.restoreMailboxFromCache('inbox', 25, { preferPersistentCache: true })
  // Page 1 of the service: two new messages on top of the known ones.
  const body = JSON.stringify({
    messages: [makeMessage('inbox', 1000, false), makeMessage('inbox', 1001, false), ...snapshot.pageCache[1].slice(0, 23)],
    nextPageToken: 'fresh-2',
    resultSizeEstimate: 1000,
  })
  const service = globalThis.fetch
  globalThis.fetch = (async (input: RequestInfo | URL, init?: RequestInit) =>
    String(input).includes('/sidecar/mailbox/messages')
      ? new Response(body, { headers: { 'content-type': 'application/json', 'x-ostrafen-service': 'sidecar' } })
      : service(input, init)) as typeof fetch
  const samples: number[] = []
  for (let i = -10; i < REFRESHES; i++) {
    const started = performance.now()
    await pager.refreshMessages({ force: true })
    if (i >= 0) samples.push(performance.now() - started)
  }
  if (Object.keys(pager.pageCache.value).length !== 10) throw new Error('refresh lost cached pages')
  pager.resetRuntimeState()
  globalThis.fetch = service
  return samples
}

async function storedPageAfterReload(): Promise<number[]> {
  const pages = await startPageServer()
  const browser = await launchBrowser()
  try {
    const { page } = await browser.newPage()
    await page.goto(`${pages.url}/e2e/pager-harness.html`)
    await page.waitForFunction(() => document.documentElement.dataset.harnessReady === 'true')
    await page.evaluate(() => window.__pagerHarness.store(25))
    const samples: number[] = []
    // One unmeasured reload warms the browser's caches of the bundle.
    for (let i = 0; i <= RELOADS; i++) {
      await page.reload()
      await page.waitForFunction(() => document.documentElement.dataset.harnessReady === 'true')
      const { rows, shownMs } = await page.evaluate(() => ({ ...document.documentElement.dataset }))
      if (rows !== '25') throw new Error(`the stored page showed ${rows} rows`)
      if (i > 0) samples.push(Number(shownMs))
    }
    return samples
  } finally {
    await browser.close()
    await pages.close()
  }
}

export async function run(): Promise<Figure[]> {
  const originalFetch = globalThis.fetch
  const debug = console.debug
  console.debug = () => undefined
  try {
    signIn(new MailApiStandIn({ messagesPerFolder: 60 }))
    return [
      figure('pager memory reopen', await memoryReopen(), 1),
      figure('pager merge 25 into 250', mergeAgainstKnown(), 0.5),
      figure('pager refresh 10 pages', await refreshTenPages(), 2),
      figure('pager stored page after reload', await storedPageAfterReload(), 100),
    ]
  } finally {
    globalThis.fetch = originalFetch
    console.debug = debug
  }
}
