// Test-only page: every shared control under the real stylesheet and the
// real settings module, with hooks for the browser tests.
import '../src/styles/app.css'
import { createApp } from 'vue'
import { settings } from '../src/a11y/accessibilitySettings'
import { scrollBehavior } from '../src/a11y/scrollBehavior'
import {
  announceToScreenReader,
  applyAccessibilityStyles,
  startAccessibility,
  updateSetting,
} from '../src/a11y/useAccessibility'
import { confirmAction } from '../src/services/dialog'
import AccessibleDialogHost from '../src/views/dialogs/AccessibleDialogHost.vue'
import './lookSwitch'

startAccessibility()

// The page's one dialog, for the screen-reader checks of announcements under a modal dialog.
const dialogHost = document.createElement('div')
document.body.append(dialogHost)
createApp(AccessibleDialogHost).mount(dialogHost)

const toggle = document.querySelector<HTMLButtonElement>('.solvista-toggle')!
const label = toggle.querySelector('.solvista-toggle-label')!

function syncToggle(): void {
  const on = Boolean(settings.value.solVista)
  toggle.setAttribute('aria-checked', String(on))
  toggle.setAttribute(
    'aria-label',
    on ? 'Disable Solvista mode. Restore visual interface.' : 'Enable Solvista mode. Hide all visual elements for screen reader use.',
  )
  label.textContent = on ? 'Show UI' : 'Solvista'
}

toggle.addEventListener('click', () => {
  updateSetting('solVista', !settings.value.solVista)
  syncToggle()
})
syncToggle()

declare global {
  interface Window {
    __gallery: {
      settings: typeof settings
      updateSetting: typeof updateSetting
      applyAccessibilityStyles: typeof applyAccessibilityStyles
      announceToScreenReader: typeof announceToScreenReader
      scrollBehavior: typeof scrollBehavior
      confirmAction: typeof confirmAction
    }
  }
}

window.__gallery = { settings, updateSetting, applyAccessibilityStyles, announceToScreenReader, scrollBehavior, confirmAction }
document.documentElement.dataset.galleryReady = 'true'
