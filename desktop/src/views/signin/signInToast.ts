// The wizard's toast: one message at a time, a new node for each so a changed
// text is heard as new; errors stay until dismissed, the rest go after a while.
import { computed, reactive } from 'vue'
import type { ToastTone } from './desktopOAuth'

const TOAST_MS = 4_000

export function useSignInToast() {
  const toast = reactive({ id: 0, text: '', tone: 'info' as ToastTone, helpLink: null as string | null })
  const toastTimers = new Set<ReturnType<typeof setTimeout>>()
  const toastIcon = computed(() => (toast.tone === 'error' ? '!' : toast.tone === 'success' ? '✓' : 'i'))

  function showToast(text: string, tone: ToastTone = 'info', helpLink: string | null = null): void {
    toast.id += 1
    const shown = toast.id
    toast.text = text
    toast.tone = tone
    toast.helpLink = tone === 'error' ? helpLink : null
    if (tone === 'error') return
    const timer = setTimeout(() => {
      toastTimers.delete(timer)
      // A newer toast keeps its own time.
      if (toast.id === shown) dismissToast()
    }, TOAST_MS)
    toastTimers.add(timer)
  }

  function dismissToast(): void {
    toast.text = ''
    toast.helpLink = null
  }

  /** The wizard is going: no timer may touch it after. */
  function clearToastTimers(): void {
    for (const timer of toastTimers) clearTimeout(timer)
    toastTimers.clear()
  }

  return { toast, toastIcon, showToast, dismissToast, clearToastTimers }
}
