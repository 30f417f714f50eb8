// Address fields, one reading for every view: where a list splits (a comma
// inside a quoted name does not split it), which text is an address, what an
// entry's name and address are, the sender's name and address of a From
// text, and when a message went to several people.

export interface ParsedAddress {
  email: string
  displayName?: string
}

/** Entries of a field; commas inside double quotes do not split. The rest after the last comma is always an entry. */
export function splitAddressList(text: string): string[] {
  const source = String(text ?? '')
  const entries: string[] = []
  let quoted = false
  let start = 0
  for (let i = 0; i < source.length; i++) {
    const c = source[i]
    if (c === '"') quoted = !quoted
    else if (c === ',' && !quoted) {
      entries.push(source.slice(start, i))
      start = i + 1
    }
  }
  entries.push(source.slice(start))
  return entries
}

// Deliberately loose: something@something.something, no blanks, one at sign.
const VALID_ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/

export function isValidEmailAddress(text: string): boolean {
  return VALID_ADDRESS.test(String(text ?? '').trim().toLowerCase())
}

const NAMED = /^([\s\S]*)<([^<>]*)>$/

/**
 * An entry that ends with an address in angle brackets: the name before it
 * (trimmed, one pair of enclosing double quotes removed) and the bracketed
 * text as written. Null for any other entry.
 */
export function namedEntry(entry: string): { name: string; address: string } | null {
  const match = NAMED.exec(String(entry ?? '').trim())
  if (!match) return null
  let name = match[1].trim()
  if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1).trim()
  return { name, address: match[2] }
}

export function parseAddress(entry: string): ParsedAddress | null {
  const text = String(entry ?? '').trim()
  if (!text) return null
  const named = namedEntry(text)
  const email = (named ? named.address.trim() : text).toLowerCase()
  if (!isValidEmailAddress(email)) return null
  return named?.name ? { email, displayName: named.name } : { email }
}

/** Parsed entries, each address once (the first one's name wins), in order. */
export function parseAddressList(text: string): ParsedAddress[] {
  const seen = new Set<string>()
  const out: ParsedAddress[] = []
  for (const entry of splitAddressList(text)) {
    const parsed = parseAddress(entry)
    if (!parsed || seen.has(parsed.email)) continue
    seen.add(parsed.email)
    out.push(parsed)
  }
  return out
}

/** Bounds of the comma-separated entry under the caret and its trimmed text; quotes play no part. */
export function addressTokenAtCursor(text: string, caret: number): { start: number; end: number; text: string } {
  const source = String(text ?? '')
  const at = Math.min(Math.max(Number.isFinite(caret) ? Math.trunc(caret) : source.length, 0), source.length)
  const start = at === 0 ? 0 : source.lastIndexOf(',', at - 1) + 1
  const comma = source.indexOf(',', at)
  const end = comma === -1 ? source.length : comma
  return { start, end, text: source.slice(start, end).trim() }
}

/** The address in the closing angle brackets of a From text; anything else stands as it is. */
export function getSenderEmail(from: string): string {
  return namedEntry(from)?.address ?? from
}

/** The name of a From text ("Ada" of "Ada <ada@example.test>"), else its address; anything else stands as it is. */
export function getSenderName(from: string): string {
  const named = namedEntry(from)
  if (!named) return from
  return named.name || named.address
}

export interface RecipientFields {
  to?: unknown
  cc?: unknown
}

/** To and Cc hold more than one entry that is not blank: the rule of Reply All in the menu and the message detail. */
export function hasSeveralRecipients(message: RecipientFields | null | undefined): boolean {
  if (!message) return false
  const texts = [message.to, message.cc].filter((text): text is string => typeof text === 'string' && text !== '')
  return texts.flatMap(splitAddressList).filter((entry) => entry.trim() !== '').length > 1
}
