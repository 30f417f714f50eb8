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

/** Removes each element from its opening to the first closing tag after it, like the shortest regular match. */
function removeElements(text: string, lowered: string, name: 'style' | 'script'): [string, string] {
  const open = `<${name}`
  const close = `</${name}>`
  let at = lowered.indexOf(open)
  if (at === -1) return [text, lowered]
  const kept: string[] = []
  const keptLowered: string[] = []
  let from = 0
  while (at !== -1) {
    const end = lowered.indexOf(close, at + open.length)
    if (end === -1) break
    kept.push(text.slice(from, at))
    keptLowered.push(lowered.slice(from, at))
    from = end + close.length
    at = lowered.indexOf(open, from)
  }
  kept.push(text.slice(from))
  keptLowered.push(lowered.slice(from))
  return [kept.join(''), keptLowered.join('')]
}

/** The HTML without its style and script elements, as it stands and lower-cased. */
function removeStylesAndScripts(html: string): [string, string] {
  const lowered = html.toLowerCase()
  // Positions carry over only while lower-casing keeps every character one unit long.
  if (lowered.length !== html.length) {
    const text = html.replace(STYLE_ELEMENT, '').replace(SCRIPT_ELEMENT, '')
    return [text, text.toLowerCase()]
  }
  const [text, textLowered] = removeElements(html, lowered, 'style')
  return removeElements(text, textLowered, 'script')
}

/**
 * Plain lower-case text of mail HTML, for matching only. It works on the text
 * itself: mail HTML never reaches a parser tied to the page, where a detached
 * element would still fetch images and run their handlers.
 */
export function htmlToSearchText(html: unknown): string {
  const source = String(html ?? '')
  return source ? searchTextOf(removeStylesAndScripts(source)[0]) : ''
}

function searchTextOf(withoutStylesAndScripts: string): string {
  let text = withoutStylesAndScripts.replace(BLANKS, ' ')
  if (text.includes('&')) text = text.replace(ENTITY, (_match, name?: string) => (name ? ENTITY_TEXT[name] : '&'))
  return text.trim().toLowerCase()
}

// Cached pools hand out the same message objects query after query, so the
// HTML work is kept per object while its HTML is unchanged.
interface HtmlSearch {
  html: string
  /** Without styles and scripts, as it stands. */
  stripped: string
  /** The same lower-cased, position for position (else null). */
  lowered: string | null
  text?: string
}
const htmlCache = new WeakMap<object, HtmlSearch>()

function htmlSearchOf(message: SearchableMessage): HtmlSearch | null {
  const html = message.body_html === undefined || message.body_html === null ? '' : String(message.body_html)
  if (!html) return null
  const cached = htmlCache.get(message)
  if (cached && cached.html === html) return cached
  const [stripped, lowered] = removeStylesAndScripts(html)
  const entry = { html, stripped, lowered: lowered.length === stripped.length ? lowered : null }
  htmlCache.set(message, entry)
  return entry
}

// A printable ASCII term without tag or entity characters stays in the search
// text exactly where it stands outside tags and decoded entities, so it is
// looked up in place without building the text.
const IN_PLACE_TERM = /^[\x21\x23-\x25\x28-\x3b\x3d\x3f-\x7e]+$/
const DECODED_AT = /&(?:nbsp;|amp;(?:lt;|gt;|#39;|quot;)?|lt;|gt;|#39;|quot;)/y

function standsInText(entry: HtmlSearch, lowered: string, at: number): boolean {
  if (at === 0) return true
  const open = lowered.lastIndexOf('<', at - 1)
  if (open !== -1 && open > lowered.lastIndexOf('>', at - 1) && lowered.indexOf('>', at) !== -1) return false
  const amp = lowered.lastIndexOf('&', at - 1)
  if (amp === -1) return true
  DECODED_AT.lastIndex = amp
  const entity = DECODED_AT.exec(entry.stripped)
  return !entity || amp + entity[0].length <= at
}

function htmlHasTerm(message: SearchableMessage, term: string): boolean {
  const entry = htmlSearchOf(message)
  if (!entry) return false
  const lowered = entry.lowered
  if (entry.text === undefined && lowered !== null && IN_PLACE_TERM.test(term)) {
    for (let at = lowered.indexOf(term); at !== -1; at = lowered.indexOf(term, at + 1)) {
      if (standsInText(entry, lowered, at)) return true
    }
    return false
  }
  entry.text ??= searchTextOf(entry.stripped)
  return entry.text.includes(term)
}

/** True when every term of the normalised query occurs in one of the message's fields. */
export function messageMatchesQuery(message: SearchableMessage, query: string): boolean {
  if (!query) return true
  const terms = query.split(/\s+/).filter(Boolean)
  if (terms.length === 0) return true
  let head: string | undefined
  let body: string | undefined
  let recipients: string | undefined
  return terms.every(
    (term) =>
      (head ??= [lower(message.subject), lower(message.from), lower(message.snippet)].join('\n')).includes(term) ||
      (body ??= lower(message.body_text)).includes(term) ||
      htmlHasTerm(message, term) ||
      (recipients ??= [lower(message.to), lower(message.cc), lower(message.bcc)].join('\n')).includes(term),
  )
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
