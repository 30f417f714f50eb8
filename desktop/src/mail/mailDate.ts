// A message's date as the service gives it: a time since 1970, as a number
// or as digits, or a date text such as a mail header's; and every form in
// which the page shows it. One reading and one set of formats for every view.

// Digits carry no unit. Below 10^11 they are seconds (that many seconds reach
// the year 5138), from 10^11 on milliseconds (10^11 ms is March 1973, before
// any mail the service keeps): every date a mailbox holds reads right either way.
const SECONDS_BELOW = 1e11

export interface DatedMessage {
  timestamp?: unknown
  date?: unknown
}

function fromEpoch(time: number): Date | null {
  const date = new Date(Math.abs(time) < SECONDS_BELOW ? time * 1000 : time)
  return Number.isNaN(date.getTime()) ? null : date
}

/** The date `value` stands for; null when it is empty or does not read as a date. */
export function parseMailDate(value: unknown): Date | null {
  if (typeof value === 'number') return Number.isFinite(value) ? fromEpoch(value) : null
  if (typeof value !== 'string') return null
  const raw = value.trim()
  if (raw === '') return null
  if (/^\d+$/.test(raw)) return fromEpoch(Number(raw))
  const date = new Date(raw)
  return Number.isNaN(date.getTime()) ? null : date
}

/** The message's date: its `timestamp`, else its `date`; null when neither reads as one. */
export function messageDate(message: DatedMessage): Date | null {
  return parseMailDate(message.timestamp) ?? parseMailDate(message.date)
}

/** Milliseconds of the message's date; 0 when it has none, so that it sorts as the oldest. */
export function messageTime(message: DatedMessage): number {
  return messageDate(message)?.getTime() ?? 0
}

/** The date as the service gave it, for a date that does not read: `timestamp` when given, else `date`. */
export function rawDateText(message: DatedMessage): string {
  const stamp = message.timestamp
  if (typeof stamp === 'number') return String(stamp)
  if (typeof stamp === 'string' && stamp.trim()) return stamp
  return typeof message.date === 'string' ? message.date : ''
}

/** The machine-readable form of a `time` element; null when the value does not read as a date. */
export function isoDate(value: unknown): string | null {
  return parseMailDate(value)?.toISOString() ?? null
}

/** The machine-readable form of the message's date; null when it has none. */
export function messageIsoDate(message: DatedMessage): string | null {
  return messageDate(message)?.toISOString() ?? null
}

// ------------------------------------------------------------------ formats

const HOUR_MS = 3_600_000

const LIST_STYLES = {
  time: { hour: '2-digit', minute: '2-digit' },
  weekday: { weekday: 'short' },
  day: { month: 'short', day: 'numeric' },
} as const satisfies Record<string, Intl.DateTimeFormatOptions>

// A long list formats hundreds of dates per render; formatters are costly to make.
const formatters = new Map<string, Intl.DateTimeFormat>()
function listFormatter(style: keyof typeof LIST_STYLES, locale?: string): Intl.DateTimeFormat {
  const key = `${style}\u0000${locale ?? ''}`
  let made = formatters.get(key)
  if (!made) formatters.set(key, (made = new Intl.DateTimeFormat(locale, LIST_STYLES[style])))
  return made
}

/** The message list's date: time under 24 hours old, weekday under a week, else month and day; empty without a date. */
export function listDateText(message: DatedMessage, now: number, locale?: string): string {
  const time = messageTime(message)
  if (!time) return ''
  const age = now - time
  const style = age < 24 * HOUR_MS ? 'time' : age < 168 * HOUR_MS ? 'weekday' : 'day'
  return listFormatter(style, locale).format(time)
}

/** The All Files badge: short month, day and full year; the date as given when it does not read. */
export function badgeDateText(message: DatedMessage, locale?: string): string {
  const date = messageDate(message)
  return date ? date.toLocaleDateString(locale, { month: 'short', day: 'numeric', year: 'numeric' }) : rawDateText(message)
}

/** The message detail's local date and time; the value as given when it does not read. */
export function detailDateText(value: unknown, locale?: string): string {
  const date = parseMailDate(value)
  if (date) return date.toLocaleString(locale)
  return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : ''
}

/** The "Date:" line quoted in a reply or forward: local date, a blank, local time; the value as given when it does not read. */
export function quotedDateText(value: unknown): string {
  const date = parseMailDate(value)
  if (date) return `${date.toLocaleDateString()} ${date.toLocaleTimeString()}`
  return typeof value === 'string' ? value : typeof value === 'number' ? String(value) : ''
}
