// Calendar choices and calendar requests: which inbox's calendar takes
// invitations found in mail, from which inboxes, and the calls that list
// calendars, link Google Calendar and add an invitation. The choices are
// saved with the account list in the inbox registry.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import { apiRequest } from '../api/mailApi'
import { errorText } from '../platform/raceWithTimeout'
import {
  calendarApiPrefix,
  chooseCalendarDestination,
  normalizeInviteSourcesByDestination,
  resolveAccountCalendarId,
  setAccountCalendarTarget,
  supportsCalendarImport,
  type CalendarTargetFields,
  type InboxAccount,
  type InboxAccountRegistry,
} from '../services/inboxRegistry'
import { openExternalLink } from '../services/openExternalLink'
import { useAccountsStore } from './accounts'
import { useStatusStore } from './status'

export const CALENDAR_POLL_MS = 1_500
export const CALENDAR_LIMIT_MS = 300_000

export const CALENDAR_TEXTS = {
  noCalendarInbox: 'Choose a mailbox with calendar access in Settings first.',
  notGmail: 'Google Calendar can only be linked for a Gmail mailbox.',
  startFailed: 'Could not start Google Calendar connection.',
  browserFailed: 'Could not open Google Calendar permission in your desktop browser.',
  browserHint: 'Complete Google sign-in in your browser, then return here.',
  timedOut: 'Google Calendar connection timed out. Close any browser tabs and try again.',
  failed: 'Google Calendar connection failed.',
  syncOff: 'Turn on calendar invites in Settings and pick a target calendar.',
  sourceNotEnabled:
    'This inbox is not enabled for this calendar. Open that calendar in Settings → Account and select it under “Sync with mailbox”.',
  noCalendar: 'Choose a target calendar in Settings first.',
  notDestination: 'That mailbox cannot be used as a calendar destination.',
} as const

export interface CalendarSummary {
  id: string
  summary?: string
  primary?: boolean
  [key: string]: unknown
}

export interface CalendarImportResult {
  success: boolean
  event?: unknown
  [key: string]: unknown
}

interface CalendarStart {
  success?: boolean
  auth_url?: string
  pending_token?: string
}

interface PollReply {
  pending?: boolean
  calendar_connected?: boolean
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms))
const trimmedOrNull = (value: string | null | undefined) => (typeof value === 'string' ? value.trim() : '') || null

export const useCalendarStore = defineStore('calendar', () => {
  const s = {
    /** Calendar invitations may be added. */
    calendarSyncEnabled: ref(false),
    /** The inbox whose calendar receives invitations, and that calendar. */
    calendarTargetAccountId: ref<string | null>(null),
    calendarTargetId: ref<string | null>(null),
    /** The last calendar chosen per calendar family. */
    googleCalendarTargetId: ref<string | null>(null),
    graphCalendarTargetId: ref<string | null>(null),
    icloudCalendarTargetId: ref<string | null>(null),
    /** account id -> chosen calendar */
    calendarTargetsByAccount: ref<Record<string, string>>({}),
    /** destination account id -> inboxes whose invitations may go to its calendar */
    calendarInviteSourceAccountIdsByDestination: ref<Record<string, string[]>>({}),
  }
  const accountsStore = useAccountsStore()
  const status = useStatusStore()

  const findAccount = (id: string | null | undefined) => accountsStore.findAccount(id)
  const capableAccounts = () => accountsStore.accounts.filter((a) => supportsCalendarImport(a.provider))

  /** Where calendar invites go, as the registry keeps it and the calendar choices read it. */
  function registryTargets(): CalendarTargetFields {
    return {
      calendarTargetAccountId: s.calendarTargetAccountId.value,
      calendarTargetId: s.calendarTargetId.value,
      googleCalendarTargetId: s.googleCalendarTargetId.value,
      graphCalendarTargetId: s.graphCalendarTargetId.value,
      icloudCalendarTargetId: s.icloudCalendarTargetId.value,
      calendarTargetsByAccount: s.calendarTargetsByAccount.value,
    }
  }

  // --- the registry record ----------------------------------------------------------------

  /** The choices' part of the registry record the account list is saved in. */
  function registryFields() {
    return {
      calendarSyncEnabled: s.calendarSyncEnabled.value,
      ...registryTargets(),
      calendarInviteSourceAccountIds: [],
      calendarInviteSourceAccountIdsByDestination: s.calendarInviteSourceAccountIdsByDestination.value,
    }
  }

  /** Before the list is saved: only listed inboxes keep a calendar, and only capable ones take invitations. */
  function keepListed(mailboxIds: readonly string[], destinationIds: readonly string[]) {
    const listed = new Set(mailboxIds)
    const targets: Record<string, string> = {}
    for (const [id, calendar] of Object.entries(s.calendarTargetsByAccount.value)) {
      if (listed.has(id) && typeof calendar === 'string' && calendar.trim()) targets[id] = calendar
    }
    s.calendarTargetsByAccount.value = targets
    s.calendarInviteSourceAccountIdsByDestination.value = normalizeInviteSourcesByDestination(
      s.calendarInviteSourceAccountIdsByDestination.value,
      { mailboxIds: [...mailboxIds], destinationIds: [...destinationIds] },
    )
  }

  /** The choices of a loaded registry, restricted to the listed and the capable inboxes. */
  function applyRegistry(registry: InboxAccountRegistry, listed: ReadonlySet<string>, capable: ReadonlySet<string>) {
    s.calendarSyncEnabled.value = registry.calendarSyncEnabled
    const target = trimmedOrNull(registry.calendarTargetAccountId)
    s.calendarTargetAccountId.value = target && listed.has(target) ? target : null
    s.calendarTargetId.value = trimmedOrNull(registry.calendarTargetId)
    s.googleCalendarTargetId.value = trimmedOrNull(registry.googleCalendarTargetId)
    s.graphCalendarTargetId.value = trimmedOrNull(registry.graphCalendarTargetId)
    s.icloudCalendarTargetId.value = trimmedOrNull(registry.icloudCalendarTargetId)
    s.calendarTargetsByAccount.value = Object.fromEntries(
      Object.entries(registry.calendarTargetsByAccount).filter(([id]) => listed.has(id)),
    )
    s.calendarInviteSourceAccountIdsByDestination.value = normalizeInviteSourcesByDestination(
      registry.calendarInviteSourceAccountIdsByDestination,
      { mailboxIds: [...listed], destinationIds: [...capable] },
    )
  }

  /** All mailbox data forgotten: sync off, no choices. */
  function clear() {
    s.calendarSyncEnabled.value = false
    s.calendarTargetAccountId.value = null
    s.calendarTargetId.value = null
    s.googleCalendarTargetId.value = null
    s.graphCalendarTargetId.value = null
    s.icloudCalendarTargetId.value = null
    s.calendarTargetsByAccount.value = {}
    s.calendarInviteSourceAccountIdsByDestination.value = {}
  }

  // --- calendar choices --------------------------------------------------------------------

  /** The per-family field of a provider's calendar choice. */
  function familyField(provider: string | null | undefined) {
    if (provider === 'gmail') return s.googleCalendarTargetId
    if (provider === 'outlook_graph') return s.graphCalendarTargetId
    if (provider === 'apple_mail' || provider === 'icloud') return s.icloudCalendarTargetId
    return null
  }

  function getCalendarTargetIdForAccount(accountId: string | null = accountsStore.activeAccountId): string | null {
    const account = findAccount(accountId)
    return resolveAccountCalendarId(accountId, account?.provider ?? null, registryTargets())
  }

  function getConfiguredCalendarDestination(preferredAccountId: string | null = accountsStore.activeAccountId) {
    return chooseCalendarDestination(preferredAccountId, capableAccounts(), registryTargets())
  }

  function calendarAccount(accountId: string | null | undefined): InboxAccount {
    const account = findAccount(accountId)
    if (!account || !supportsCalendarImport(account.provider)) throw new Error(CALENDAR_TEXTS.noCalendarInbox)
    return account
  }

  async function loadCalendarTargets(options: { accountId?: string | null } = {}): Promise<CalendarSummary[]> {
    const id = options.accountId || getConfiguredCalendarDestination().accountId
    const account = findAccount(id)
    if (!account || !supportsCalendarImport(account.provider)) return []
    const reply = await accountsStore.withInboxSession(account, () =>
      apiRequest<{ calendars?: unknown }>(`${calendarApiPrefix(account.provider)}/calendar/list`),
    )
    return Array.isArray(reply?.calendars) ? (reply.calendars as CalendarSummary[]) : []
  }

  async function pollCalendarConsent(pendingToken: string, startedAt: number): Promise<void> {
    for (;;) {
      if (Date.now() - startedAt > CALENDAR_LIMIT_MS) throw new Error(CALENDAR_TEXTS.timedOut)
      let reply: PollReply
      try {
        reply = await apiRequest<PollReply>(`/sidecar/auth/poll/${encodeURIComponent(pendingToken)}`)
      } catch (failure) {
        const text = errorText(failure)
        // The service may not know the token yet: keep asking until the limit.
        if (!text.includes('404') && !text.includes('Unknown pending')) throw failure
        await sleep(CALENDAR_POLL_MS)
        continue
      }
      if (reply?.calendar_connected === true) return
      if (reply?.pending !== true) throw new Error(CALENDAR_TEXTS.failed)
      await sleep(CALENDAR_POLL_MS)
    }
  }

  async function linkGoogleCalendarForGmailAccount(accountId: string): Promise<void> {
    const account = findAccount(accountId)
    if (!account || account.provider !== 'gmail') throw new Error(CALENDAR_TEXTS.notGmail)
    const startedAt = Date.now()
    // The start needs that inbox's session; the poll needs none, so the
    // previous inbox is held again while the user is in the browser.
    const start = await accountsStore.withInboxSession(account, () =>
      apiRequest<CalendarStart>('/sidecar/auth/google-calendar/start', { method: 'POST', body: '{}' }),
    )
    if (!start?.success || !start.auth_url || !start.pending_token) throw new Error(CALENDAR_TEXTS.startFailed)
    await openExternalLink(start.auth_url, { failureMessage: CALENDAR_TEXTS.browserFailed })
    status.report(CALENDAR_TEXTS.browserHint, 'info')
    await pollCalendarConsent(start.pending_token, startedAt)
  }

  function isCalendarInviteSourceAllowed(sourceAccountId: string, destinationAccountId?: string | null): boolean {
    const source = String(sourceAccountId ?? '').trim()
    if (!source) return false
    const destination = String(destinationAccountId ?? '').trim() || getConfiguredCalendarDestination().accountId
    if (!destination) return false
    return (s.calendarInviteSourceAccountIdsByDestination.value[destination] ?? []).includes(source)
  }

  async function importInviteToTargetCalendar(
    icsText: string,
    options: { mailboxAccountId?: string | null } = {},
  ): Promise<CalendarImportResult> {
    if (!s.calendarSyncEnabled.value) throw new Error(CALENDAR_TEXTS.syncOff)
    const source = String(options.mailboxAccountId ?? '').trim() || accountsStore.activeAccountId || ''
    const destination = getConfiguredCalendarDestination()
    if (!isCalendarInviteSourceAllowed(source, destination.accountId)) throw new Error(CALENDAR_TEXTS.sourceNotEnabled)
    if (!destination.calendarId) throw new Error(CALENDAR_TEXTS.noCalendar)
    const account = calendarAccount(destination.accountId)
    return accountsStore.withInboxSession(account, () =>
      apiRequest<CalendarImportResult>(`${calendarApiPrefix(account.provider)}/calendar/import`, {
        method: 'POST',
        body: JSON.stringify({ calendar_id: destination.calendarId, ics_text: icsText }),
      }),
    )
  }

  async function toggleCalendarInviteMailboxForDestination(destinationAccountId: string, sourceAccountId: string) {
    const destination = String(destinationAccountId ?? '').trim()
    const source = String(sourceAccountId ?? '').trim()
    if (!destination || !source || !findAccount(source)) return
    if (!supportsCalendarImport(findAccount(destination)?.provider)) return
    const map = { ...s.calendarInviteSourceAccountIdsByDestination.value }
    const held = map[destination] ?? []
    const next = held.includes(source) ? held.filter((id) => id !== source) : [...held, source]
    if (next.length > 0) map[destination] = next
    else delete map[destination]
    s.calendarInviteSourceAccountIdsByDestination.value = map
    await accountsStore.persistAccountRegistry()
  }

  async function setCalendarSyncEnabled(enabled: boolean) {
    s.calendarSyncEnabled.value = !!enabled
    await accountsStore.persistAccountRegistry()
  }

  async function setCalendarDestinationAccountId(accountId: string | null) {
    if (accountId !== null && accountId !== undefined && !supportsCalendarImport(findAccount(accountId)?.provider)) {
      throw new Error(CALENDAR_TEXTS.notDestination)
    }
    s.calendarTargetAccountId.value = accountId ?? null
    s.calendarTargetId.value = null
    await accountsStore.persistAccountRegistry()
  }

  async function setCalendarTargetId(calendarId: string | null) {
    const id = trimmedOrNull(calendarId)
    s.calendarTargetId.value = id
    const destination = s.calendarTargetAccountId.value || getConfiguredCalendarDestination().accountId
    if (destination) {
      s.calendarTargetsByAccount.value = setAccountCalendarTarget(s.calendarTargetsByAccount.value, destination, id)
      const field = familyField(findAccount(destination)?.provider)
      if (field) field.value = id
    }
    await accountsStore.persistAccountRegistry()
  }

  async function disconnectCalendarAccount(accountId: string) {
    const account = findAccount(accountId)
    if (!account || !supportsCalendarImport(account.provider)) throw new Error(CALENDAR_TEXTS.notDestination)
    const targets = setAccountCalendarTarget(s.calendarTargetsByAccount.value, account.id, null)
    s.calendarTargetsByAccount.value = targets
    if (s.calendarTargetAccountId.value === account.id) {
      const next = capableAccounts().find((a) => a.id !== account.id && targets[a.id])
      s.calendarTargetAccountId.value = next?.id ?? null
      s.calendarTargetId.value = next ? targets[next.id] : null
    }
    s.googleCalendarTargetId.value = null
    s.graphCalendarTargetId.value = null
    s.icloudCalendarTargetId.value = null
    const sources = { ...s.calendarInviteSourceAccountIdsByDestination.value }
    delete sources[account.id]
    s.calendarInviteSourceAccountIdsByDestination.value = sources
    const destination = findAccount(s.calendarTargetAccountId.value)
    const field = familyField(destination?.provider)
    if (destination && field) field.value = trimmedOrNull(s.calendarTargetId.value) ?? targets[destination.id] ?? null
    await accountsStore.persistAccountRegistry()
  }

  function familySetter(provider: 'gmail' | 'outlook_graph' | 'icloud') {
    return async (calendarId: string | null) => {
      const id = trimmedOrNull(calendarId)
      familyField(provider)!.value = id
      const active = accountsStore.activeAccountId
      if (active) {
        s.calendarTargetsByAccount.value = setAccountCalendarTarget(s.calendarTargetsByAccount.value, active, id)
        if (!s.calendarTargetAccountId.value) {
          s.calendarTargetAccountId.value = active
          s.calendarTargetId.value = id
        }
      }
      await accountsStore.persistAccountRegistry()
    }
  }

  return {
    ...s,
    registryFields,
    keepListed,
    applyRegistry,
    clear,
    getCalendarTargetIdForAccount,
    getConfiguredCalendarDestination,
    loadCalendarTargets,
    linkGoogleCalendarForGmailAccount,
    importInviteToTargetCalendar,
    isCalendarInviteSourceAllowed,
    toggleCalendarInviteMailboxForDestination,
    setCalendarSyncEnabled,
    setCalendarDestinationAccountId,
    setCalendarTargetId,
    disconnectCalendarAccount,
    setGoogleCalendarTargetId: familySetter('gmail'),
    setGraphCalendarTargetId: familySetter('outlook_graph'),
    setIcloudCalendarTargetId: familySetter('icloud'),
  }
})

export type CalendarStore = ReturnType<typeof useCalendarStore>
