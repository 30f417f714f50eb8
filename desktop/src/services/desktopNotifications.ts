import { namedEntry } from '../mail/addresses'
import { isDesktopRuntime } from '../platform/bridge'
import { loadHostPlugin, type HostPlugin } from '../platform/hostPlugins'
import { useMailPreferences } from './mailPreferences'

const TRACKED_IDS_PER_INBOX = 250
const SENDERS_IN_SUMMARY = 3

export interface NotifiableMessage {
  id?: unknown
  from?: unknown
  subject?: unknown
  snippet?: unknown
  body_text?: unknown
  is_unread?: unknown
}

export interface InboxSnapshot {
  accountId: string
  accountLabel?: string
  folder: string
  messages: readonly NotifiableMessage[]
}

type NotificationPlugin = HostPlugin<'notification'>

// Page-wide: the last inbox page seen per inbox, the plugin, one pending prompt.
const tracked = new Map<string, Set<string>>()
let plugin: Promise<NotificationPlugin | null> | null = null
let pendingPrompt: Promise<boolean> | null = null

function notificationPlugin(): Promise<NotificationPlugin | null> {
  if (!isDesktopRuntime()) return Promise.resolve(null)
  plugin ??= loadHostPlugin('notification').catch((error: unknown) => {
    console.warn('[Ostrafen] Desktop notification plugin unavailable:', error)
    return null
  })
  return plugin
}

async function ensureNotificationPermission(interactive: boolean): Promise<boolean> {
  const binding = await notificationPlugin()
  if (!binding) return false
  if ((await binding.isPermissionGranted()) === true) return true
  if (!interactive) return false
  return (await binding.requestPermission()) === 'granted'
}

/** True without a document, when the page is hidden, or when the window lacks the focus. */
export function isWindowInBackground(): boolean {
  if (typeof document === 'undefined') return true
  if (document.visibilityState !== 'visible') return true
  return typeof document.hasFocus === 'function' ? !document.hasFocus() : false
}

const text = (value: unknown) => (value === undefined || value === null ? '' : String(value))
const collapse = (value: unknown) => text(value).replace(/\s+/g, ' ').trim()

export function notificationSenderName(from: unknown): string {
  const source = text(from).trim()
  if (!source) return 'someone'
  // The name as the address parser reads it, else the address before its at sign.
  const entry = namedEntry(source)
  if (entry?.name) return entry.name
  const address = (entry ? entry.address : source).trim()
  const at = address.indexOf('@')
  const local = (at >= 0 ? address.slice(0, at) : address).trim()
  return local || address || 'someone'
}

export function notificationMessageSummary(message: NotifiableMessage): string {
  const subject = text(message.subject).trim()
  const preview = collapse(message.snippet) || collapse(message.body_text)
  if (subject && preview) return `${subject} - ${preview}`
  return subject || preview || 'Open Ostrafen to read it.'
}

export function notificationSenderSummary(fresh: readonly NotifiableMessage[]): string {
  const names = [...new Set(fresh.slice(0, SENDERS_IN_SUMMARY).map((m) => notificationSenderName(m.from)))]
  if (names.length === 0) return 'Open Ostrafen to read the latest messages.'
  return fresh.length > SENDERS_IN_SUMMARY ? `${names.join(', ')}, and more` : names.join(', ')
}

const idOf = (message: NotifiableMessage) => text(message.id).trim()

export function useDesktopNotifications() {
  const preferences = useMailPreferences()

  function clearTrackedInboxMessages(accountId?: string | null): void {
    if (accountId === undefined || accountId === null) tracked.clear()
    else tracked.delete(accountId)
  }

  /** Asks for permission; a refused prompt turns the preference off. */
  async function requestDesktopNotificationPermission({ interactive = true }: { interactive?: boolean } = {}): Promise<boolean> {
    const granted = await ensureNotificationPermission(interactive)
    if (!granted && interactive) preferences.setDesktopNotifications(false)
    return granted
  }

  /** One prompt at start, shared by every caller while it runs. */
  function primeDesktopNotificationPermission(): Promise<boolean> {
    if (!preferences.desktopNotifications.value || pendingPrompt) return pendingPrompt ?? Promise.resolve(false)
    const prompt = requestDesktopNotificationPermission({ interactive: true })
      .catch((error: unknown) => {
        console.warn('[Ostrafen] Desktop notification permission request failed:', error)
        return false
      })
      .finally(() => {
        if (pendingPrompt === prompt) pendingPrompt = null
      })
    pendingPrompt = prompt
    return prompt
  }

  /**
   * Compares an inbox page with the one seen before and tells the user about
   * new unread mail while the window is in the background. Inbox loading
   * awaits this, so it never fails.
   */
  async function syncInboxNotificationSnapshot({ accountId, accountLabel, folder, messages }: InboxSnapshot): Promise<void> {
    if (folder !== 'inbox') return
    const list = Array.isArray(messages) ? messages : []
    const ids = new Set<string>()
    for (const message of list) {
      if (ids.size >= TRACKED_IDS_PER_INBOX) break
      const id = idOf(message)
      if (id) ids.add(id)
    }
    const key = String(accountId)
    const previous = tracked.get(key)
    tracked.set(key, ids)
    // The first page of an inbox only primes.
    if (!previous || previous.size === 0 || !preferences.desktopNotifications.value) return

    const fresh = list.filter((m) => {
      const id = idOf(m)
      return id !== '' && m.is_unread === true && !previous.has(id)
    })
    if (fresh.length === 0 || !isWindowInBackground()) return
    try {
      if (!(await ensureNotificationPermission(false))) return
      const binding = await notificationPlugin()
      if (!binding) return
      const label = text(accountLabel).trim() || 'this inbox'
      await binding.notify(
        fresh.length === 1
          ? { title: `New message from ${notificationSenderName(fresh[0].from)}`, body: notificationMessageSummary(fresh[0]) }
          : { title: `${fresh.length} new messages in ${label}`, body: notificationSenderSummary(fresh) },
      )
    } catch (error) {
      console.warn('[Ostrafen] Desktop notification failed:', error)
    }
  }

  return {
    clearTrackedInboxMessages,
    primeDesktopNotificationPermission,
    requestDesktopNotificationPermission,
    syncInboxNotificationSnapshot,
  }
}
