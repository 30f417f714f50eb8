// Tells people worth suggesting as recipients from robots, newsletters and
// machine-made mailboxes, from the text of the address and name alone.

export const BULK_EXACT_LOCAL: ReadonlySet<string> = new Set([
  'mailer-daemon',
  'postmaster',
  'nobody',
  'root',
  'daemon',
  'uploader',
  'anonymous',
])

export const BULK_LOCAL_PATTERN =
  /noreply|no-?reply|donotreply|do-?not-?reply|mailer-daemon|^postmaster(?:\.|$)|\b(bounce|bounces)\b|newsletter|newsletters|\b(bulk|promo|promotions|marketing|mailing|automated|automation|campaign|transactional)\b|list-(?:un)?subscribe/i

export const BULK_NAME_PHRASES: readonly string[] = [
  'no reply',
  'do not reply',
  'donotreply',
  'automated message',
  'automated email',
  'mailing list',
  'newsletter',
  'do not respond',
]

// Notification mailboxes of collaboration services carry real project traffic.
export const TRUSTED_NOTIFICATION_DOMAINS: readonly string[] = [
  'github.com', // code hosting
  'gitlab.com', // code hosting
  'slack.com', // team chat
  'linear.app', // issue tracker
  'notion.so', // notes and wiki
  'atlassian.net', // project suite cloud sites
  'asana.com', // task management
  'figma.com', // design
]

export const BULK_DOMAIN_HINTS: readonly string[] = [
  // one newsletter platform: short links, list management, campaign archive, sending
  'mailchi.mp',
  'list-manage.com',
  'campaign-archive.com',
  'mcsv.net',
  // one e-mail-marketing platform, old and new domain
  'sendinblue.com',
  'brevo.com',
  // two e-mail-delivery APIs and one cloud provider's e-mail service
  'sendgrid.net',
  'mailgun.org',
  'amazonses.com',
  // two marketing-automation suites
  'hubspotemail.net',
  'mktomail.com',
  // two e-mail-marketing services
  'createsend.com',
  'ccsend.com',
  // a third one's brand word, matching any of its domains
  'klaviyo',
]

export const LIST_MAILBOX_VERB_PREFIX = /^(unsubscribe|optout|opt[_-]out|leave|bounce|confirm|notification|notifications)([-_+])(.+)$/i

const TOKEN_PLAIN = /^[a-z0-9]+$/i
const TOKEN_WITH_SEPARATORS = /^[a-z0-9_-]+$/i
const ALL_DIGITS = /^\d+$/
const HEX = /^[0-9a-f]+$/i
const HEX_LETTER = /[a-f]/i

function countDigits(text: string): number {
  let digits = 0
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i)
    if (c >= 48 && c <= 57) digits++
  }
  return digits
}

export function hexRatio(text: string): number {
  if (!text) return 0
  let hex = 0
  for (const c of text) if (/[0-9a-f]/i.test(c)) hex++
  return hex / text.length
}

function splitAddress(address: string): { local: string; domain: string } {
  const at = address.lastIndexOf('@')
  return { local: address.slice(0, at), domain: address.slice(at + 1) }
}

function isTrustedNotificationDomain(domain: string): boolean {
  return TRUSTED_NOTIFICATION_DOMAINS.some((trusted) => domain === trusted || domain.endsWith(`.${trusted}`))
}

export function isLikelyBulkOrNewsletterSender(address: string, displayName = ''): boolean {
  const email = String(address ?? '').trim().toLowerCase()
  const name = String(displayName ?? '').trim().toLowerCase()
  if (!email || !email.includes('@')) return true
  const { local, domain } = splitAddress(email)
  if (BULK_EXACT_LOCAL.has(local)) return true
  if (BULK_LOCAL_PATTERN.test(local)) return true
  if (name && BULK_NAME_PHRASES.some((phrase) => name.includes(phrase))) return true
  if (local.includes('notification') && !isTrustedNotificationDomain(domain)) return true
  return BULK_DOMAIN_HINTS.some((hint) => domain.includes(hint))
}

export function isOpaqueMailboxToken(text: string, allowSeparators = false): boolean {
  const n = text.length
  if (n < 42 || !(allowSeparators ? TOKEN_WITH_SEPARATORS : TOKEN_PLAIN).test(text)) return false
  const d = countDigits(text)
  const r = d / n
  return n > 63 || (n >= 52 && d >= 8 && r >= 0.07 && r <= 0.55) || (d >= 11 && r >= 0.11 && r <= 0.53)
}

export function hasEncodedAlphanumericMix(text: string): boolean {
  const n = text.length
  if (n < 18 || !TOKEN_WITH_SEPARATORS.test(text)) return false
  const d = countDigits(text)
  const r = d / n
  return d >= 4 && r >= 0.03 && r <= 0.55
}

const LETTER_PREFIX_TAIL = /^[a-z]{3,18}[-_]([a-z0-9_-]+)$/i

export function isListStyleLetterPrefixOpaqueTailLocal(base: string): boolean {
  const match = LETTER_PREFIX_TAIL.exec(base)
  if (!match) return false
  const tail = match[1]
  return (tail.length >= 18 && isOpaqueMailboxToken(tail, true)) || (tail.length >= 28 && tail.length <= 41 && hasEncodedAlphanumericMix(tail))
}

const dottedParts = (text: string) => text.split('.').filter(Boolean)

export function isLikelyNumericDottedPlusTrackingTag(text: string): boolean {
  if (text.length < 10 || !text.includes('.')) return false
  const parts = dottedParts(text)
  if (parts.length === 2) return parts.every((p) => ALL_DIGITS.test(p)) && parts.some((p) => p.length >= 12)
  if (parts.length < 3) return false
  const lengths = parts.filter((p) => ALL_DIGITS.test(p)).map((p) => p.length)
  if (lengths.length < 2) return false
  const last = parts[parts.length - 1]
  const hexTail = last.length >= 4 && last.length <= 16 && HEX.test(last) && HEX_LETTER.test(last)
  const longest = Math.max(...lengths)
  const sum = lengths.reduce((a, b) => a + b, 0)
  return (
    longest >= 12 ||
    (lengths.length >= 3 && sum >= 15) ||
    (longest >= 9 && sum >= 12 && parts.length >= 4) ||
    (longest >= 10 && hexTail && parts.length >= 4)
  )
}

export function isLikelyDottedHexCookieSuffix(text: string): boolean {
  if (text.length < 12 || !text.includes('.')) return false
  const parts = dottedParts(text)
  if (parts.length < 5) return false
  if (!parts.every((p) => p.length >= 2 && p.length <= 16 && HEX.test(p))) return false
  const withLetter = parts.filter((p) => HEX_LETTER.test(p)).length
  return (parts.length >= 6 && withLetter >= 1) || withLetter >= 2
}

const LIST_TAIL = /^[a-z0-9_.-]+$/i

export function isKnownListVerbOpaqueLocal(local: string): boolean {
  const match = LIST_MAILBOX_VERB_PREFIX.exec(local)
  if (!match) return false
  const tail = match[3]
  if (tail.length < 10 || !LIST_TAIL.test(tail)) return false
  if (isLikelyNumericDottedPlusTrackingTag(tail) || isLikelyDottedHexCookieSuffix(tail)) return true
  const compact = tail.replace(/[._-]/g, '')
  if (tail.length < 16 || compact.length < 14) return false
  return (
    isOpaqueMailboxToken(compact, false) ||
    isOpaqueMailboxToken(tail.replace(/\./g, ''), true) ||
    (hasEncodedAlphanumericMix(tail.replace(/[._]/g, '')) && tail.length >= 20)
  )
}

function isMachineTag(tag: string): boolean {
  if (!tag) return false
  if (isLikelyNumericDottedPlusTrackingTag(tag) || isLikelyDottedHexCookieSuffix(tag) || isOpaqueMailboxToken(tag, true)) return true
  // Several plus tags chained together, read as one token.
  return tag.includes('+') && isOpaqueMailboxToken(tag.replace(/\+/g, ''), true)
}

const SHAPES = {
  numberDotToken: /^\d{1,8}\.[a-z0-9]{24,}$/i,
  wordDashNumber: /^[a-z0-9]{2,14}-\d{8,}$/i,
  wordDashTokenDotNumber: /^[a-z]{3,8}-[a-z0-9]{16,}\.\d{4,}$/i,
  hexOnly: /^[0-9a-f]{12,}$/i,
  nameDashHex: /^[a-z][a-z0-9_-]{0,28}-[0-9a-f]{10,}$/i,
  longDigits: /^\d{8,}$/,
  longHex: /^[0-9a-f]{12,}$/i,
  longAlnum: /^[a-z0-9]{20,}$/i,
}

function hasMachinePart(base: string): boolean {
  return base
    .split(/[-._]+/)
    .some((p) => SHAPES.longDigits.test(p) || SHAPES.longHex.test(p) || (p.length >= 16 && hexRatio(p) >= 0.85))
}

function isTokenWithNumberParts(base: string): boolean {
  const parts = base.split(/[.=]+/)
  return parts.length >= 4 && SHAPES.longAlnum.test(parts[0]) && parts.slice(1).every((p) => ALL_DIGITS.test(p))
}

export function isLikelyNonHumanCorrespondentMailbox(address: string): boolean {
  const email = String(address ?? '').trim().toLowerCase()
  const at = email.lastIndexOf('@')
  if (at <= 0) return true
  const local = email.slice(0, at)
  const plus = local.indexOf('+')
  const base = plus >= 0 ? local.slice(0, plus) : local
  const tag = plus >= 0 ? local.slice(plus + 1) : ''
  return (
    !base ||
    isListStyleLetterPrefixOpaqueTailLocal(base) ||
    isKnownListVerbOpaqueLocal(local) ||
    isMachineTag(tag) ||
    isOpaqueMailboxToken(base, false) ||
    local.includes('=') ||
    SHAPES.numberDotToken.test(base) ||
    SHAPES.wordDashNumber.test(base) ||
    SHAPES.wordDashTokenDotNumber.test(base) ||
    isTokenWithNumberParts(base) ||
    SHAPES.hexOnly.test(base) ||
    hasMachinePart(base) ||
    SHAPES.nameDashHex.test(base) ||
    (base.length > 48 && hexRatio(base) > 0.75)
  )
}

/** True when the address belongs to a person worth suggesting. */
export function isNormalCorrespondentContact(address: string, displayName = ''): boolean {
  return !isLikelyBulkOrNewsletterSender(address, displayName) && !isLikelyNonHumanCorrespondentMailbox(address)
}
