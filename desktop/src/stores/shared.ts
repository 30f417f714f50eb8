// Pure helpers of the mail stores: folder keys, mailbox keys, account ids,
// message order and the snapshot record the stores keep per inbox folder.
import type { MailLabel, MailProfile } from '../mail/pager/mailboxPager'
import { messageTime } from '../mail/mailDate'
import { STANDARD_FOLDERS } from '../mail/folders'
import type { MailMessage } from '../mail/pager/normalize'
import { ACCESSIBILITY_SETTINGS_KEY } from '../a11y/accessibilitySettings'
import { errorText } from '../platform/raceWithTimeout'

import { ALL_INBOXES_ID } from '../services/inboxRegistry'

export { ALL_INBOXES_ID }

export const PAGE_SIZE = 25
/** Per-inbox page size of All Inboxes walks and searches. */
export const MERGE_PAGE_SIZE = 50
export const PRELOAD_FOLDERS: readonly string[] = STANDARD_FOLDERS
export const COUNTED_FOLDERS = [...STANDARD_FOLDERS, 'all'] as const

export { MISSING_SESSION_TEXT } from '../mail/folderPage'
export const INBOX_GONE_TEXT = 'That inbox is no longer available.'
export const ACCOUNT_DELETED_TEXT = 'Your Ostrafen account was deleted. This device has been signed out.'
export const NO_INBOX_TEXT = 'Add an inbox first.'
export const NO_MAILBOX_DATA_TEXT = 'The selected inbox did not return mailbox data.'

// The status line's types are its own; the store fills it.
export type { StatusOptions, StatusTone } from '../services/statusLine'
export type MailboxScope = 'account' | 'all'
export type FolderEstimates = Record<string, number>

// Folder names live with the folders.
export { folderLabel } from '../mail/folders'

/** "all" stands for the inbox of All Inboxes wherever a folder is opened. */
export const normalizeFolder = (folder: string | null | undefined): string => (!folder || folder === 'all' ? 'inbox' : folder)

export function zeroFolderEstimates(): FolderEstimates {
  return Object.fromEntries(COUNTED_FOLDERS.map((folder) => [folder, 0]))
}

/** "<provider>:<address trimmed, lower-cased>"; one provider and address is one account. */
export const inboxAccountId = (provider: string, address: string): string => `${provider}:${address.trim().toLowerCase()}`

/** Keeps `run` under `key` while it runs, so that later callers join it. */
export function holdWhileRunning<V extends Promise<unknown>>(map: Map<string, V>, key: string, run: V): V {
  map.set(key, run)
  afterSettled(run, () => {
    if (map.get(key) === run) map.delete(key)
  })
  return run
}

/** Calls `forget` once `run` has settled, whatever its outcome. */
export function afterSettled(run: Promise<unknown>, forget: () => void): void {
  void run.finally(forget).catch(() => undefined)
}

/** Inboxes that can be asked: those with a session id or a token, in display order. */
export const participating = <A extends { sessionId?: string; token?: string }>(accounts: readonly A[]): A[] =>
  accounts.filter((a) => !!a.sessionId || !!a.token)

/** A message carrying its inbox, so that merged rows and actions reach the right one. */
export function markWithInbox(message: MailMessage, account: { id: string; userEmail: string; provider: string }): MailMessage {
  if (
    message.mailbox_account_id === account.id &&
    message.mailbox_account_email === account.userEmail &&
    message.mailbox_account_provider === account.provider
  ) {
    return message
  }
  return {
    ...message,
    mailbox_account_id: account.id,
    mailbox_account_email: account.userEmail,
    mailbox_account_provider: account.provider,
  }
}

/** "all:<folder>" in All Inboxes, else "account:<id or none>:<folder>". */
export function mailboxKey(scope: MailboxScope, accountId: string | null, folder: string): string {
  return scope === 'all' ? `all:${folder}` : `account:${accountId ?? 'none'}:${folder}`
}

/** The key of a message across inboxes. */
export const messageKey = (accountId: string | null | undefined, id: string): string => `${accountId ?? ''}:${id}`

/** Newest first; equal times keep their order (the sort is stable). */
export function sortNewestFirst<T extends Pick<MailMessage, 'timestamp' | 'date'>>(list: readonly T[]): T[] {
  return list
    .map((message, index) => ({ message, index, time: messageTime(message) }))
    .sort((a, b) => b.time - a.time || a.index - b.index)
    .map((entry) => entry.message)
}

/** The store's copy of one folder of one inbox (or the merge of a folder). */
export interface FolderSnapshot {
  profile: MailProfile | null
  labels: MailLabel[]
  messages: MailMessage[]
  nextPageToken: string | null
  resultSizeEstimate: number
  pageSize: number
  cachedAt: number
}

export interface PageResult {
  messages: MailMessage[]
  nextPageToken: string | null
  resultSizeEstimate: number
}

/** Page size of a mailbox payload: `pageSize`, else `max_results`, else `maxResults`, else the fallback. */
export function payloadPageSize(payload: unknown, fallback: number): number {
  const record = (payload && typeof payload === 'object' ? payload : {}) as Record<string, unknown>
  for (const value of [record.pageSize, record.max_results, record.maxResults, fallback]) {
    const size = Number(value)
    if (value !== null && value !== undefined && value !== '' && Number.isFinite(size) && size > 0) return size
  }
  return PAGE_SIZE
}

/** All Inboxes when chosen and any inbox exists; else the chosen inbox when listed; else the first. */
export function resolveDefaultMailbox(accountIds: readonly string[], chosen: string | null): string | null {
  if (chosen === ALL_INBOXES_ID && accountIds.length > 0) return ALL_INBOXES_ID
  if (chosen && accountIds.includes(chosen)) return chosen
  return accountIds[0] ?? null
}

/** The composer's draft. */
export interface ComposeDraft {
  to: string
  cc: string
  bcc: string
  subject: string
  body: string
  isHtml: boolean
  fromAccountId: string
}

/** "formatting" when the stored accessibility record asks for it, else "plainText". */
export function defaultComposeMode(): 'formatting' | 'plainText' {
  try {
    const record: unknown = JSON.parse(localStorage.getItem(ACCESSIBILITY_SETTINGS_KEY) ?? 'null')
    return (record as { defaultComposeMode?: unknown } | null)?.defaultComposeMode === 'formatting' ? 'formatting' : 'plainText'
  } catch {
    return 'plainText'
  }
}

const HTML_ESCAPES: Readonly<Record<string, string>> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' }

/** Text as formatting HTML: its markup stays text, each line break becomes <br>. */
export function textToDraftHtml(text: string): string {
  return text.replace(/[&<>"]/g, (c) => HTML_ESCAPES[c]!).replace(/\r\n|\r|\n/g, '<br>')
}

/** The body is text; in formatting mode it is written as HTML that shows that text. */
export function newComposeDraft(fields: Partial<Omit<ComposeDraft, 'isHtml'>> = {}): ComposeDraft {
  const isHtml = defaultComposeMode() === 'formatting'
  const body = fields.body ?? ''
  return {
    to: fields.to ?? '',
    cc: fields.cc ?? '',
    bcc: fields.bcc ?? '',
    subject: fields.subject ?? '',
    body: isHtml ? textToDraftHtml(body) : body,
    isHtml,
    fromAccountId: fields.fromAccountId ?? '',
  }
}

/** The `detail` of a JSON body that ends the failure text, else the text, else "Request failed.". */
export function readErrorDetail(error: unknown): string {
  const text = error === undefined || error === null ? '' : errorText(error)
  const start = text.indexOf('{')
  if (start >= 0 && text.trimEnd().endsWith('}')) {
    for (let at = start; at >= 0; at = text.indexOf('{', at + 1)) {
      try {
        const body: unknown = JSON.parse(text.slice(at))
        const detail = (body as { detail?: unknown } | null)?.detail
        if (detail !== undefined && detail !== null) return typeof detail === 'string' ? detail : JSON.stringify(detail)
        break
      } catch {
        // a brace inside the text; try the next one
      }
    }
  }
  return text || 'Request failed.'
}
