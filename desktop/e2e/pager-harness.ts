// Test-only page: the inbox shown from the mailbox cache by the real pager,
// as a list box. `__pagerHarness.store(n)` keeps an n-message snapshot for
// the next load; each load records how long the stored page took from this
// module's start to the rendered list (`shownMs`).
import '../src/styles/app.css'
import { createApp, h, nextTick } from 'vue'
import { setMailboxContext } from '../src/mail/mailboxCache'
import { emptySnapshot, createMailboxPager, applyPageToSnapshot } from '../src/mail/pager/mailboxPager'

const moduleStart = performance.now()
const pager = createMailboxPager()

function label(m: { from: string; subject: string; is_unread: boolean }): string {
  return `${m.is_unread ? 'Unread. ' : ''}${pager.getSenderName(m.from)}, ${m.subject}`
}

createApp({
  render: () =>
    h(
      'ul',
      { class: 'message-list', role: 'listbox', 'aria-label': 'Inbox messages', tabindex: 0 },
      pager.messages.value.map((m, index) =>
        h(
          'li',
          {
            key: m.id,
            id: `message-${index + 1}`,
            class: ['message-item', { unread: m.is_unread }],
            role: 'option',
            'aria-selected': 'false',
            'aria-label': label(m),
          },
          [
            h('span', { class: 'message-from' }, pager.getSenderName(m.from)),
            h('span', { class: 'message-date' }, pager.formatDate(m.date)),
            h('span', { class: 'message-subject' }, m.subject),
          ],
        ),
      ),
    ),
}).mount('#message-list-region')

async function store(count: number): Promise<void> {
  const messages = Array.from({ length: count }, (_, i) => ({
    id: `m-${i + 1}`,
    subject: `Stored message ${i + 1}`,
    from: `Sender ${i + 1} <sender${i + 1}@example.test>`,
    date: new Date(Date.UTC(2026, 2, 1, 9, 0) - i * 60_000).toUTCString(),
    snippet: `Snippet of stored message ${i + 1}`,
    labels: ['INBOX'],
    is_unread: i % 3 === 0,
  }))
  const snapshot = applyPageToSnapshot(emptySnapshot(), 1, null, { messages, nextPageToken: 'next', resultSizeEstimate: 200 })
  await setMailboxContext('folder:inbox:pageSize:25', snapshot)
}

declare global {
  interface Window {
    __pagerHarness: { pager: typeof pager; store: typeof store }
  }
}
window.__pagerHarness = { pager, store }

void (async () => {
  await pager.restoreMailboxFromCache('inbox', 25, { preferPersistentCache: true })
  await nextTick()
  const root = document.documentElement
  root.dataset.rows = String(document.querySelectorAll('[role="option"]').length)
  root.dataset.shownMs = String(performance.now() - moduleStart)
  root.dataset.harnessReady = 'true'
})()
