// Compose suggestions, the contacts pipeline and calendar choices.
// Suggestions come from the people the user wrote to: recipients of sent
// mail and drafts seen here are kept on the device, handed to the service's
// correspondent store, and the service's full list is merged back, so
// composing works from local data when the service is away.
import { computed, ref } from 'vue'
import { apiRequest, getMailToken } from '../../api/mailApi'
import type { MailMessage } from '../../mail/pager/normalize'
import { collectSentRecipients, type CollectedRecipient } from '../../services/addressList'
import {
  calendarApiPrefix,
  chooseCalendarDestination,
  resolveAccountCalendarId,
  setAccountCalendarTarget,
  supportsCalendarImport,
  type CalendarTargetFields,
} from '../../services/inboxRegistry'
import {
  clearMergedContacts,
  mergeContactSuggestions,
  readMergedContacts,
  writeMergedContacts,
  type MergedContact,
} from '../../services/mergedContacts'
import { openExternalLink } from '../../services/openExternalLink'
import { errorText } from '../../platform/raceWithTimeout'
import { isNormalCorrespondentContact } from '../../services/senderFilter'
import { calendarTargetFields, type EmailContext, type InboxAccount } from './context'
import { withInboxSession } from './inboxSession'
import { useProductAccountStore } from '../productAccount'
import { useStatusStore } from '../status'

export const PIPELINE_DELAY_MS = 1_200
export const INGEST_CHUNK = 1_000
export const CALENDAR_POLL_MS = 1_500
export const CALENDAR_LIMIT_MS = 300_000
const EXPORT_LIMIT = 50_000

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

/** One entry per inbox, thread and message; a later copy replaces an earlier one. */
function uniqueMessages(lists: readonly (readonly MailMessage[])[]): MailMessage[] {
  const byKey = new Map<string, MailMessage>()
  for (const list of lists) {
    for (const message of list) byKey.set(`${message.mailbox_account_id ?? ''}\u0000${message.thread_id}\u0000${message.id}`, message)
  }
  return [...byKey.values()]
}

export function createContacts(ctx: EmailContext) {
  const s = ctx.state
  const status = useStatusStore()
  const productAccount = useProductAccountStore()
  const pager = ctx.pager
  const calls = ctx.calls
  const memory = ctx.contactsMemory

  const mergedSentContacts = ref<MergedContact[]>(readMergedContacts())

  const findAccount = (id: string | null | undefined): InboxAccount | undefined =>
    id ? s.accounts.value.find((a) => a.id === id) : undefined
  const activeAccount = () => findAccount(s.activeAccountId.value)
  const capableAccounts = () => s.accounts.value.filter((a) => supportsCalendarImport(a.provider))
  const hasInboxSession = () => s.isAuthenticated.value && !!getMailToken()

  // --- suggestions ---------------------------------------------------------------------

  const correspondentSourceMessages = computed<MailMessage[]>(() => {
    const all = s.mailboxScope.value === 'all'
    void pager.searchPoolRevision.value
    return uniqueMessages([
      pager.messages.value,
      all ? [] : pager.getSearchMatchPool(s.currentFolder.value),
      calls.pageResult().messages,
      all ? (ctx.allInboxesMemory.snapshots.get(s.currentFolder.value)?.messages ?? []) : [],
      s.searchResults.value,
    ])
  })

  function mergeSentContacts(collected: readonly CollectedRecipient[]) {
    if (collected.length === 0) return
    mergedSentContacts.value = mergeContactSuggestions(mergedSentContacts.value, collected)
    writeMergedContacts(mergedSentContacts.value)
  }

  function clearMergedContactSuggestions() {
    mergedSentContacts.value = []
    clearMergedContacts()
  }

  function searchSentContactsForCompose(query: string, limit = 8): MergedContact[] {
    const wanted = String(query ?? '').trim().toLowerCase()
    if (!wanted) return []
    const found: MergedContact[] = []
    for (const contact of mergedSentContacts.value) {
      if (found.length >= limit) break
      if (!isNormalCorrespondentContact(contact.email, contact.displayName)) continue
      if (contact.email.includes(wanted) || contact.displayName.toLowerCase().includes(wanted)) found.push(contact)
    }
    return found
  }

  // --- the contacts pipeline ---------------------------------------------------------------

  const pipelineBlocked = () => productAccount.showOstrafenAccountOnboarding || !s.isAuthenticated.value

  function scheduleContactsPipeline(delayMs = PIPELINE_DELAY_MS) {
    if (typeof window === 'undefined' || pipelineBlocked()) return
    if (memory.pipelineTimer !== null) clearTimeout(memory.pipelineTimer)
    memory.pipelineTimer = setTimeout(
      () => {
        memory.pipelineTimer = null
        void runContactsPipeline()
      },
      Math.max(0, Math.round(Number(delayMs) || 0)),
    )
  }

  async function pipelineRun(): Promise<void> {
    if (pipelineBlocked() || !hasInboxSession()) return
    const sources = uniqueMessages([correspondentSourceMessages.value, pager.getCachedSentDraftMessagesForCorrespondents()])
    const collected = collectSentRecipients(sources)
    mergeSentContacts(collected)

    for (let start = 0; start < collected.length; start += INGEST_CHUNK) {
      try {
        await apiRequest('/contacts/correspondents/ingest', {
          method: 'POST',
          body: JSON.stringify({ addresses: collected.slice(start, start + INGEST_CHUNK) }),
        })
      } catch (failure) {
        console.debug('[EmailStore] Correspondent ingest stopped:', errorText(failure))
        break
      }
    }
    // Only a Gmail API mailbox has a sent scan; an app-password Gmail inbox is IMAP.
    if ((activeAccount()?.provider ?? s.provider.value) === 'gmail') {
      await apiRequest('/contacts/correspondents/sync-sent?max_messages=50000', { method: 'POST' }).catch((failure) =>
        console.debug('[EmailStore] Sent scan skipped:', errorText(failure)),
      )
    }
    try {
      const reply = await apiRequest<{ contacts?: { email?: unknown; display_name?: unknown }[] }>(
        `/contacts/correspondents/export?limit=${EXPORT_LIMIT}`,
      )
      const exported = (Array.isArray(reply?.contacts) ? reply.contacts : []).map((c) => ({
        email: typeof c?.email === 'string' ? c.email : '',
        display_name: typeof c?.display_name === 'string' ? c.display_name : '',
      }))
      mergeSentContacts(exported)
    } catch (failure) {
      console.debug('[EmailStore] Correspondent export skipped:', errorText(failure))
    }
  }

  /** Runs after the previous run ended; never fails its caller. */
  function runContactsPipeline(): Promise<void> {
    const run = memory.pipelineChain.then(pipelineRun).catch((failure) => {
      console.debug('[EmailStore] Contacts pipeline ended:', errorText(failure))
    })
    memory.pipelineChain = run
    return run
  }

  // --- calendar choices --------------------------------------------------------------------

  const calendarFields = (): CalendarTargetFields => calendarTargetFields(s)

  /** The per-family field of a provider's calendar choice. */
  function familyField(provider: string | null | undefined) {
    if (provider === 'gmail') return s.googleCalendarTargetId
    if (provider === 'outlook_graph') return s.graphCalendarTargetId
    if (provider === 'apple_mail' || provider === 'icloud') return s.icloudCalendarTargetId
    return null
  }

  function getCalendarTargetIdForAccount(accountId: string | null = s.activeAccountId.value): string | null {
    const account = findAccount(accountId)
    return resolveAccountCalendarId(accountId, account?.provider ?? null, calendarFields())
  }

  function getConfiguredCalendarDestination(preferredAccountId: string | null = s.activeAccountId.value) {
    return chooseCalendarDestination(preferredAccountId, capableAccounts(), calendarFields())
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
    const reply = await withInboxSession(ctx, account, () =>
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
    const start = await withInboxSession(ctx, account, () =>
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
    const source = String(options.mailboxAccountId ?? '').trim() || s.activeAccountId.value || ''
    const destination = getConfiguredCalendarDestination()
    if (!isCalendarInviteSourceAllowed(source, destination.accountId)) throw new Error(CALENDAR_TEXTS.sourceNotEnabled)
    if (!destination.calendarId) throw new Error(CALENDAR_TEXTS.noCalendar)
    const account = calendarAccount(destination.accountId)
    return withInboxSession(ctx, account, () =>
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
    await calls.persistAccountRegistry()
  }

  async function setCalendarSyncEnabled(enabled: boolean) {
    s.calendarSyncEnabled.value = !!enabled
    await calls.persistAccountRegistry()
  }

  async function setCalendarDestinationAccountId(accountId: string | null) {
    if (accountId !== null && accountId !== undefined && !supportsCalendarImport(findAccount(accountId)?.provider)) {
      throw new Error(CALENDAR_TEXTS.notDestination)
    }
    s.calendarTargetAccountId.value = accountId ?? null
    s.calendarTargetId.value = null
    await calls.persistAccountRegistry()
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
    await calls.persistAccountRegistry()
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
    await calls.persistAccountRegistry()
  }

  function familySetter(provider: 'gmail' | 'outlook_graph' | 'icloud') {
    return async (calendarId: string | null) => {
      const id = trimmedOrNull(calendarId)
      familyField(provider)!.value = id
      const active = s.activeAccountId.value
      if (active) {
        s.calendarTargetsByAccount.value = setAccountCalendarTarget(s.calendarTargetsByAccount.value, active, id)
        if (!s.calendarTargetAccountId.value) {
          s.calendarTargetAccountId.value = active
          s.calendarTargetId.value = id
        }
      }
      await calls.persistAccountRegistry()
    }
  }

  Object.assign(calls, { scheduleContactsPipeline, runContactsPipeline, clearMergedContactSuggestions, mergeSentContacts })

  return {
    scheduleContactsPipeline,
    mergedSentContacts,
    correspondentSourceMessages,
    searchSentContactsForCompose,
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
}
