// Test-only page: the dialog host, the live regions and page isolation under
// the real stylesheet and settings, with hooks for the browser tests. F1 opens
// the shortcut help the way the page's key handler will.
import { createApp, defineComponent, h } from 'vue'
import '../src/styles/app.css'
import { settings } from '../src/a11y/accessibilitySettings'
import { announceToScreenReader, useAccessibility } from '../src/a11y/useAccessibility'
import { alertDialog, confirmAction, dialogState, promptForValue } from '../src/services/dialog'
import { isolatePage } from '../src/services/pageIsolation'
import { showShortcutHelp } from '../src/services/shortcutHelp'
import AccessibleDialogHost from '../src/views/dialogs/AccessibleDialogHost.vue'
import ScreenReaderLiveRegions from '../src/views/dialogs/ScreenReaderLiveRegions.vue'
import './lookSwitch'
import { useSolvistaToggle } from './solvistaToggle'

const answers: unknown[] = []
const record = <T>(promise: Promise<T>) => promise.then((answer) => answers.push(answer))
let documentEscapes = 0
let undoIsolation: (() => void) | null = null

/** A composer-like modal panel: a body child of its own, the rest of the page isolated. */
function openModalPanel(): void {
  const panel = document.createElement('div')
  panel.id = 'modal-panel'
  panel.className = 'email-card'
  panel.setAttribute('role', 'dialog')
  panel.setAttribute('aria-modal', 'true')
  panel.setAttribute('aria-labelledby', 'modal-panel-title')
  panel.innerHTML =
    '<h2 id="modal-panel-title">New message</h2><label>Subject <input id="modal-subject" class="email-input"></label>'
  Object.assign(panel.style, { position: 'fixed', top: '80px', left: '80px', width: '420px', padding: '16px' })
  document.body.append(panel)
  undoIsolation = isolatePage(panel, { exemptAttribute: 'data-allow-with-compose-modal' })
  document.getElementById('modal-subject')!.focus()
}

const hooks = {
  settings,
  dialogState,
  answers,
  get documentEscapes() {
    return documentEscapes
  },
  announce: announceToScreenReader,
  showShortcutHelp: () => record(showShortcutHelp()),
  confirmDelete: () =>
    record(
      confirmAction({
        title: 'Delete this message?',
        description: 'The message from Ada Example will be moved to trash.',
        confirmLabel: 'Delete message',
        cancelLabel: 'Keep message',
        priority: 'danger',
      }),
    ),
  alertInfo: () =>
    record(
      alertDialog({
        title: 'Sending is slow',
        description: 'Your message is queued and will be sent when the connection returns.',
        details: ['Queued: 1 message', 'Last try: a minute ago'],
        priority: 'info',
      }),
    ),
  promptLink: () =>
    record(
      promptForValue({
        title: 'Insert link',
        input: { label: 'Link URL', type: 'url', placeholder: 'https://', required: true },
        confirmLabel: 'Insert link',
      }),
    ),
  openModalPanel,
  closeModalPanel: () => {
    undoIsolation?.()
    document.getElementById('modal-panel')?.remove()
  },
}

const Harness = defineComponent({
  setup() {
    useAccessibility()
    const solvistaToggle = useSolvistaToggle()
    return () =>
      h('div', { class: 'email-client-app', 'aria-label': 'Ostrafen Email Client' }, [
        h(ScreenReaderLiveRegions),
        h('div', { class: 'app-font-scale-surface' }, [
          h('main', { id: 'main-content', tabindex: '-1', 'aria-labelledby': 'harness-title', style: 'padding: 24px' }, [
            h('h1', { id: 'harness-title' }, 'Dialog harness'),
            h('p', 'Opens each kind of dialog over a small page.'),
            h('label', { style: 'display: flex; flex-direction: column; gap: 4px; max-width: 360px' }, [
              'Search mail',
              h('input', { id: 'search-input', class: 'email-input', type: 'search' }),
            ]),
            h('div', { style: 'display: flex; gap: 8px; margin-top: 16px; flex-wrap: wrap' }, [
              h('button', { id: 'refresh-button', type: 'button', class: 'email-button' }, 'Refresh'),
              h('button', { id: 'delete-button', type: 'button', class: 'email-button', onClick: hooks.confirmDelete }, 'Delete'),
            ]),
          ]),
        ]),
        solvistaToggle(),
        h(AccessibleDialogHost),
      ])
  },
})

document.addEventListener('keydown', (event) => {
  if (event.key === 'Escape') documentEscapes += 1
  if (event.key === 'F1' && !event.defaultPrevented) {
    event.preventDefault()
    void hooks.showShortcutHelp()
  }
})

export type HarnessHooks = typeof hooks
;(window as unknown as { __harness: HarnessHooks }).__harness = hooks
createApp(Harness).mount('#app')
document.documentElement.dataset.harnessReady = 'true'
