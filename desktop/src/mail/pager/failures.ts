// How the pager tells failures apart: aborts (never errors), routes the
// service does not serve (latched off), and background failures (logged).
import { errorText } from '../../platform/raceWithTimeout'

export function isAbortError(error: unknown, signal?: AbortSignal | null): boolean {
  if (signal?.aborted) return true
  return !!error && typeof error === 'object' && (error as { name?: unknown }).name === 'AbortError'
}

/**
 * A route the service does not serve: only the framework's own 404 body.
 * A missing message ("Message not found", or an IMAP 500) leaves the route on.
 */
export function isMissingRoute(error: unknown): boolean {
  const match = /^HTTP 404: ([^]*)$/.exec(errorText(error))
  if (!match) return false
  try {
    const body = JSON.parse(match[1]) as unknown
    return !!body && typeof body === 'object' && (body as { detail?: unknown }).detail === 'Not Found'
  } catch {
    return false
  }
}

/** Background work never fails its caller: one debug line instead. */
export const debugLine = (text: string, error: unknown) => console.debug(text, errorText(error))
