// Reading the open message aloud with the page's speech synthesis: the
// toolbar's button, the reading a message starts with when the user asked for
// it, and the speed change that restarts a reading under way.
import { ref, watch } from 'vue'
import { announceToScreenReader, isScreenReaderActive, speechRateValue } from '../../a11y/useAccessibility'
import type { MailMessage } from '../../mail/pager/normalize'
import { readAloudText } from './messageDetailText'

const AUTO_READ_DELAY_MS = 450

export interface ReadAloudDeps {
  message: () => MailMessage | null
  senderName: () => string
  speechRate: () => unknown
  autoReadMessage: () => boolean
}

export type ReadAloud = ReturnType<typeof useReadAloud>

export function useReadAloud(deps: ReadAloudDeps) {
  const readingAloud = ref(false)
  const speechAvailable = typeof window !== 'undefined' && 'speechSynthesis' in window && typeof SpeechSynthesisUtterance !== 'undefined'
  let utterance: SpeechSynthesisUtterance | null = null
  let autoReadTimer: ReturnType<typeof setTimeout> | null = null

  function cancelAutoRead() {
    if (autoReadTimer !== null) clearTimeout(autoReadTimer)
    autoReadTimer = null
  }

  function startReading(announceStart = true) {
    const shown = deps.message()
    if (!shown || !speechAvailable) {
      announceToScreenReader('Read Aloud is not available in this runtime.', 'assertive')
      return
    }
    const words = readAloudText(shown, deps.senderName())
    if (!words) {
      announceToScreenReader('There is no message text available to read aloud.', 'assertive')
      return
    }
    stopReading(false)
    const spoken = new SpeechSynthesisUtterance(words)
    spoken.rate = speechRateValue(deps.speechRate())
    spoken.onstart = () => {
      if (utterance !== spoken) return
      readingAloud.value = true
      if (announceStart) announceToScreenReader('Reading the message aloud.')
    }
    spoken.onend = () => {
      if (utterance === spoken) readingAloud.value = false
    }
    spoken.onerror = () => {
      // Speech this view cancelled itself ends with an error too: that one is not unexpected.
      if (utterance !== spoken) return
      utterance = null
      readingAloud.value = false
      announceToScreenReader('Read Aloud stopped unexpectedly.', 'assertive')
    }
    utterance = spoken
    window.speechSynthesis.speak(spoken)
  }

  function stopReading(byUser = false) {
    cancelAutoRead()
    const wasReading = readingAloud.value
    utterance = null
    if (speechAvailable) window.speechSynthesis.cancel()
    readingAloud.value = false
    if (byUser && wasReading) announceToScreenReader('Stopped reading the message aloud.')
  }

  function toggleReading() {
    if (readingAloud.value) stopReading(true)
    else startReading()
  }

  /** After a message opened: reads it shortly, if asked to and no screen reader speaks already. */
  function readOpened(id: string) {
    if (!deps.autoReadMessage() || isScreenReaderActive.value) return
    autoReadTimer = setTimeout(() => {
      autoReadTimer = null
      if (deps.message()?.id === id) startReading(false)
    }, AUTO_READ_DELAY_MS)
  }

  watch(deps.speechRate, () => {
    if (readingAloud.value) startReading(false)
  })

  return { readingAloud, speechAvailable, startReading, stopReading, toggleReading, readOpened }
}
