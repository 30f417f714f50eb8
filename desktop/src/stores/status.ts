// The page's status line, for every view: one message at a time with its
// tone, shown, spoken once and cleared after a while. Store actions report
// through `report`, which adds the tone's cue; page services that report
// from shell events reach the line through the hook in services/statusLine,
// which this store connects when it is made.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { announceToScreenReader, playErrorSound, playSuccessSound } from '../a11y/useAccessibility'
import { connectStatusLine, type StatusOptions, type StatusTone } from '../services/statusLine'

export type { StatusOptions, StatusTone }

const ERROR_STATUS_MS = 8_000
const STATUS_MS = 5_000

export const useStatusStore = defineStore('status', () => {
  const statusMessage = ref('')
  const statusTone = ref<StatusTone>('info')
  /** The text of the line while its tone is error. */
  const error = ref<string | null>(null)
  /** A new number for each status, so that a view can show each as a new node. */
  const statusId = ref(0)
  /** How the shown status looks where a view offers toasts; null: the line. */
  const toast = ref<{ helpLink: string | null } | null>(null)
  let timer: ReturnType<typeof setTimeout> | null = null

  function clear() {
    error.value = null
    statusMessage.value = ''
    statusTone.value = 'info'
    toast.value = null
  }

  function clearStatus() {
    if (timer !== null) clearTimeout(timer)
    timer = null
    clear()
  }

  /**
   * Shows, speaks (once) and later clears a status; with a duration of null
   * it stays until it is replaced or cleared. It plays no sound unless asked:
   * a caller with a cue of its own would otherwise sound twice.
   */
  function showStatus(message: string, tone: StatusTone = 'info', durationMs?: number | null, options: StatusOptions = {}) {
    error.value = tone === 'error' && !options.toast ? message : null
    statusMessage.value = message
    statusTone.value = tone
    statusId.value += 1
    toast.value = options.toast ?? null
    const politeness = options.announce ?? (tone === 'error' ? 'assertive' : 'polite')
    if (politeness) announceToScreenReader(message, politeness, 0)
    if (options.sound && tone === 'success') playSuccessSound()
    else if (options.sound && tone === 'error') playErrorSound()
    if (timer !== null) clearTimeout(timer)
    timer = null
    if (durationMs !== null) {
      const shown = setTimeout(
        () => {
          if (timer === shown) timer = null
          // A newer message replaced this one: it keeps its own time.
          if (statusMessage.value !== message) return
          clear()
        },
        durationMs ?? (tone === 'error' ? ERROR_STATUS_MS : STATUS_MS),
      )
      timer = shown
    }
    console.debug(`[Email] ${tone.toUpperCase()}: ${message}`)
  }

  /** The stores' own actions sound as they complete or fail: their statuses carry the tone's cue. */
  function report(message: string, tone: StatusTone = 'info', durationMs?: number) {
    showStatus(message, tone, durationMs, { sound: tone === 'success' || tone === 'error' })
  }

  connectStatusLine((text, tone, options) => showStatus(text, tone, undefined, options))

  return { statusMessage, statusTone, error, statusId, toast, showStatus, report, clearStatus }
})

export type StatusStore = ReturnType<typeof useStatusStore>
