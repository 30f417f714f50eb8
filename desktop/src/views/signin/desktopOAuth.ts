// Browser sign-in of a Google or Microsoft mailbox: the service hands out a
// sign-in page and a pending token, the system browser shows the page, and
// the wizard polls the service until the user has finished there.
import { shallowRef, toValue, type MaybeRefOrGetter, type Ref } from 'vue'
import { openExternalLink } from '../../services/openExternalLink'
import { errorText, raceWithTimeout } from '../../platform/raceWithTimeout'
import { extractErrorMessage as defaultExtractErrorMessage, type SignInErrorText } from './signInErrors'
import type { ApiRequest } from './passwordLogin'

export const OAUTH_START_LIMIT_MS = 90_000
export const POLL_INTERVAL_MS = 1_500
export const POLL_LIMIT_MS = 300_000

export type ToastTone = 'info' | 'success' | 'error'
export type OAuthBodyProvider = 'gmail' | 'outlook'

export interface LoginSuccessOptions {
  connectedAccountSync: 'blocking' | 'background'
  promptOstrafenAccountOnboarding: boolean
}

/** The part of the mail store that takes a signed-in mailbox. */
export interface LoginSuccessStore {
  handleLoginSuccess(
    token: string,
    userEmail: string,
    provider: string,
    sessionId: string,
    mailbox: unknown,
    folder: string,
    maxResults: number,
    options: LoginSuccessOptions,
  ): unknown
}

export interface OAuthStartAnswer {
  success?: boolean
  message?: string
  auth_url?: string | null
  pending_token?: string | null
  provider?: string | null
}

export interface OAuthPollAnswer {
  authenticated?: boolean
  pending?: boolean
  token?: string
  user_email?: string
  provider?: string
  session_id?: string
  mailbox?: unknown
  calendar_connected?: boolean
}

export interface DesktopOAuthOptions {
  apiRequest: ApiRequest
  /** The wizard's signing-in flag; written here. */
  loading: Ref<boolean>
  emailStore: LoginSuccessStore
  isAddInboxMode: MaybeRefOrGetter<boolean>
  promptOstrafenAccountOnboarding: MaybeRefOrGetter<boolean>
  showStatus: (text: string, tone?: ToastTone, helpLink?: string | null) => void
  announceToScreenReader: (text: string, politeness?: 'polite' | 'assertive') => void
  playErrorSound: () => void
  playSuccessSound: () => void
  extractErrorMessage?: (error: unknown) => SignInErrorText
  emitConnected: () => void
  /** Read at each use. */
  oauthBodyProvider: MaybeRefOrGetter<OAuthBodyProvider>
  onAuthenticated?: (answer: OAuthPollAnswer) => unknown
  onFailed?: () => void
}

export function useDesktopOAuthSignIn(options: DesktopOAuthOptions) {
  const pollInterval = shallowRef<ReturnType<typeof setInterval> | null>(null)
  let busy = false
  // Every start and every stop opens a new run; answers of an older run are dropped.
  let run = 0
  const explain = options.extractErrorMessage ?? defaultExtractErrorMessage

  const providerName = () => (toValue(options.oauthBodyProvider) === 'outlook' ? 'Microsoft' : 'Google')

  function settle(): void {
    busy = false
    options.loading.value = false
  }

  function reportError(text: string, helpLink: string | null = null): void {
    options.showStatus(text, 'error', helpLink)
    options.playErrorSound()
    options.announceToScreenReader(text, 'assertive')
  }

  function reportFailure(error: unknown): void {
    const { message, helpLink } = explain(error)
    reportError(message, helpLink)
  }

  /** The report of a failure that ends the sign-in ("401", "404"), or null for one to ignore. */
  function endsSignIn(error: unknown): string | null {
    const text = errorText(error)
    if (text.includes('401')) return `${providerName()} sign-in failed. Please try again.`
    if (text.includes('404')) return 'Sign-in session expired. Please try again.'
    return null
  }

  function stopPolling(): void {
    if (pollInterval.value !== null) clearInterval(pollInterval.value)
    pollInterval.value = null
    run += 1
  }

  async function complete(answer: OAuthPollAnswer): Promise<void> {
    const addInbox = toValue(options.isAddInboxMode)
    try {
      await options.emailStore.handleLoginSuccess(
        String(answer.token ?? ''),
        String(answer.user_email ?? ''),
        String(answer.provider ?? ''),
        String(answer.session_id ?? ''),
        answer.mailbox ?? null,
        'inbox',
        25,
        {
          promptOstrafenAccountOnboarding: toValue(options.promptOstrafenAccountOnboarding),
          connectedAccountSync: addInbox ? 'blocking' : 'background',
        },
      )
    } catch (error) {
      // Polling has already stopped, so no later tick could report this.
      options.onFailed?.()
      const ending = endsSignIn(error)
      if (ending) reportError(ending)
      else reportFailure(error)
      return
    }
    if (options.onAuthenticated) {
      try {
        await options.onAuthenticated(answer)
      } catch (error) {
        reportFailure(error)
      }
    }
    if (addInbox) options.emitConnected()
    const email = String(answer.user_email ?? '')
    options.showStatus(`Signed in as ${email}`, 'success')
    options.playSuccessSound()
    options.announceToScreenReader(`Successfully signed in as ${email}`, 'polite')
  }

  async function pollOnce(pollRun: number, startedAt: number, pendingToken: string): Promise<void> {
    if (pollRun !== run) return
    if (Date.now() - startedAt > POLL_LIMIT_MS) {
      stopPolling()
      settle()
      options.onFailed?.()
      reportError('Sign-in timed out. Please try again.')
      return
    }
    let answer: OAuthPollAnswer | null
    try {
      answer = await options.apiRequest<OAuthPollAnswer | null>(`/sidecar/auth/poll/${encodeURIComponent(pendingToken)}`)
    } catch (error) {
      if (pollRun !== run) return
      const ending = endsSignIn(error)
      if (!ending) return
      stopPolling()
      settle()
      options.onFailed?.()
      reportError(ending)
      return
    }
    if (pollRun !== run || answer?.authenticated !== true) return
    stopPolling()
    settle()
    await complete(answer)
  }

  /** Polls now and every 1,500 ms; a tick does not wait for the one before. */
  function startPolling(pendingToken: string): number {
    stopPolling()
    const pollRun = run
    const startedAt = Date.now()
    const tick = () => void pollOnce(pollRun, startedAt, pendingToken)
    pollInterval.value = setInterval(tick, POLL_INTERVAL_MS)
    tick()
    return pollRun
  }

  async function initiateOAuth(): Promise<void> {
    if (busy || options.loading.value) return
    busy = true
    options.loading.value = true
    run += 1
    const startRun = run
    let name = providerName()
    options.announceToScreenReader(`Opening ${name} sign-in. Please wait.`, 'polite')

    let answer: OAuthStartAnswer | null
    try {
      answer = await raceWithTimeout(
        options.apiRequest<OAuthStartAnswer | null>('/sidecar/auth/login', {
          method: 'POST',
          body: JSON.stringify({ provider: toValue(options.oauthBodyProvider) }),
        }),
        OAUTH_START_LIMIT_MS,
        `${name} sign-in start timed out`,
      )
    } catch (error) {
      settle()
      if (startRun !== run) return
      options.onFailed?.()
      reportFailure(error)
      return
    }
    // The wizard closed while the start was under way: no browser, no poll.
    if (startRun !== run) {
      settle()
      return
    }
    name = providerName()
    if (!answer?.success || !answer.auth_url || !answer.pending_token) {
      options.showStatus(`Could not start ${name} sign-in. Please try again.`, 'error')
      options.onFailed?.()
      options.playErrorSound()
      options.announceToScreenReader(`${name} sign-in failed. Please try again.`, 'assertive')
      settle()
      return
    }

    const pollRun = startPolling(answer.pending_token)
    options.loading.value = false
    options.showStatus(`Opening ${name} sign-in in your browser...`, 'info')
    options.announceToScreenReader(`Opening ${name} sign-in in your browser. Complete sign-in there, then return to this app.`, 'polite')
    try {
      await openExternalLink(answer.auth_url, { failureMessage: 'Could not open the sign-in page in your desktop browser.' })
    } catch (error) {
      if (pollRun !== run) return
      stopPolling()
      settle()
      options.onFailed?.()
      reportFailure(error)
      return
    }
    // A sign-in that already finished keeps its own toast.
    if (pollRun === run) options.showStatus(`${name} sign-in opened in your browser — complete it there`, 'info')
  }

  return { initiateOAuth, stopPolling, pollInterval }
}
