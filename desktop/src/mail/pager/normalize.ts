// Turns whatever the service (or an older cache entry) sends into the one
// message shape every view reads (its types live beside the cache's), and
// merges a fresh copy over a known one so that a full body once loaded is
// never lost to a later preview.

export type { AttachmentInfo, CalendarInvite, MailMessage, MessagePage } from '../mailboxTypes'
import type { AttachmentInfo, CalendarInvite, MailMessage, MessagePage } from '../mailboxTypes'

export const NO_SUBJECT = '(No Subject)'

type Raw = Record<string, unknown>

const text = (value: unknown): string => (typeof value === 'string' ? value : '')
const optionalText = (value: unknown): string | undefined => (typeof value === 'string' ? value : undefined)
const number = (value: unknown): number => (typeof value === 'number' && Number.isFinite(value) ? value : 0)
const isBlank = (value: string) => value.trim() === ''

function normalizeLabels(raw: Raw): string[] {
  const list = Array.isArray(raw.labels) ? raw.labels : Array.isArray(raw.labelIds) ? raw.labelIds : []
  const out: string[] = []
  for (const entry of list) {
    if (entry === null || entry === undefined) continue
    const label = String(entry)
    if (label) out.push(label)
  }
  return out
}

function normalizeAttachment(value: unknown): AttachmentInfo {
  const raw = (value && typeof value === 'object' ? value : {}) as Raw
  const out: AttachmentInfo = { filename: text(raw.filename), mime_type: text(raw.mime_type), size: number(raw.size) }
  if (typeof raw.attachment_id === 'string') out.attachment_id = raw.attachment_id
  if (typeof raw.attachment_index === 'number') out.attachment_index = raw.attachment_index
  if (typeof raw.content_id === 'string') out.content_id = raw.content_id
  if (typeof raw.is_inline === 'boolean') out.is_inline = raw.is_inline
  if (typeof raw.content_location === 'string') out.content_location = raw.content_location
  return out
}

function normalizeInvites(value: unknown): CalendarInvite[] | undefined {
  if (!Array.isArray(value)) return undefined
  const out: CalendarInvite[] = []
  for (const entry of value) {
    const raw = (entry && typeof entry === 'object' ? entry : {}) as Raw
    if (typeof raw.ics_text !== 'string' || !raw.ics_text.includes('BEGIN:VEVENT')) continue
    const invite: CalendarInvite = { ics_text: raw.ics_text }
    if (typeof raw.method === 'string') invite.method = raw.method
    if (typeof raw.summary_hint === 'string') invite.summary_hint = raw.summary_hint
    out.push(invite)
  }
  return out.length > 0 ? out : undefined
}

/** Fixed types and defaults for any message-like value. */
export function normalizeMessage(value: unknown): MailMessage {
  const raw = (value && typeof value === 'object' ? value : {}) as Raw
  const id = text(raw.id)
  const subject = text(raw.subject)
  const timestamp = typeof raw.timestamp === 'string' ? raw.timestamp : text(raw.date)
  const bodyText = text(raw.body_text)
  const bodyHtml = text(raw.body_html)
  const message: MailMessage = {
    id,
    thread_id: optionalText(raw.thread_id) ?? optionalText(raw.threadId) ?? optionalText(raw.id) ?? '',
    subject: isBlank(subject) ? NO_SUBJECT : subject,
    from: text(raw.from),
    to: text(raw.to),
    cc: text(raw.cc),
    bcc: text(raw.bcc),
    date: typeof raw.date === 'string' ? raw.date : timestamp,
    timestamp,
    body_text: bodyText,
    body_html: bodyHtml,
    snippet: text(raw.snippet),
    labels: normalizeLabels(raw),
    attachments: Array.isArray(raw.attachments) ? raw.attachments.map(normalizeAttachment) : [],
    size_estimate: number(raw.size_estimate),
    is_unread: raw.is_unread === true,
    is_starred: raw.is_starred === true,
    is_important: raw.is_important === true,
    is_preview: typeof raw.is_preview === 'boolean' ? raw.is_preview : isBlank(bodyText + bodyHtml),
  }
  const invites = normalizeInvites(raw.calendar_invites)
  if (invites) message.calendar_invites = invites
  if (typeof raw.attachment_count === 'number') message.attachment_count = raw.attachment_count
  for (const key of ['mailbox_account_id', 'mailbox_account_email', 'mailbox_account_provider', 'mailbox_source_folder'] as const) {
    if (typeof raw[key] === 'string') message[key] = raw[key]
  }
  return message
}

const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value !== ''

/** Whether a fresh copy counts as a preview: its flag, else no body at all. */
export function isPreviewCopy(fresh: Raw): boolean {
  if (typeof fresh.is_preview === 'boolean') return fresh.is_preview
  return !nonEmpty(fresh.body_text) && !nonEmpty(fresh.body_html)
}

/** A fresh copy laid over a known one; bodies, recipients and lists survive an emptier fresh copy. */
export function mergeMessage(freshValue: unknown, prior: MailMessage): MailMessage {
  const fresh = (freshValue && typeof freshValue === 'object' ? freshValue : {}) as Raw
  const pick = (key: 'to' | 'cc' | 'bcc' | 'body_text' | 'body_html') =>
    nonEmpty(fresh[key]) ? fresh[key] : nonEmpty(prior[key]) ? prior[key] : ''
  const freshLabels = Array.isArray(fresh.labels) ? fresh.labels : Array.isArray(fresh.labelIds) ? fresh.labelIds : null
  const freshInvites = Array.isArray(fresh.calendar_invites) && fresh.calendar_invites.length > 0
  const freshAttachments = Array.isArray(fresh.attachments) && fresh.attachments.length > 0
  return normalizeMessage({
    ...prior,
    ...fresh,
    to: pick('to'),
    cc: pick('cc'),
    bcc: pick('bcc'),
    body_text: pick('body_text'),
    body_html: pick('body_html'),
    attachments: freshAttachments ? fresh.attachments : prior.attachments,
    labels: freshLabels ?? prior.labels,
    calendar_invites: freshInvites ? fresh.calendar_invites : prior.calendar_invites,
    is_preview: isPreviewCopy(fresh) && prior.is_preview !== false,
  })
}

/** Known copies by id: pages in ascending order (a later page wins), then `extra` over them. */
export function knownCopies(pages: Record<string, MailMessage[]>, extra?: MailMessage | null): Map<string, MailMessage> {
  const known = new Map<string, MailMessage>()
  for (const page of sortedPageNumbers(pages)) for (const message of pages[page]) known.set(message.id, message)
  if (extra) known.set(extra.id, extra)
  return known
}

/** Each fresh entry normalised and merged with its known copy of the same id. */
export function mergePage(fresh: unknown[] | undefined, known: Map<string, MailMessage>): MailMessage[] {
  if (!Array.isArray(fresh)) return []
  return fresh.map((entry) => {
    const id = entry && typeof entry === 'object' ? (entry as Raw).id : undefined
    const prior = typeof id === 'string' ? known.get(id) : undefined
    return prior ? mergeMessage(entry, prior) : normalizeMessage(entry)
  })
}

/** Page numbers of a page map, ascending. */
export function sortedPageNumbers(pages: Record<string, unknown>): number[] {
  return Object.keys(pages)
    .map(Number)
    .filter((n) => Number.isInteger(n) && n >= 1)
    .sort((a, b) => a - b)
}

/** All messages of a page map in page order. */
export function messagesInPageOrder(pages: Record<string, MailMessage[]>): MailMessage[] {
  const out: MailMessage[] = []
  for (const page of sortedPageNumbers(pages)) out.push(...pages[page])
  return out
}

/** Not a preview, and some body text or HTML. */
export function isFullMessage(message: MailMessage | null | undefined): message is MailMessage {
  return !!message && message.is_preview !== true && !isBlank(message.body_text + message.body_html)
}

/** The service said it has attachments but the list is empty. */
export function isInventoryMissing(message: MailMessage): boolean {
  return typeof message.attachment_count === 'number' && message.attachment_count > 0 && message.attachments.length === 0
}
