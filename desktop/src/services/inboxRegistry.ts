import { isDesktopRuntime } from '../platform/bridge'

export const INBOX_REGISTRY_KEY = 'ostrafen_inbox_accounts'
export const ALL_INBOXES_ID = '__all_inboxes__'

export interface InboxAccount {
  id: string
  userEmail: string
  provider: string
  token?: string
  sessionId?: string
  addedAt?: unknown
  lastUsedAt?: unknown
  displayOrder?: number
  [key: string]: unknown
}

export type IdMap = Record<string, string>

export interface CalendarTargetFields {
  calendarTargetAccountId?: string | null
  calendarTargetId?: string | null
  googleCalendarTargetId?: string | null
  graphCalendarTargetId?: string | null
  icloudCalendarTargetId?: string | null
  calendarTargetsByAccount?: unknown
}

export interface InboxAccountRegistry {
  activeAccountId: string | null
  defaultMailboxId: string | null
  defaultSendFromMailboxId: string | null
  accounts: InboxAccount[]
  calendarSyncEnabled: boolean
  calendarTargetAccountId: string | null
  calendarTargetId: string | null
  googleCalendarTargetId: string | null
  graphCalendarTargetId: string | null
  icloudCalendarTargetId: string | null
  calendarTargetsByAccount: IdMap
  calendarInviteSourceAccountIds: string[]
  calendarInviteSourceAccountIdsByDestination: Record<string, string[]>
}

export function emptyInboxAccountRegistry(): InboxAccountRegistry {
  return {
    activeAccountId: null,
    defaultMailboxId: null,
    defaultSendFromMailboxId: null,
    accounts: [],
    calendarSyncEnabled: false,
    calendarTargetAccountId: null,
    calendarTargetId: null,
    googleCalendarTargetId: null,
    graphCalendarTargetId: null,
    icloudCalendarTargetId: null,
    calendarTargetsByAccount: {},
    calendarInviteSourceAccountIds: [],
    calendarInviteSourceAccountIdsByDestination: {},
  }
}

const CALENDAR_PREFIXES: Record<string, string> = {
  gmail: '/gmail',
  outlook_graph: '/graph',
  apple_mail: '/apple',
  icloud: '/imap',
}

/** Route prefix of the provider's calendar routes on the mail API service; null when it has none. */
export function calendarApiPrefix(provider: string | null | undefined): string | null {
  return (provider && Object.hasOwn(CALENDAR_PREFIXES, provider) && CALENDAR_PREFIXES[provider]) || null
}

export const supportsCalendarImport = (provider: string | null | undefined): boolean => calendarApiPrefix(provider) !== null

const isPlainMap = (value: unknown): value is Record<string, unknown> => {
  if (!value || typeof value !== 'object' || Array.isArray(value)) return false
  const proto = Object.getPrototypeOf(value)
  return proto === Object.prototype || proto === null
}

/** Trimmed text, or null when it is not text or empty. */
function cleanId(value: unknown): string | null {
  if (typeof value !== 'string') return null
  const trimmed = value.trim()
  return trimmed || null
}

export function cleanIdMap(value: unknown, allowedKeys?: readonly string[]): IdMap {
  const out: IdMap = {}
  if (!isPlainMap(value)) return out
  const allowed = allowedKeys ? new Set(allowedKeys) : null
  for (const [key, raw] of Object.entries(value)) {
    if (!key || (allowed && !allowed.has(key))) continue
    const id = cleanId(raw)
    if (id) out[key] = id
  }
  return out
}

export function setAccountCalendarTarget(map: unknown, inboxId: string | null | undefined, calendarId: string | null | undefined): IdMap {
  const out = cleanIdMap(map)
  if (!inboxId) return out
  const id = cleanId(calendarId)
  if (id) out[inboxId] = id
  else delete out[inboxId]
  return out
}

/** The older one-per-provider calendar choice for a provider. */
function providerCalendarId(provider: string | null | undefined, fields: CalendarTargetFields): string | null {
  switch (provider) {
    case 'gmail':
      return cleanId(fields.googleCalendarTargetId)
    case 'outlook_graph':
      return cleanId(fields.graphCalendarTargetId)
    case 'apple_mail':
    case 'icloud':
      return cleanId(fields.icloudCalendarTargetId)
    default:
      return null
  }
}

export function resolveAccountCalendarId(
  inboxId: string | null | undefined,
  provider: string | null | undefined,
  fields: CalendarTargetFields,
): string | null {
  const id = typeof inboxId === 'string' ? inboxId.trim() : ''
  const byAccount = cleanIdMap(fields.calendarTargetsByAccount)
  if (id && byAccount[id]) return byAccount[id]
  const targetAccount = cleanId(fields.calendarTargetAccountId)
  const single = cleanId(fields.calendarTargetId)
  if (id ? targetAccount === id && single : single) return single
  if (!id || targetAccount === id) return providerCalendarId(provider, fields)
  return null
}

export interface CalendarDestination<A extends { id: string; provider: string }> {
  accountId: string | null
  account: A | null
  calendarId: string | null
}

export function chooseCalendarDestination<A extends { id: string; provider: string }>(
  preferredAccountId: string | null | undefined,
  accounts: readonly A[],
  fields: CalendarTargetFields,
): CalendarDestination<A> {
  const capable = accounts.filter((a) => supportsCalendarImport(a.provider))
  const targetAccount = cleanId(fields.calendarTargetAccountId)
  const account =
    capable.find((a) => a.id === targetAccount) ?? capable.find((a) => a.id === preferredAccountId) ?? capable[0] ?? null
  const calendarId = cleanId(fields.calendarTargetId) ?? resolveAccountCalendarId(account?.id, account?.provider, fields)
  return { accountId: account?.id ?? null, account, calendarId }
}

export function normalizeInviteSourcesByDestination(
  value: unknown,
  { mailboxIds, destinationIds }: { mailboxIds: readonly string[]; destinationIds: readonly string[] },
): Record<string, string[]> {
  const out: Record<string, string[]> = {}
  if (!isPlainMap(value)) return out
  const mailboxes = new Set(mailboxIds)
  const destinations = new Set(destinationIds)
  for (const [destination, sources] of Object.entries(value)) {
    if (!destinations.has(destination) || !Array.isArray(sources)) continue
    const kept = sources.filter((id): id is string => typeof id === 'string' && mailboxes.has(id))
    if (kept.length > 0) out[destination] = kept
  }
  return out
}

function cleanAccounts(value: unknown): InboxAccount[] {
  if (!Array.isArray(value)) return []
  const out: InboxAccount[] = []
  for (const entry of value) {
    if (!entry || typeof entry !== 'object') continue
    const raw = entry as Record<string, unknown>
    if (typeof raw.id !== 'string' || typeof raw.userEmail !== 'string' || typeof raw.provider !== 'string') continue
    const account = { ...raw } as InboxAccount
    if (typeof raw.token !== 'string') delete account.token
    if (typeof raw.displayOrder !== 'number' || !Number.isFinite(raw.displayOrder)) delete account.displayOrder
    out.push(account)
  }
  return out
}

export function normalizeInboxAccountRegistry(value: unknown): InboxAccountRegistry {
  const input = (value && typeof value === 'object' && !Array.isArray(value) ? value : {}) as Record<string, unknown>
  const registry = emptyInboxAccountRegistry()
  const accounts = cleanAccounts(input.accounts)
  const ids = accounts.map((a) => a.id)
  const listed = new Set(ids)
  const first = ids[0] ?? null
  const isListed = (id: unknown): id is string => typeof id === 'string' && listed.has(id)

  registry.accounts = accounts
  registry.activeAccountId = isListed(input.activeAccountId) ? input.activeAccountId : first
  registry.defaultMailboxId =
    input.defaultMailboxId === ALL_INBOXES_ID || isListed(input.defaultMailboxId) ? (input.defaultMailboxId as string) : first
  registry.defaultSendFromMailboxId = isListed(input.defaultSendFromMailboxId) ? input.defaultSendFromMailboxId : null
  registry.calendarSyncEnabled = Boolean(input.calendarSyncEnabled)

  const targetAccount = cleanId(input.calendarTargetAccountId)
  registry.calendarTargetAccountId = targetAccount && listed.has(targetAccount) ? targetAccount : null
  registry.calendarTargetId = cleanId(input.calendarTargetId)
  registry.googleCalendarTargetId = cleanId(input.googleCalendarTargetId)
  registry.graphCalendarTargetId = cleanId(input.graphCalendarTargetId)
  registry.icloudCalendarTargetId = cleanId(input.icloudCalendarTargetId)
  registry.calendarTargetsByAccount = cleanIdMap(input.calendarTargetsByAccount, ids)

  // The single target of older registries becomes that inbox's entry.
  const targetInbox = accounts.find((a) => a.id === registry.calendarTargetAccountId)
  if (targetInbox) {
    const calendarId = registry.calendarTargetId ?? providerCalendarId(targetInbox.provider, registry)
    if (calendarId) registry.calendarTargetsByAccount[targetInbox.id] = calendarId
  }

  const capable = accounts.filter((a) => supportsCalendarImport(a.provider))
  if (Object.hasOwn(input, 'calendarInviteSourceAccountIdsByDestination')) {
    registry.calendarInviteSourceAccountIdsByDestination = normalizeInviteSourcesByDestination(
      input.calendarInviteSourceAccountIdsByDestination,
      { mailboxIds: ids, destinationIds: capable.map((a) => a.id) },
    )
  } else if (Array.isArray(input.calendarInviteSourceAccountIds) && input.calendarInviteSourceAccountIds.length > 0) {
    // Older registries kept one source list for the one target.
    const sources = input.calendarInviteSourceAccountIds.filter(isListed)
    const hasCalendar = (a: InboxAccount) => Boolean(registry.calendarTargetsByAccount[a.id])
    const destination =
      capable.find((a) => a.id === registry.calendarTargetAccountId && hasCalendar(a)) ?? capable.find(hasCalendar) ?? capable[0]
    if (destination && sources.length > 0) registry.calendarInviteSourceAccountIdsByDestination = { [destination.id]: sources }
  }
  registry.calendarInviteSourceAccountIds = []
  return registry
}

// ---------------------------------------------------------------------------
// Storage: a plain browser keeps it; the desktop runtime holds no copy at all.

export async function loadInboxAccountRegistry(): Promise<InboxAccountRegistry> {
  if (typeof window === 'undefined') return emptyInboxAccountRegistry()
  try {
    if (isDesktopRuntime()) {
      localStorage.removeItem(INBOX_REGISTRY_KEY)
      return emptyInboxAccountRegistry()
    }
    const text = localStorage.getItem(INBOX_REGISTRY_KEY)
    return text === null ? emptyInboxAccountRegistry() : normalizeInboxAccountRegistry(JSON.parse(text))
  } catch (error) {
    console.warn('[Ostrafen] Failed to read local inbox account registry:', error)
    return emptyInboxAccountRegistry()
  }
}

/** Cleans and stores the registry; resolves with the cleaned copy. */
export async function saveInboxAccountRegistry(registry: unknown): Promise<InboxAccountRegistry> {
  const cleaned = normalizeInboxAccountRegistry(registry)
  if (typeof window === 'undefined') return cleaned
  try {
    if (isDesktopRuntime()) localStorage.removeItem(INBOX_REGISTRY_KEY)
    else localStorage.setItem(INBOX_REGISTRY_KEY, JSON.stringify(cleaned))
  } catch (error) {
    console.warn('[Ostrafen] Failed to write local inbox account registry:', error)
  }
  return cleaned
}

export async function clearInboxAccountRegistry(): Promise<void> {
  await saveInboxAccountRegistry(emptyInboxAccountRegistry())
}
