// A message's date as the service gives it: milliseconds, as a number or as
// digits, or a date text such as a mail header's. One reading for every view.

/** The date `value` stands for; null when it is empty or does not read as a date. */
export function parseMailDate(value: unknown): Date | null {
  const raw = typeof value === 'number' ? value : typeof value === 'string' ? value.trim() : ''
  if (raw === '') return null
  const date = typeof raw === 'number' || /^\d+$/.test(raw) ? new Date(Number(raw)) : new Date(raw)
  return Number.isNaN(date.getTime()) ? null : date
}
