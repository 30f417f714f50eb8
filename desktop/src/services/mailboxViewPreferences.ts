// Three display choices of the mailbox, stored in web-view storage and shared
// by every view of the page; each change is spoken.

import { computed, getCurrentInstance, onMounted, reactive, ref } from 'vue'
import { announceToScreenReader } from '../a11y/useAccessibility'

export const MAILBOX_VIEW_KEY = 'ostrafen-mailbox-view'

export type CheckboxSize = 'small' | 'large'

export interface MailboxViewPreferences {
  streamlinedMode: boolean
  hideSidebarLabels: boolean
  checkboxSize: CheckboxSize | string
  /** Keys written by other versions ride along unchanged. */
  [key: string]: unknown
}

function defaults(): MailboxViewPreferences {
  return { streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'small' }
}

const preferences = reactive<MailboxViewPreferences>(defaults())
const showFullInterface = ref(false)
const isSimplifiedView = computed(() => Boolean(preferences.streamlinedMode) && !showFullInterface.value)
let loaded = false

function load(): void {
  if (loaded) return
  loaded = true
  try {
    const stored = localStorage.getItem(MAILBOX_VIEW_KEY)
    if (stored === null) return
    const parsed: unknown = JSON.parse(stored)
    const record = parsed !== null && typeof parsed === 'object' && !Array.isArray(parsed) ? parsed : {}
    Object.assign(preferences, defaults(), record)
  } catch (error) {
    console.warn('Could not load mailbox view preferences:', error)
  }
}

function save(): void {
  try {
    localStorage.setItem(MAILBOX_VIEW_KEY, JSON.stringify(preferences))
  } catch (error) {
    console.warn('Could not save mailbox view preferences:', error)
  }
}

// A change before the first view mounted (a menu command at start-up) must
// not be overwritten by the later load, nor save over the stored record.
function change(apply: () => void, announcement: string, announce = true): void {
  load()
  apply()
  save()
  if (announce) announceToScreenReader(announcement)
}

export function setStreamlinedMode(enabled: boolean): void {
  change(
    () => {
      preferences.streamlinedMode = enabled
      showFullInterface.value = false
    },
    enabled
      ? 'Streamlined mode enabled. Ostrafen will prioritize Inbox, Compose, and Refresh.'
      : 'Streamlined mode disabled. The full mailbox interface is restored.',
  )
}

export function setHideSidebarLabels(hidden: boolean): void {
  change(
    () => {
      preferences.hideSidebarLabels = hidden
    },
    hidden ? 'Sidebar labels section hidden. Main sidebar text remains visible.' : 'Sidebar labels section shown again.',
  )
}

export function setCheckboxSize(size: CheckboxSize | string, options: { announce?: boolean } = {}): void {
  change(
    () => {
      preferences.checkboxSize = size
    },
    size === 'large' ? 'Large inbox checkboxes enabled.' : 'Small inbox checkboxes enabled.',
    options.announce !== false,
  )
}

export function revealFullInterface(): void {
  load()
  if (!preferences.streamlinedMode) return
  showFullInterface.value = true
  announceToScreenReader('Full mailbox controls are now visible.')
}

export function hideFullInterface(): void {
  load()
  if (!preferences.streamlinedMode) return
  showFullInterface.value = false
  announceToScreenReader('Mailbox controls are hidden. Streamlined mode is active again.')
}

export function useMailboxViewPreferences() {
  if (getCurrentInstance()) onMounted(load)
  else load()
  return {
    preferences,
    showFullInterface,
    isSimplifiedView,
    setStreamlinedMode,
    setHideSidebarLabels,
    setCheckboxSize,
    revealFullInterface,
    hideFullInterface,
  }
}
