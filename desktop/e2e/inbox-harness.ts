// Test-only page: the inbox view with what the root view gives it (live
// regions, dialog host, skip links, main region, Solvista switch, the start of
// a stored session and the automatic refresh). `__inbox` reaches the store and
// its pager for states and figures a walk cannot reach quickly.
import { createPinia, defineStore } from 'pinia'
import { computed, createApp, defineComponent, h, nextTick, onMounted } from 'vue'
import '../src/styles/app.css'
import { hydrateAccountState } from '../src/account/productAccountState'
import { settings } from '../src/a11y/accessibilitySettings'
import { updateSetting, useAccessibility } from '../src/a11y/useAccessibility'
import { loadMailAuthFromStorage } from '../src/api/mailApi'
import { accountFolderKey } from '../src/mail/pager/keys'
import { normalizeMessage } from '../src/mail/pager/normalize'
import { useAutoRefresh } from '../src/services/autoRefresh'
import { emailStoreSetup } from '../src/stores/email'
import { createEmailContext } from '../src/stores/email/context'
import AccessibleDialogHost from '../src/views/AccessibleDialogHost.vue'
import EmailInbox from '../src/views/EmailInbox.vue'
import ScreenReaderLiveRegions from '../src/views/ScreenReaderLiveRegions.vue'

loadMailAuthFromStorage()
const ctx = createEmailContext()
const pinia = createPinia()
// The same store every view asks for, built over a context the page keeps.
const store = defineStore('email', () => emailStoreSetup(ctx))(pinia)

/** Shows `count` messages as one page of the open folder, as a load from the service would. */
function fill(count: number, prefix = 'bulk') {
  const folderKey = store.activeAccountId ? accountFolderKey(store.activeAccountId, store.currentFolder) : store.currentFolder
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
  ctx.pager.hydrateMailbox(folderKey, count, { messages, nextPageToken: null, resultSizeEstimate: count } as never)
}

declare global {
  interface Window {
    __inbox: { store: typeof store; ctx: typeof ctx; fill: typeof fill; settings: typeof settings; nextTick: typeof nextTick }
  }
}
window.__inbox = { store, ctx, fill, settings, nextTick }

const Harness = defineComponent({
  setup() {
    useAccessibility()
    useAutoRefresh(store)
    const solvista = computed(() => settings.value.solVista)
    onMounted(async () => {
      try {
        await hydrateAccountState()
        await store.hydrateOstrafenAccountState()
        await store.hydrateStoredAccounts()
        if (store.accounts.length > 0) {
          await store.openDefaultMailbox({ preferCache: true, skipNetworkIfFresh: true })
          store.preloadStartupMailbox().catch((failure) => console.warn('[harness] preload incomplete:', failure))
        }
      } catch (failure) {
        console.error('[harness] start failed:', failure)
      }
      document.documentElement.dataset.inboxReady = 'true'
    })
    return () => [
      h(ScreenReaderLiveRegions),
      h('div', { class: 'email-client-app', 'aria-label': 'Ostrafen Email Client' }, [
        h('div', { class: 'app-font-scale-surface' }, [
          h('nav', { class: 'skip-links', 'aria-label': 'Skip links' }, [
            h('a', { class: 'skip-link', href: '#main-content' }, 'Skip to main content'),
            store.isAuthenticated && store.showSidebar ? h('a', { class: 'skip-link', href: '#mailbox-navigation' }, 'Skip to folders') : null,
            store.isAuthenticated && !store.showMessageDetail
              ? h('a', { class: 'skip-link', href: '#message-list-region' }, 'Skip to message list')
              : null,
          ]),
          h('main', { id: 'main-content', role: 'main', tabindex: -1, class: 'harness-main' }, store.isAuthenticated ? [h(EmailInbox)] : []),
        ]),
      ]),
      h(AccessibleDialogHost),
      h(
        'button',
        {
          type: 'button',
          class: 'solvista-toggle',
          role: 'switch',
          'aria-checked': solvista.value ? 'true' : 'false',
          'aria-label': solvista.value
            ? 'Disable Solvista mode. Restore visual interface.'
            : 'Enable Solvista mode. Hide all visual elements for screen reader use.',
          onClick: () => updateSetting('solVista', !solvista.value),
        },
        [h('span', { class: 'solvista-toggle-icon', 'aria-hidden': 'true' }, '●'), h('span', solvista.value ? 'Show UI' : 'Solvista')],
      ),
    ]
  },
})

createApp(Harness).use(pinia).mount('#app')
