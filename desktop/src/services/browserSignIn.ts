// Browser sign-in of a Google or Microsoft mailbox, one road for the sign-in
// wizard and the calendar panel: the service hands out a sign-in page and a
// pending token, the system browser shows the page, and the page polls the
// service until the user has finished there. Each caller says it in its own words.
import type { ApiInit } from '../api/mailApi'
import { errorText, raceWithTimeout } from '../platform/raceWithTimeout'

export const SIGN_IN_START_LIMIT_MS = 90_000
export const SIGN_IN_POLL_MS = 1_500
export const SIGN_IN_LIMIT_MS = 300_000

export type SignInRequest = <T>(endpoint: string, init?: ApiInit) => Promise<T>

/** The provider the service's sign-in is started with. */
export type BrowserSignInProvider = 'gmail' | 'outlook'

export interface BrowserSignInStart {
  authUrl: string
  pendingToken: string
}

interface StartAnswer {
  success?: boolean
  auth_url?: string | null
  pending_token?: string | null
}

/** A finished sign-in as the poll answers it. */
export interface BrowserSignInAnswer {
  authenticated?: boolean
  pending?: boolean
  token?: string
  user_email?: string
  provider?: string
  session_id?: string | null
  mailbox?: unknown
  calendar_connected?: boolean
}

/**
 * Asks the service for a sign-in page. Null when its answer lacks the page or
 * the pending token; fails with "<label> sign-in start timed out" when no
 * answer has come within 90 s, and with the request's failure.
 */
export async function startBrowserSignIn(
  request: SignInRequest,
  provider: BrowserSignInProvider,
  label: string,
): Promise<BrowserSignInStart | null> {
  const answer = await raceWithTimeout(
    request<StartAnswer | null>('/sidecar/auth/login', { method: 'POST', body: JSON.stringify({ provider }) }),
    SIGN_IN_START_LIMIT_MS,
    `${label} sign-in start timed out`,
  )
  if (!answer?.success || !answer.auth_url || !answer.pending_token) return null
  return { authUrl: answer.auth_url, pendingToken: answer.pending_token }
}

/**
 * How polling ended: signed in; refused by the service (401: the flow
 * failed); expired (404: the service no longer holds the token, which it
 * forgets once it has answered it or when it restarted); or out of time.
 */
export type BrowserSignInEnd =
  | { kind: 'signed-in'; answer: BrowserSignInAnswer }
  | { kind: 'refused'; error: unknown }
  | { kind: 'expired'; error: unknown }
  | { kind: 'timed-out' }

export interface BrowserSignInPoll {
  /** Stops polling; answers still on their way are dropped. */
  stop(): void
}

/**
 * Polls at once and every 1,500 ms; a tick does not wait for the one before.
 * Pending answers and failures other than 401 and 404 wait for the next tick.
 * `onEnd` runs once, when polling ends by itself, never after `stop`; after
 * 300 s of polling it ends as timed out.
 */
export function pollBrowserSignIn(
  request: SignInRequest,
  pendingToken: string,
  onEnd: (end: BrowserSignInEnd) => void,
): BrowserSignInPoll {
  const startedAt = Date.now()
  let running = true
  const stop = () => {
    running = false
    clearInterval(timer)
  }
  const end = (result: BrowserSignInEnd) => {
    if (!running) return
    stop()
    onEnd(result)
  }
  const tick = async () => {
    if (!running) return
    if (Date.now() - startedAt > SIGN_IN_LIMIT_MS) {
      end({ kind: 'timed-out' })
      return
    }
    try {
      const answer = await request<BrowserSignInAnswer | null>(`/sidecar/auth/poll/${encodeURIComponent(pendingToken)}`)
      if (answer?.authenticated === true) end({ kind: 'signed-in', answer })
    } catch (error) {
      const text = errorText(error)
      if (text.includes('401')) end({ kind: 'refused', error })
      else if (text.includes('404')) end({ kind: 'expired', error })
    }
  }
  const timer = setInterval(() => void tick(), SIGN_IN_POLL_MS)
  void tick()
  return { stop }
}
