// Reading address fields: split, parse, de-duplicate, find the entry under
// the caret, and collect the people the user wrote to.
import { isNormalCorrespondentContact } from './senderFilter'

export interface ParsedAddress {
  email: string
  displayName?: string
}

export interface CollectedRecipient {
  email: string
  display_name: string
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

const VALID_ADDRESS = /^[^\s@]+@[^\s@]+\.[^\s@]+$/

export function isValidEmailAddress(text: string): boolean {
  return VALID_ADDRESS.test(String(text ?? '').trim().toLowerCase())
}

const NAMED = /^([\s\S]+)<([^<>]*)>$/
const BRACKETED_ONLY = /^<([^<>]*)>$/

export function parseAddress(entry: string): ParsedAddress | null {
  const text = String(entry ?? '').trim()
  if (!text) return null
  // A bare bracketed address reads as that address.
  const bare = BRACKETED_ONLY.exec(text)
  if (bare) {
    const email = bare[1].trim().toLowerCase()
    return isValidEmailAddress(email) ? { email } : null
  }
  const named = NAMED.exec(text)
  if (named) {
    let name = named[1].trim()
    if (name.length >= 2 && name.startsWith('"') && name.endsWith('"')) name = name.slice(1, -1).trim()
    const email = named[2].trim().toLowerCase()
    if (!isValidEmailAddress(email)) return null
    return name ? { email, displayName: name } : { email }
  }
  const email = text.toLowerCase()
  return isValidEmailAddress(email) ? { email } : null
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

/** Bounds of the comma-separated entry under the caret and its trimmed text. */
export function addressTokenAtCursor(text: string, caret: number): { start: number; end: number; text: string } {
  const source = String(text ?? '')
  const at = Math.min(Math.max(Number.isFinite(caret) ? Math.trunc(caret) : source.length, 0), source.length)
  const start = at === 0 ? 0 : source.lastIndexOf(',', at - 1) + 1
  const comma = source.indexOf(',', at)
  const end = comma === -1 ? source.length : comma
  return { start, end, text: source.slice(start, end).trim() }
}

export interface RecipientSource {
  labels?: unknown
  to?: unknown
  cc?: unknown
}

/** The header values of a sent or draft message worth mining (never Bcc). */
export function sentRecipientHeaders(message: RecipientSource): string[] {
  const labels = new Set((Array.isArray(message.labels) ? message.labels : []).map((l) => String(l).toUpperCase()))
  if (labels.has('SPAM') || labels.has('TRASH')) return []
  if (!labels.has('SENT') && !labels.has('DRAFT') && !labels.has('DRAFTS')) return []
  return [message.to, message.cc].map((v) => (v === undefined || v === null ? '' : String(v))).filter((v) => v.trim() !== '')
}

export function collectSentRecipients(messages: readonly RecipientSource[]): CollectedRecipient[] {
  const seen = new Set<string>()
  const out: CollectedRecipient[] = []
  for (const message of messages) {
    for (const header of sentRecipientHeaders(message)) {
      for (const { email, displayName } of parseAddressList(header)) {
        if (seen.has(email) || !isNormalCorrespondentContact(email, displayName ?? '')) continue
        seen.add(email)
        out.push({ email, display_name: displayName ?? '' })
      }
    }
  }
  return out
}
