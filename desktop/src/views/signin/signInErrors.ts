// The text a sign-in failure shows, and the help page it may point to.

export interface SignInErrorText {
  message: string
  /** First web address in the message, for the toast's help link. */
  helpLink: string | null
}

const STATUS_PREFIX = /^HTTP \d+:\s*/
// An address ends before a blank, a comma or a closing parenthesis.
const WEB_ADDRESS = /https?:\/\/[^\s,)]+/

function failureMessage(error: unknown): string {
  if (typeof error === 'string') return error
  if (error && typeof error === 'object' && 'message' in error) {
    const message = (error as { message: unknown }).message
    if (typeof message === 'string') return message
  }
  return ''
}

/** A service `detail` as one text: lists and records as their JSON. */
export function detailText(detail: unknown): string {
  if (typeof detail === 'string') return detail
  if (detail === undefined || detail === null) return ''
  return JSON.stringify(detail)
}

/** The `detail` of the JSON body after a leading "HTTP <status>:", or null. */
export function serviceDetail(text: string): string | null {
  const rest = text.replace(STATUS_PREFIX, '')
  try {
    const parsed: unknown = JSON.parse(rest)
    if (parsed && typeof parsed === 'object' && 'detail' in parsed) {
      const detail = detailText((parsed as { detail: unknown }).detail)
      return detail || null
    }
  } catch {
    // Not a service body: the message stands as it is.
  }
  return null
}

export function extractErrorMessage(error: unknown): SignInErrorText {
  const original = failureMessage(error) || 'Connection failed'
  const message = serviceDetail(original) ?? original
  return { message, helpLink: message.match(WEB_ADDRESS)?.[0] ?? null }
}
