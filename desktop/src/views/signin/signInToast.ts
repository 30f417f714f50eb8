// The wizard's toast, on the page's one status line: one message at a time,
// each a new node so that a changed text is heard as new; errors stay until
// dismissed, the rest go after 4 s. The toast region speaks it, so the
// status store does not; a toast still shown goes with the wizard.
import { useStatusStore } from '../../stores/status'
import type { ToastTone } from './desktopOAuth'

const TOAST_MS = 4_000

export function useSignInToast() {
  const status = useStatusStore()

  function showToast(text: string, tone: ToastTone = 'info', helpLink: string | null = null): void {
    status.showStatus(text, tone, tone === 'error' ? null : TOAST_MS, {
      announce: false,
      toast: { helpLink: tone === 'error' ? helpLink : null },
    })
  }

  /** The wizard is going: its toast goes with it, a status of the line stays. */
  function dropToast(): void {
    if (status.toast) status.clearStatus()
  }

  return { showToast, dropToast }
}
