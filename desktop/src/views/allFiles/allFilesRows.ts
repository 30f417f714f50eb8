// The rows, order, pages and spoken texts of the All Files list: every
// attachment of the loaded messages, one row per file.
import type { AttachmentInfo } from '../../mail/attachments'
import { badgeDateText, messageTime } from '../../mail/mailDate'
import { formatFileSize } from '../../services/attachmentSave'

export type AttachmentSortKey = 'date' | 'name' | 'size' | 'type' | 'sender'
export type SortDirection = 'asc' | 'desc'
export type CorrespondentFilter = 'all' | 'received_only' | 'sent_only'

export const DEFAULT_ATTACHMENT_PAGE_SIZE = 25

export interface FileMessage {
  id: string
  subject?: string | null
  from?: string | null
  to?: string | null
  cc?: string | null
  bcc?: string | null
  snippet?: string | null
  date?: string | null
  timestamp?: number | string | null
  labels?: string[] | null
  attachments?: (AttachmentInfo | null | undefined)[] | null
  mailbox_account_id?: string | null
  mailbox_account_email?: string | null
  mailbox_source_folder?: string | null
}

export interface ParsedAddress {
  email: string
  displayName?: string | null
}

/** What the rows need of the store and of the address-list parser. */
export interface RowContext {
  currentFolder: string
  /** The store's own address of the signed-in inbox. */
  userEmail: string | null | undefined
  accounts: readonly { id: string; userEmail: string }[]
  getSenderEmail: (from: string) => string
  getSenderName: (from: string) => string
  parseAddressList: (text: string) => ParsedAddress[]
}

export interface AttachmentRow<M extends FileMessage = FileMessage> {
  key: string
  message: M
  attachment: AttachmentInfo
  position: number
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '')
const OUTGOING_FOLDERS = ['sent', 'drafts']

export function mailboxAddress(message: FileMessage, ctx: RowContext): string {
  const own =
    text(message.mailbox_account_email) ||
    text(ctx.accounts.find((account) => account.id === message.mailbox_account_id)?.userEmail) ||
    text(ctx.userEmail)
  return own.trim().toLowerCase()
}

/** Mail the user sent: by folder, by label, or by the sender being the mailbox itself. */
export function isOutgoing(message: FileMessage, ctx: RowContext): boolean {
  if (OUTGOING_FOLDERS.includes(text(message.mailbox_source_folder).toLowerCase())) return true
  if (OUTGOING_FOLDERS.includes(ctx.currentFolder.toLowerCase())) return true
  const labels = Array.isArray(message.labels) ? message.labels.map((label) => text(label).toUpperCase()) : []
  if (labels.includes('SENT') || labels.includes('DRAFT')) return true
  const sender = text(ctx.getSenderEmail(text(message.from))).trim().toLowerCase()
  return sender !== '' && sender === mailboxAddress(message, ctx)
}

/** The correspondent of the row: the recipient of outgoing mail, else the sender. */
export function personName(message: FileMessage, ctx: RowContext): string {
  const outgoing = isOutgoing(message, ctx)
  const field = (
    outgoing ? [message.to, message.cc, message.bcc].map(text).find((value) => value.trim()) ?? '' : text(message.from)
  ).trim()
  const first = field ? ctx.parseAddressList(field)[0] : undefined
  const name =
    text(first?.displayName).trim() || text(first?.email).trim() || (field ? text(ctx.getSenderName(field)).trim() : '') || field
  return name || (outgoing ? 'Unknown recipient' : 'Unknown sender')
}

export function directionLine(message: FileMessage, ctx: RowContext): string {
  return `${isOutgoing(message, ctx) ? 'To' : 'From'}: ${personName(message, ctx)}`
}

export function searchTerms(search: unknown): string[] {
  return text(search).trim().toLowerCase().split(/\s+/).filter(Boolean)
}

function haystack(message: FileMessage, attachment: AttachmentInfo): string {
  return [attachment.filename, attachment.mime_type, message.subject, message.from, message.to, message.cc, message.bcc, message.snippet]
    .map(text)
    .filter(Boolean)
    .join('\n')
    .toLowerCase()
}

export function attachmentListKey(message: FileMessage, attachment: AttachmentInfo, position: number): string {
  return [text(message.mailbox_account_id), message.id, position, text(attachment.filename)].join(':')
}

/** One row per attachment, in inventory order, after the filter and every search term. */
export function buildAttachmentRows<M extends FileMessage>(
  messages: readonly M[],
  options: { filter: CorrespondentFilter; search?: string },
  ctx: RowContext,
): AttachmentRow<M>[] {
  const terms = searchTerms(options.search)
  const rows: AttachmentRow<M>[] = []
  for (const message of messages) {
    if (options.filter !== 'all') {
      const outgoing = isOutgoing(message, ctx)
      if (options.filter === 'received_only' ? outgoing : !outgoing) continue
    }
    const attachments = Array.isArray(message.attachments) ? message.attachments : []
    attachments.forEach((attachment, position) => {
      if (!attachment || typeof attachment !== 'object') return
      if (terms.length) {
        const words = haystack(message, attachment)
        if (!terms.every((term) => words.includes(term))) return
      }
      rows.push({ key: attachmentListKey(message, attachment, position), message, attachment, position })
    })
  }
  return rows
}

const collator = new Intl.Collator(undefined, { sensitivity: 'base' })

/** A stable sort; equal rows are ordered by file name ascending whatever the direction. */
export function sortAttachmentRows<M extends FileMessage>(
  rows: readonly AttachmentRow<M>[],
  key: AttachmentSortKey,
  direction: SortDirection,
  ctx: RowContext,
): AttachmentRow<M>[] {
  const sign = direction === 'asc' ? 1 : -1
  const name = (row: AttachmentRow<M>) => text(row.attachment.filename).toLowerCase()
  const value = (row: AttachmentRow<M>): number | string => {
    switch (key) {
      case 'date':
        return messageTime(row.message)
      case 'size': {
        const size = Number(row.attachment.size)
        return Number.isFinite(size) ? size : 0
      }
      case 'name':
        return name(row)
      case 'type':
        return text(row.attachment.mime_type).toLowerCase()
      case 'sender':
        return personName(row.message, ctx).toLowerCase()
    }
  }
  const keyed = rows.map((row) => ({ row, value: value(row), name: name(row) }))
  keyed.sort((a, b) => {
    const order =
      typeof a.value === 'number' && typeof b.value === 'number'
        ? a.value - b.value
        : collator.compare(String(a.value), String(b.value))
    return order * sign || collator.compare(a.name, b.name)
  })
  return keyed.map((entry) => entry.row)
}

/** The store's page size when usable, else 25. */
export function attachmentPageSize(value: unknown): number {
  return typeof value === 'number' && value > 0 ? Math.max(1, Math.floor(value)) : DEFAULT_ATTACHMENT_PAGE_SIZE
}

export function attachmentPageCount(rowCount: number, pageSize: number): number {
  return Math.max(1, Math.ceil(rowCount / attachmentPageSize(pageSize)))
}

export function clampAttachmentPage(page: number, pageCount: number): number {
  const whole = Number.isFinite(page) ? Math.floor(page) : 1
  return Math.min(Math.max(1, whole), Math.max(1, pageCount))
}

/** The rows of a page, with the page clamped to the rows there are. */
export function attachmentPage<T>(rows: readonly T[], page: number, pageSize: number): { page: number; pageCount: number; rows: T[] } {
  const size = attachmentPageSize(pageSize)
  const pageCount = attachmentPageCount(rows.length, size)
  const shown = clampAttachmentPage(page, pageCount)
  return { page: shown, pageCount, rows: rows.slice((shown - 1) * size, shown * size) }
}

export function attachmentRowLabel(row: AttachmentRow, ctx: RowContext, locale?: string): string {
  const { message, attachment } = row
  const date = badgeDateText(message, locale)
  let label =
    `${text(attachment.filename) || 'Unnamed attachment'}. ${directionLine(message, ctx)}. ` +
    `Date ${date || 'unknown date'}. Subject: ${text(message.subject) || '(No Subject)'}.`
  const mailbox = text(message.mailbox_account_email)
  if (mailbox) label += ` Mailbox account: ${mailbox}.`
  return `${label} Size ${formatFileSize(attachment.size)}, type ${text(attachment.mime_type) || 'unknown file type'}.`
}

/** A valid element id for any list key: colons, blanks and the like become "_". */
export function attachmentRowId(key: string): string {
  return `all-files-row-${key.replace(/[^\p{L}\p{N}_-]/gu, '_')}`
}

/** Where the files come from: a folder's name, or null for All Inboxes. */
export function attachmentListLabel(count: number, folderName: string | null, page: number, pageCount: number): string {
  const where = folderName === null ? 'across all inboxes' : `in ${folderName}`
  let label = `Attachment list: ${count} ${count === 1 ? 'file' : 'files'} from messages ${where}.`
  if (pageCount > 1) label += ` Showing page ${page} of ${pageCount}.`
  return `${label} Use arrow keys to move between attachments. Go to email opens the message; Download saves the file.`
}

export function attachmentSearchSummary(options: {
  loading: boolean
  count: number
  folderLabel: string
  page: number
  pageCount: number
}): string {
  const { loading, count, folderLabel, page, pageCount } = options
  if (loading && count === 0) return 'Loading attachments.'
  let summary = `${count} attachment${count === 1 ? '' : 's'} in ${folderLabel}.`
  if (pageCount > 1) summary += ` Page ${page} of ${pageCount}.`
  return summary
}

export function attachmentsPageAnnouncement(page: number, pageCount: number): string {
  return `Attachments page ${page} of ${pageCount}.`
}
