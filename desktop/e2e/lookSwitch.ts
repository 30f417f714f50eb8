// Test-only: `__look.reapply()` reads the stored accessibility record and
// applies it the way the page's start does, so a test can switch looks on a
// page already brought into a state instead of reloading and reaching it again.
import { loadAccessibilitySettings } from '../src/a11y/accessibilitySettings'
import { applyAccessibilityStyles } from '../src/a11y/useAccessibility'

declare global {
  interface Window {
    __look: { reapply(): void }
  }
}

window.__look = {
  reapply() {
    loadAccessibilitySettings()
    applyAccessibilityStyles()
  },
}
