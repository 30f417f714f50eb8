// Test-only page: the mail stores mounted with a plain list of their messages.
// `__storeHarness.prepare(n)` keeps one inbox with n messages in every folder,
// stored fresh, for the next load; each load then opens the default mailbox
// and records how long it took to the rendered list (`openMs`) and the
// requests that went out until then (`requests`, `sent`).
import '../src/styles/app.css'
import { createPinia } from 'pinia'
import { createApp, h, nextTick } from 'vue'
import { loadMailAuthFromStorage } from '../src/api/mailApi'
import { setMailboxContext } from '../src/mail/mailboxCache'
import { STANDARD_FOLDERS } from '../src/mail/folders'
import { accountFolderKey } from '../src/mail/pager/keys'
import { getSenderName } from '../src/mail/addresses'
import { applyPageToSnapshot, emptySnapshot } from '../src/mail/pager/mailboxPager'
import { useAccountsStore } from '../src/stores/accounts'
import { useMailboxStore } from '../src/stores/mailbox'

const ACCOUNT = { id: 'other:me@example.test', userEmail: 'me@example.test', provider: 'other', token: 'harness-token', sessionId: 'harness-session' }

const sent: string[] = []
const pageFetch = window.fetch.bind(window)
window.fetch = (input, init) => {
  sent.push(String(input instanceof Request ? input.url : input))
  return pageFetch(input, init)
}

loadMailAuthFromStorage()
const pinia = createPinia()
const accountsStore = useAccountsStore(pinia)
const mailboxStore = useMailboxStore(pinia)

function label(m: { from: string; subject: string; is_unread: boolean }): string {
  return `${m.is_unread ? 'Unread. ' : ''}${getSenderName(m.from)}, ${m.subject}`
}

createApp({
  render: () =>
    h(
      'ul',
      { class: 'message-list', role: 'listbox', 'aria-label': `${mailboxStore.currentMailboxLabel} messages`, tabindex: 0 },
      mailboxStore.messages.map((m, index) =>
        h(
          'li',
          {
            key: `${m.mailbox_account_id ?? ''}:${m.id}`,
            id: `message-${index + 1}`,
            class: ['message-item', { unread: m.is_unread }],
            role: 'option',
            'aria-selected': 'false',
            'aria-label': label(m),
          },
          [h('span', { class: 'message-from' }, m.from), h('span', { class: 'message-date' }, m.date), h('span', { class: 'message-subject' }, m.subject)],
        ),
      ),
    ),
})
  .use(pinia)
  .mount('#message-list-region')

async function prepare(count: number): Promise<void> {
  localStorage.setItem('ostrafen_token', ACCOUNT.token)
  localStorage.setItem('ostrafen_provider', ACCOUNT.provider)
  localStorage.setItem('ostrafen_user_email', ACCOUNT.userEmail)
  localStorage.setItem('ostrafen_inbox_accounts', JSON.stringify({ accounts: [{ ...ACCOUNT, displayOrder: 0 }], activeAccountId: ACCOUNT.id }))
  for (const folder of STANDARD_FOLDERS) {
    const messages = Array.from({ length: count }, (_, i) => ({
      id: `${folder}-${i + 1}`,
      subject: `Stored ${folder} message ${i + 1}`,
      from: `Sender ${i + 1} <sender${i + 1}@example.test>`,
      date: new Date(Date.UTC(2026, 2, 1, 9, 0) - i * 60_000).toUTCString(),
      snippet: `Snippet of stored message ${i + 1}`,
      labels: [folder.toUpperCase()],
      is_unread: i % 3 === 0,
    }))
    const snapshot = applyPageToSnapshot(emptySnapshot(), 1, null, { messages, nextPageToken: 'next', resultSizeEstimate: 200 })
    await setMailboxContext(`folder:${accountFolderKey(ACCOUNT.id, folder)}:pageSize:25`, snapshot)
  }
}

declare global {
  interface Window {
    __storeHarness: { prepare: typeof prepare; sent: string[] }
  }
}
window.__storeHarness = { prepare, sent }

void (async () => {
  const root = document.documentElement
  const status = document.getElementById('harness-status')!
  await accountsStore.hydrateStoredAccounts()
  if (accountsStore.accounts.length > 0) {
    sent.length = 0
    const started = performance.now()
    try {
      await mailboxStore.openDefaultMailbox({ preferCache: true, skipNetworkIfFresh: true })
    } catch (failure) {
      status.textContent = String(failure)
    }
    await nextTick()
    root.dataset.openMs = String(performance.now() - started)
    root.dataset.requests = String(sent.length)
    root.dataset.sent = sent.join(' ')
    status.textContent ||= `Showing ${mailboxStore.messages.length} of ${mailboxStore.totalMessagesEstimate} messages in ${mailboxStore.currentMailboxLabel}.`
  }
  root.dataset.rows = String(document.querySelectorAll('[role="option"]').length)
  root.dataset.harnessReady = 'true'
})()
