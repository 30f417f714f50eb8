// Test-only page: the shipped root view with the inbox, started the way the
// page starts. `__inbox` reaches the stores and the pager for states and
// figures a walk cannot reach quickly.
import { createPinia } from 'pinia'
import { createApp, nextTick } from 'vue'
import '../src/styles/app.css'
import App from '../src/App.vue'
import { hydrateAccountState } from '../src/account/productAccountState'
import { settings } from '../src/a11y/accessibilitySettings'
import { loadMailAuthFromStorage } from '../src/api/mailApi'
import { accountFolderKey } from '../src/mail/pager/keys'
import { normalizeMessage } from '../src/mail/pager/normalize'
import { accountRevocation } from '../src/stores/accountRevocation'
import { startFrontend } from '../src/views/root/frontendStart'
import './lookSwitch'
import { pageStores, type PageStores } from './pageStores'

startFrontend()
loadMailAuthFromStorage()
const pinia = createPinia()
// Made first, so the root view and every view get these.
const stores = pageStores(pinia)
const { accounts: accountsStore, mailbox: mailboxStore } = stores

/** Shows `count` messages as one page of the open folder, as a load from the service would. */
function fill(count: number, prefix = 'bulk') {
  const active = accountsStore.activeAccountId
  const folderKey = active ? accountFolderKey(active, mailboxStore.currentFolder) : mailboxStore.currentFolder
  const start = Date.UTC(2026, 0, 1)
  const messages = Array.from({ length: count }, (_, i) =>
    normalizeMessage({
      id: `${prefix}-${i + 1}`,
      subject: `Bulk message ${i + 1}`,
      from: `Sender ${i + 1} <sender${i + 1}@example.test>`,
      to: 'me@example.test',
      date: new Date(start - i * 60_000).toUTCString(),
      timestamp: String(start - i * 60_000),
      snippet: `Preview of bulk message ${i + 1}`,
      labels: ['INBOX'],
      attachments: i % 5 === 0 ? [{ filename: 'a.pdf', mime_type: 'application/pdf', size: 1 }] : [],
      is_unread: i % 3 === 0,
      is_starred: i % 7 === 0,
    }),
  )
  mailboxStore.pager.hydrateMailbox(folderKey, count, { messages, nextPageToken: null, resultSizeEstimate: count } as never)
}

declare global {
  interface Window {
    __inbox: { stores: PageStores; fill: typeof fill; settings: typeof settings; nextTick: typeof nextTick }
  }
}
window.__inbox = { stores, fill, settings, nextTick }

// The shipped page reads the product account's store file while the root view
// mounts, and its start-up waits 2 s at most for it. This page mounts once the
// file is read: on a loaded machine the tests that need the account the
// shell's file holds would otherwise start without it.
void hydrateAccountState()
  .catch(() => undefined)
  .then(() => createApp(App).use(pinia).use(accountRevocation).mount('#app'))

