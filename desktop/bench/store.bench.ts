// The mail stores' hot paths: rebuilding the All Inboxes merge of five
// inboxes, the list getters after a flag patch of a merged row (both in
// Node on the stores), and in chromium the default mailbox opened
// from a fresh stored snapshot to 25 rendered rows without a mail request:
// only the page's one service check and the account access check go out.
import 'fake-indexeddb/auto'
import { createPinia, setActivePinia } from 'pinia'
import { normalizeMessage } from '../src/mail/pager/normalize'
import type { FolderSnapshot } from '../src/stores/shared'
import { pageStores } from '../e2e/pageStores'
import { launchBrowser } from '../tests/support/browser'
import { MailApiStandIn, makeMessage } from '../tests/support/mailApiStandIn'
import { startPageServer } from '../tests/support/pageServer'
import { figure, type Figure } from './stats'

const INBOXES = 5
const PER_INBOX = 250
const MERGES = 200
const PATCHES = 400
const RELOADS = 9

/** The stores with five inboxes of 250 inbox messages each, All Inboxes on screen. */
function mergedStores() {
  setActivePinia(createPinia())
  const stores = pageStores()
  const accounts = Array.from({ length: INBOXES }, (_, n) => ({
    id: `other:user${n}@example.test`,
    userEmail: `user${n}@example.test`,
    provider: 'other',
    token: `token-${n}`,
    sessionId: `session-${n}`,
    displayOrder: n,
  }))
  stores.accounts.accounts = accounts
  stores.mailbox.mailboxScope = 'all'
  for (const [n, account] of accounts.entries()) {
    const messages = Array.from({ length: PER_INBOX }, (_, i) => {
      const time = new Date(Date.UTC(2026, 0, 1) - (i * INBOXES + n) * 60_000)
      return normalizeMessage({ ...makeMessage('inbox', i), id: `m-${i}`, date: time.toUTCString(), timestamp: time.toISOString() })
    })
    const snapshot: FolderSnapshot = {
      profile: null,
      labels: [],
      messages,
      nextPageToken: null,
      resultSizeEstimate: PER_INBOX,
      pageSize: 25,
      cachedAt: Date.now(),
    }
    stores.inboxSnapshots.setInboxSnapshot(account.id, 'inbox', snapshot)
  }
  return stores
}

function mergeFiveInboxes(): number[] {
  const stores = mergedStores()
  const samples: number[] = []
  for (let i = -20; i < MERGES; i++) {
    const started = performance.now()
    const merge = stores.allInboxes.remergeAllInboxes('inbox', { preservePage: true })
    if (i >= 0) samples.push(performance.now() - started)
    if (merge?.messages.length !== INBOXES * PER_INBOX) throw new Error('the merge lost messages')
  }
  return samples
}

/** A flag change laid into the merged snapshot as message actions do, then the list and the counts read. */
function gettersAfterFlagPatch(): number[] {
  const { allInboxes, mailbox } = mergedStores()
  allInboxes.remergeAllInboxes('inbox')
  const samples: number[] = []
  for (let i = -20; i < PATCHES; i++) {
    const merged = allInboxes.mergedSnapshot('inbox')!
    const at = (i + 20) % 25
    const target = merged.messages[at]
    const started = performance.now()
    const messages = merged.messages.slice()
    messages[at] = { ...target, is_unread: !target.is_unread }
    allInboxes.setMerged('inbox', { ...merged, messages, cachedAt: Date.now() })
    mailbox.adjustFolderCount('unread', target.is_unread ? -1 : 1)
    const shown = mailbox.messages
    const counts = mailbox.folderCounts
    if (i >= 0) samples.push(performance.now() - started)
    if (shown[at].is_unread === target.is_unread || counts.inbox < INBOXES * PER_INBOX) throw new Error('the patch did not show')
  }
  return samples
}

// What a mailbox open may ask of the service besides mail: whether "/api"
// reaches it (once per page) and whether the account may still sync.
const CHECKS = ['/api/sidecar-id', '/api/client-sync/access']

async function openFromStoredSnapshot(): Promise<number[]> {
  // A service must answer: without one the page's reachability check keeps
  // asking for the identity until it gives up.
  const api = await new MailApiStandIn({ messagesPerFolder: 0 }).listen()
  const pages = await startPageServer({ backend: api.url })
  const browser = await launchBrowser()
  try {
    const { page } = await browser.newPage()
    await page.goto(`${pages.url}/e2e/store-harness.html`)
    await page.waitForFunction(() => document.documentElement.dataset.harnessReady === 'true')
    await page.evaluate(() => window.__storeHarness.prepare(25))
    const samples: number[] = []
    // One unmeasured reload warms the browser's caches of the bundle.
    for (let i = 0; i <= RELOADS; i++) {
      await page.reload()
      await page.waitForFunction(() => document.documentElement.dataset.harnessReady === 'true')
      const { rows, openMs, requests, sent } = await page.evaluate(() => ({ ...document.documentElement.dataset }))
      if (rows !== '25') throw new Error(`the default mailbox showed ${rows} rows`)
      const addresses = sent ? sent.split(' ') : []
      if (addresses.length !== Number(requests)) throw new Error(`the harness counted ${requests} request(s) but listed ${sent}`)
      const mail = addresses.filter((address) => !CHECKS.includes(new URL(address, pages.url).pathname))
      if (mail.length > 0) throw new Error(`opening the stored mailbox sent ${mail.length} mail request(s): ${mail.join(' ')}`)
      const probes = addresses.filter((address) => new URL(address, pages.url).pathname === CHECKS[0])
      if (probes.length > 1) throw new Error(`opening the stored mailbox asked for the service identity ${probes.length} times`)
      if (i > 0) samples.push(Number(openMs))
    }
    return samples
  } finally {
    await browser.close()
    await pages.close()
    await api.close()
  }
}

export async function run(): Promise<Figure[]> {
  const debug = console.debug
  console.debug = () => undefined
  try {
    return [
      figure('store All Inboxes merge 5x250', mergeFiveInboxes(), 5),
      figure('store messages and counts after a flag patch', gettersAfterFlagPatch(), 1),
      figure('store default mailbox from a stored snapshot', await openFromStoredSnapshot(), 100),
    ]
  } finally {
    console.debug = debug
  }
}
