// What the message detail says about a message: its spoken texts, the text
// read aloud and which body it opens with (its date: mail/mailDate.ts).
import { htmlBodyText } from '../../mail/render/webText'

const text = (value: unknown): string => (typeof value === 'string' ? value : '')

export interface DetailFields {
  subject?: string | null
  to?: string | null
  cc?: string | null
  body_text?: string | null
  body_html?: string | null
  snippet?: string | null
  is_preview?: boolean | null
  attachments?: unknown[] | null
}

/** A record with its body, not only the preview of the list. */
export function isFullMessage(message: DetailFields | null | undefined): boolean {
  if (!message || message.is_preview === true) return false
  return `${text(message.body_text)}${text(message.body_html)}`.trim() !== ''
}

/** There is a body, a preview text or a failure to show. */
export function hasSomethingToShow(message: DetailFields, loadError: string): boolean {
  if (text(message.body_text).trim() || text(message.body_html).trim()) return true
  if (message.is_preview === true && text(message.snippet).trim()) return true
  return loadError !== ''
}

/** Opens in HTML only when it says more than the text, unless plain text is preferred. */
export function opensInHtml(message: DetailFields, preferPlainText: boolean): boolean {
  if (preferPlainText) return false
  const html = text(message.body_html)
  return html !== '' && html.length > text(message.body_text).length
}

/** The subject as spoken; the store's "(No Subject)" and a blank one both read "No subject". */
export function spokenSubject(message: DetailFields): string {
  const subject = text(message.subject).trim()
  return subject && subject !== '(No Subject)' ? subject : 'No subject'
}

export function openingAnnouncement(senderName: string, message: DetailFields): string {
  return `Reading message from ${senderName}. ${spokenSubject(message)}.`
}

export function articleLabel(senderName: string, message: DetailFields): string {
  return `Email from ${senderName}: ${text(message.subject).trim() || '(No Subject)'}`
}

/** The body as words: the text body, else the HTML's text, else the preview. */
export function readableText(message: DetailFields): string {
  return text(message.body_text).trim() || htmlBodyText(text(message.body_html)).trim() || text(message.snippet).trim()
}

export function readAloudText(message: DetailFields, senderName: string): string {
  const count = Array.isArray(message.attachments) ? message.attachments.length : 0
  const to = text(message.to).trim()
  const cc = text(message.cc).trim()
  return [
    `Subject: ${spokenSubject(message)}.`,
    `From: ${senderName}.`,
    to ? `To: ${to}.` : '',
    cc ? `CC: ${cc}.` : '',
    count > 0 ? `${count} ${count === 1 ? 'attachment' : 'attachments'}.` : '',
    readableText(message),
  ]
    .filter(Boolean)
    .join(' ')
}

export function attachmentToggleText(count: number): string {
  return `📎 ${count} ${count === 1 ? 'attachment' : 'attachments'}`
}
