// The texts of the message list: row keys and element ids, the spoken row
// label and state, folder names, the search summary and the confirmations
// of row and bulk actions. Pure, so every text is checked without a page.
import { getSenderName } from '../../mail/pager/detail'
import { FOLDER_LABELS, messageTime } from '../../stores/shared'

export interface RowMessage {
  id: string
  subject?: string | null
  from?: string | null
  to?: string | null
  snippet?: string | null
  date?: string | null
  timestamp?: string | number | null
  is_unread?: boolean
  is_starred?: boolean
  attachments?: readonly unknown[] | null
  mailbox_account_id?: string | null
  mailbox_account_email?: string | null
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '')
const plural = (n: number, word: string) => `${word}${n === 1 ? '' : 's'}`

const HOUR_MS = 3_600_000

/** The folder's name; any other key is shown as it is. */
export function folderName(folder: string): string {
  return Object.hasOwn(FOLDER_LABELS, folder) ? FOLDER_LABELS[folder] : folder
}

export function folderLabel(folder: string, allInboxes: boolean): string {
  return allInboxes ? `${folderName(folder)} across all inboxes` : folderName(folder)
}

/** "<inbox id>:<message id>" in merged views, where one id can live in two inboxes; else the id. */
export function rowKey(message: Pick<RowMessage, 'id' | 'mailbox_account_id'>): string {
  return message.mailbox_account_id ? `${message.mailbox_account_id}:${message.id}` : message.id
}

/** The row key of the store's selection, in the form `rowKey` gives. */
export function selectedRowKey(selectedId: string | null | undefined, selectedAccountId: string | null | undefined): string {
  if (!selectedId) return ''
  return selectedAccountId ? `${selectedAccountId}:${selectedId}` : selectedId
}

/** Element ids of a row and its parts; blanks would split the id lists that point at them. */
export function rowElementIds(key: string) {
  const safe = key.replace(/\s/g, '_')
  const part = (name: string) => `message-${safe}-${name}`
  return {
    row: `message-row-${safe}`,
    from: part('from'),
    date: part('date'),
    subject: part('subject'),
    state: part('state'),
    snippet: part('snippet'),
    account: part('account'),
    attachments: part('attachments'),
  }
}

export const directionWord = (folder: string): 'to' | 'from' => (folder === 'sent' ? 'to' : 'from')

/** Whom the row is about: the recipients in Sent (when there are any), else the sender. */
export function counterpart(message: Pick<RowMessage, 'from' | 'to'>, folder: string): string {
  const to = text(message.to)
  return folder === 'sent' && to.trim() ? to : text(message.from)
}

/**
 * The sender's name; a list of bare addresses ("a@x, b@x") is named after its
 * first entry, since the name rule leaves such a text as it stands.
 */
export function displayName(counterpartText: string, senderName: (from: string) => string = getSenderName): string {
  const name = senderName(counterpartText)
  if (name === counterpartText && counterpartText.includes(',') && !counterpartText.includes('<')) {
    return counterpartText.split(',')[0].trim() || counterpartText
  }
  return name
}

export const subjectText = (message: Pick<RowMessage, 'subject'>): string => text(message.subject).trim() ? text(message.subject) : '(No Subject)'

export const previewText = (message: Pick<RowMessage, 'snippet'>): string => text(message.snippet).trim() || 'No preview available.'

export const attachmentCount = (message: Pick<RowMessage, 'attachments'>): number =>
  Array.isArray(message.attachments) ? message.attachments.length : 0

const DATE_STYLES = {
  time: { hour: '2-digit', minute: '2-digit' },
  weekday: { weekday: 'short' },
  day: { month: 'short', day: 'numeric' },
} as const satisfies Record<string, Intl.DateTimeFormatOptions>

// A long list formats hundreds of dates per render; formatters are costly to make.
const formatters = new Map<string, Intl.DateTimeFormat>()
function formatter(style: keyof typeof DATE_STYLES, locale?: string): Intl.DateTimeFormat {
  const key = `${style}\u0000${locale ?? ''}`
  let made = formatters.get(key)
  if (!made) formatters.set(key, (made = new Intl.DateTimeFormat(locale, DATE_STYLES[style])))
  return made
}

/** Time under 24 hours old, weekday under a week, else month and day; empty without a time. */
export function listDate(message: Pick<RowMessage, 'timestamp' | 'date'>, now: number, locale?: string): string {
  const time = messageTime({ timestamp: (message.timestamp ?? '') as string, date: text(message.date) })
  if (!time) return ''
  const age = now - time
  const style = age < 24 * HOUR_MS ? 'time' : age < 168 * HOUR_MS ? 'weekday' : 'day'
  return formatter(style, locale).format(time)
}

export interface RowContext {
  folder: string
  allInboxes: boolean
  now: number
  locale?: string
  senderName?: (from: string) => string
  /** The row's name and date when the caller has them already. */
  name?: string
  date?: string
}

/** The name a row is read by: who, what, flags, inbox, attachments and when. */
export function rowLabel(message: RowMessage, ctx: RowContext): string {
  const name = ctx.name ?? displayName(counterpart(message, ctx.folder), ctx.senderName)
  const subject = text(message.subject).trim() ? text(message.subject) : 'No subject'
  const files = attachmentCount(message)
  const account = ctx.allInboxes ? text(message.mailbox_account_email) : ''
  return [
    message.is_unread ? 'Unread message' : 'Read message',
    name ? `${directionWord(ctx.folder)} ${name}` : '',
    `subject: ${subject}`,
    message.is_starred ? 'starred' : '',
    account ? `account ${account}` : '',
    files > 0 ? `with ${files} ${plural(files, 'attachment')}` : '',
    ctx.date ?? listDate(message, ctx.now, ctx.locale),
  ]
    .filter(Boolean)
    .join(', ')
}

export function rowStateText(message: Pick<RowMessage, 'is_unread' | 'is_starred'>, selected: boolean): string {
  const parts = [selected ? 'Currently selected.' : '', message.is_unread ? 'Unread.' : '', message.is_starred ? 'Starred.' : '']
  return parts.filter(Boolean).join(' ') || 'Ready to open.'
}

export const attachmentsText = (n: number): string => `Has ${n} ${plural(n, 'attachment')}.`

export const rowTexts = {
  checkbox: (who: string, subject: string) => `Select message ${who} with subject ${subject}`,
  star: (starred: boolean) => (starred ? 'Remove star from message' : 'Star this message'),
  opened: (who: string, subject: string) => `Opened message ${who}. ${subject}.`,
  starred: (who: string, wasStarred: boolean) => (wasStarred ? `Removed star from message ${who}.` : `Starred message ${who}.`),
}

export const listLabel = (count: number): string => `Message list, ${count} messages`

export interface SummaryState {
  loading: boolean
  searchActive: boolean
  query: string
  folderLabel: string
  estimate: number
  visibleCount: number
  currentPage: number
  totalPages: number
}

/** The hidden summary of the messages tab, also spoken after searches and loads. */
export function searchSummary(state: SummaryState): string {
  if (state.loading) return state.searchActive ? `Searching ${state.folderLabel}.` : 'Loading messages.'
  if (state.searchActive) {
    let summary =
      `Showing results for ${state.query.trim()} in ${state.folderLabel}. ` +
      `${state.estimate} matching ${plural(state.estimate, 'message')}. ${state.visibleCount} shown on this page.`
    if (state.totalPages > 1) summary += ` Page ${state.currentPage} of ${state.totalPages}.`
    return summary
  }
  return `${state.visibleCount} messages shown in ${state.folderLabel}.`
}

/** What a finished folder load says. */
export const loadedSummary = (visibleCount: number, label: string): string =>
  visibleCount === 0 ? 'This folder is empty.' : `${visibleCount} messages shown in ${label}.`

export const matchingLine = (estimate: number): string => `${estimate} matching ${plural(estimate, 'message')}`

export type BulkAction = 'read' | 'unread' | 'archive' | 'spam' | 'delete'

/** The confirmation of a bulk action for the n messages it changed. */
export function bulkStatus(action: BulkAction, n: number): string {
  const messages = `${n} ${plural(n, 'message')}`
  switch (action) {
    case 'read':
      return `Marked ${messages} as read.`
    case 'unread':
      return `Marked ${messages} as unread.`
    case 'archive':
      return `Archived ${messages}.`
    case 'spam':
      return `Marked ${messages} as spam.`
    case 'delete':
      return `Deleted ${messages}.`
  }
}

export const selectionCountText = (n: number): string => `${n} ${plural(n, 'message')} selected`

export const bulkDeleteQuestion = (n: number) => ({
  title: 'Delete selected messages?',
  description: `This will move ${n} selected ${plural(n, 'message')} to trash.`,
  confirmLabel: 'Delete messages',
  cancelLabel: 'Keep messages',
  priority: 'danger',
})

/** Bulk buttons a folder offers: no Spam in spam and trash, no Delete in trash. */
export function bulkActionsFor(folder: string): BulkAction[] {
  const actions: BulkAction[] = ['read', 'unread', 'archive']
  if (folder !== 'spam' && folder !== 'trash') actions.push('spam')
  if (folder !== 'trash') actions.push('delete')
  return actions
}
