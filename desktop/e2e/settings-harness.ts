// Test-only page: the mail stores signed in to the inboxes the test names
// (`signIn`, kept under the local-storage key "settings-harness" for later
// loads), the live regions, the dialog host, an opener that hosts the
// settings window the way the mailbox sidebar does, and hooks for the tests.
import '../src/styles/app.css'
import { createPinia } from 'pinia'
import { Teleport, createApp, defineComponent, h, onBeforeUnmount, onMounted, ref } from 'vue'
import { settings } from '../src/a11y/accessibilitySettings'
import { useAccessibility } from '../src/a11y/useAccessibility'
import type { ProductAccountSession } from '../src/account/productAccountState'
import { setMailProvider, setMailToken } from '../src/api/mailApi'
import { dialogState } from '../src/services/dialog'
import { isolatePage } from '../src/services/pageIsolation'
import { pageStores } from './pageStores'
import AccessibleDialogHost from '../src/views/dialogs/AccessibleDialogHost.vue'
import ScreenReaderLiveRegions from '../src/views/dialogs/ScreenReaderLiveRegions.vue'
import GeneralSettings from '../src/views/settings/GeneralSettings.vue'
import { DEFAULT_SETTINGS_TAB, onOpenSettingsRequest, openSettingsWindow } from '../src/views/settings/settingsWindow'
import './lookSwitch'
import { useSolvistaToggle } from './solvistaToggle'

export interface HarnessInbox {
  id: string
  userEmail: string
  provider: string
  token: string
  sessionId: string
}

export interface HarnessScenario {
  inboxes?: HarnessInbox[]
  product?: ProductAccountSession | null
  defaultMailboxId?: string | null
}

const pinia = createPinia()
const stores = pageStores(pinia)
const { accounts: accountsStore } = stores

/** Signs the stores in as `scenario` says and keeps it for the next loads. */
function signIn(scenario: HarnessScenario): void {
  localStorage.setItem('settings-harness', JSON.stringify(scenario))
  const inboxes = scenario.inboxes ?? []
  const now = new Date().toISOString()
  accountsStore.accounts = inboxes.map((inbox, displayOrder) => ({ ...inbox, addedAt: now, lastUsedAt: now, displayOrder }))
  const first = inboxes[0]
  if (first) {
    accountsStore.activeAccountId = first.id
    accountsStore.userEmail = first.userEmail
    accountsStore.provider = first.provider
    accountsStore.isAuthenticated = true
    setMailToken(first.token)
    setMailProvider(first.provider)
  }
  accountsStore.defaultMailboxId = scenario.defaultMailboxId ?? null
  stores.productAccount.ostrafenAccount = scenario.product ?? null
}

signIn(JSON.parse(localStorage.getItem('settings-harness') ?? '{}'))

/** Stands in for the add-inbox wizard: a body layer, as the root view puts it, that isolates the page and takes focus. */
const AddInboxStandIn = defineComponent({
  setup() {
    const dialog = ref<HTMLElement | null>(null)
    let undo: (() => void) | null = null
    onMounted(() => {
      undo = isolatePage(dialog.value!, { exemptAttribute: 'data-allow-with-modal' })
      document.getElementById('add-inbox-email')!.focus()
    })
    onBeforeUnmount(() => undo?.())
    return () =>
      h(Teleport, { to: 'body' }, [
        h('div', { id: 'add-inbox-shown', class: 'add-inbox-overlay', 'data-allow-with-settings-modal': 'true' }, [
          h('div', { ref: dialog, role: 'dialog', 'aria-labelledby': 'add-inbox-title', style: 'padding: 24px; background: var(--card-bg)' }, [
            h('h2', { id: 'add-inbox-title' }, 'Add an inbox'),
            h('label', { for: 'add-inbox-email' }, 'Email address'),
            h('input', { id: 'add-inbox-email', class: 'email-input', type: 'email' }),
            h('button', { type: 'button', class: 'email-button', onClick: () => accountsStore.closeAddInboxModal() }, 'Cancel'),
          ]),
        ]),
      ])
  },
})

const Harness = defineComponent({
  setup() {
    useAccessibility()
    const open = ref(false)
    const tab = ref(DEFAULT_SETTINGS_TAB)
    const openings = ref(0)
    const solvistaToggle = useSolvistaToggle()
    const stop = onOpenSettingsRequest((requested) => {
      tab.value = requested
      openings.value += 1
      open.value = true
    })
    onBeforeUnmount(stop)
    const closeSettings = () => {
      open.value = false
      tab.value = DEFAULT_SETTINGS_TAB
    }
    return () =>
      h('div', { class: 'email-client-app', 'aria-label': 'Ostrafen Email Client' }, [
        h(ScreenReaderLiveRegions),
        h('div', { class: 'app-font-scale-surface' }, [
          h('main', { id: 'main-content', tabindex: '-1', 'aria-labelledby': 'harness-title', style: 'padding: 24px' }, [
            h('h1', { id: 'harness-title' }, 'Settings harness'),
            h('p', `Signed in as ${accountsStore.userEmail || 'nobody'}.`),
            h('nav', { 'aria-label': 'Mailbox folders, attachments, and settings', style: 'display: flex; gap: 8px; margin: 16px 0' }, [
              h('button', { id: 'inbox-button', type: 'button', class: 'email-button' }, 'Inbox'),
              h(
                'button',
                { id: 'open-settings', type: 'button', class: 'email-button', 'aria-label': 'Open general settings', onClick: () => openSettingsWindow('account') },
                'Settings',
              ),
            ]),
            stores.status.statusMessage
              ? h('p', { id: 'harness-status', class: `status-message ${stores.status.statusTone}`, style: 'padding: 10px 14px' }, stores.status.statusMessage)
              : null,
          ]),
        ]),
        solvistaToggle(),
        accountsStore.showAddInboxModal ? h(AddInboxStandIn) : null,
        h(AccessibleDialogHost),
        open.value ? h(GeneralSettings, { key: openings.value, initialTab: tab.value, onClose: closeSettings }) : null,
      ])
  },
})

/** Adds a layer to the body the way a late toast or overlay would. */
function appendLayer(exempt: boolean): string {
  const layer = document.createElement('div')
  layer.id = exempt ? 'late-exempt-layer' : 'late-layer'
  layer.textContent = exempt ? 'Exempt layer' : 'Late layer'
  if (exempt) layer.setAttribute('data-allow-with-settings-modal', 'true')
  document.body.append(layer)
  return layer.id
}

/** Any tab id, also one the window does not know. */
function requestSettings(tab: string): void {
  window.dispatchEvent(new CustomEvent('ostrafen:open-settings', { detail: { tab } }))
}

const hooks = { stores, settings, dialogState, openSettingsWindow: requestSettings, appendLayer, signIn }
export type SettingsHarnessHooks = typeof hooks
;(window as unknown as { __settings: SettingsHarnessHooks }).__settings = hooks
createApp(Harness).use(pinia).mount('#app')
document.documentElement.dataset.settingsReady = 'true'
