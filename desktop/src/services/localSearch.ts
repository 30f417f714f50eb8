// Searching messages already on the device, without the mail API service.

/** The message fields a search reads; any may be missing. */
export interface SearchableMessage {
  subject?: unknown
  from?: unknown
  snippet?: unknown
  body_text?: unknown
  body_html?: unknown
  to?: unknown
  cc?: unknown
  bcc?: unknown
}

export function normalizeSearchQuery(text: unknown): string {
  return String(text ?? '').trim().toLowerCase()
}

const lower = (value: unknown) => (value === undefined || value === null ? '' : String(value).toLowerCase())

const STYLE_ELEMENT = /<style[\s\S]*?<\/style>/gi
const SCRIPT_ELEMENT = /<script[\s\S]*?<\/script>/gi
// Tags and non-breaking spaces become blanks and blank runs collapse: one pass.
const BLANKS = /(?:<[^>]*>|&nbsp;|\s)+/g
// "&amp;" is decoded before the other four, so "&amp;lt;" reads as "<".
const ENTITY = /&(?:amp;)?(lt|gt|#39|quot);|&amp;/g
const ENTITY_TEXT: Record<string, string> = { lt: '<', gt: '>', '#39': "'", quot: '"' }

/**
 * Plain lower-case text of mail HTML, for matching only. It works on the text
 * itself: mail HTML never reaches a parser tied to the page, where a detached
 * element would still fetch images and run their handlers.
 */
export function htmlToSearchText(html: unknown): string {
  let text = String(html ?? '')
  if (!text) return ''
  const lowered = text.toLowerCase()
  if (lowered.includes('<style')) text = text.replace(STYLE_ELEMENT, '')
  if (lowered.includes('<script')) text = text.replace(SCRIPT_ELEMENT, '')
  text = text.replace(BLANKS, ' ')
  if (text.includes('&')) text = text.replace(ENTITY, (_match, name?: string) => (name ? ENTITY_TEXT[name] : '&'))
  return text.trim().toLowerCase()
}

// Cached pools hand out the same message objects query after query; the HTML
// text is the costly part, so it is kept per object while its HTML is unchanged.
const htmlTextCache = new WeakMap<object, { html: string; text: string }>()

function searchTextOfHtml(message: SearchableMessage): string {
  const html = message.body_html === undefined || message.body_html === null ? '' : String(message.body_html)
  if (!html) return ''
  const cached = htmlTextCache.get(message)
  if (cached && cached.html === html) return cached.text
  const text = htmlToSearchText(html)
  htmlTextCache.set(message, { html, text })
  return text
}

/** True when every term of the normalised query occurs in one of the message's fields. */
export function messageMatchesQuery(message: SearchableMessage, query: string): boolean {
  if (!query) return true
  const terms = query.split(/\s+/).filter(Boolean)
  if (terms.length === 0) return true
  const fields: (() => string)[] = [
    () => [lower(message.subject), lower(message.from), lower(message.snippet)].join('\n'),
    () => lower(message.body_text),
    () => searchTextOfHtml(message),
    () => [lower(message.to), lower(message.cc), lower(message.bcc)].join('\n'),
  ]
  const texts: (string | undefined)[] = []
  const text = (i: number) => (texts[i] ??= fields[i]())
  return terms.every((term) => fields.some((_, i) => text(i).includes(term)))
}

export interface MailboxReplyShape {
  messages?: unknown
  resultSizeEstimate?: unknown
  nextPageToken?: unknown
  profile?: unknown
  labels?: unknown
}

/** A reply that carries no mail, no profile and no labels although both were asked for. */
export function isHollowMailboxReply(
  reply: MailboxReplyShape | null | undefined,
  { expectProfile, expectLabels }: { expectProfile: boolean; expectLabels: boolean },
): boolean {
  if (!reply || typeof reply !== 'object') return false
  const showsMail =
    (Array.isArray(reply.messages) && reply.messages.length > 0) ||
    Number(reply.resultSizeEstimate) > 0 ||
    Boolean(reply.nextPageToken)
  if (showsMail) return false
  return expectProfile && expectLabels && !reply.profile && Array.isArray(reply.labels) && reply.labels.length === 0
}
