// The birthday of the onboarding details: a real date, someone between 5
// and 120 years old, counted in UTC.

export const BIRTHDAY_MIN = '1900-01-01'
const MIN_AGE_YEARS = 5
const MAX_AGE_YEARS = 120

const pad = (value: number, width: number) => String(value).padStart(width, '0')

/** Today's UTC date as "YYYY-MM-DD". */
export function todayUtc(now: Date = new Date()): string {
  return `${pad(now.getUTCFullYear(), 4)}-${pad(now.getUTCMonth() + 1, 2)}-${pad(now.getUTCDate(), 2)}`
}

/** Least and greatest values of the date inputs. */
export function birthdayInputBounds(now: Date = new Date()): { min: string; max: string } {
  return { min: BIRTHDAY_MIN, max: todayUtc(now) }
}

function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate()
}

// Today's month and day in another year, as text: compared as text, a
// 29 February bound in a common year still admits the 28th and refuses 1 March.
function sameDayYearsAgo(now: Date, years: number): string {
  return `${pad(now.getUTCFullYear() - years, 4)}-${todayUtc(now).slice(5)}`
}

export function isValidBirthday(text: string, now: Date = new Date()): boolean {
  const value = String(text ?? '').trim()
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(value)
  if (!match) return false
  const [year, month, day] = match.slice(1).map(Number)
  if (year < 1900 || month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month)) return false
  return value >= sameDayYearsAgo(now, MAX_AGE_YEARS) && value <= sameDayYearsAgo(now, MIN_AGE_YEARS)
}
