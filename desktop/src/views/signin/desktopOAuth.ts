// Browser sign-in of a Google or Microsoft mailbox as the wizard runs it, on
// the one road of services/browserSignIn.ts: what the user sees and hears at
// each turn, and the hand-over of the new session to the mail store.
import { shallowRef, toValue, type MaybeRefOrGetter, type Ref } from 'vue'
import {
  pollBrowserSignIn,
  startBrowserSignIn,
  type BrowserSignInAnswer,
  type BrowserSignInEnd,
  type BrowserSignInPoll,
  type BrowserSignInStart,
} from '../../services/browserSignIn'
import { openExternalLink } from '../../services/openExternalLink'
import { errorText } from '../../platform/raceWithTimeout'
import { extractErrorMessage as defaultExtractErrorMessage, type SignInErrorText } from './signInErrors'
import type { ApiRequest } from './passwordLogin'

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

export type OAuthPollAnswer = BrowserSignInAnswer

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
  /** The running poll, or null. */
  const pollInterval = shallowRef<BrowserSignInPoll | null>(null)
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

  const REFUSED = () => `${providerName()} sign-in failed. Please try again.`
  const EXPIRED = 'Sign-in session expired. Please try again.'

  /** The report of a store failure that ends the sign-in ("401", "404"), or null for one of its own. */
  function endsSignIn(error: unknown): string | null {
    const text = errorText(error)
    if (text.includes('401')) return REFUSED()
    if (text.includes('404')) return EXPIRED
    return null
  }

  function stopPolling(): void {
    pollInterval.value?.stop()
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

  async function pollEnded(end: BrowserSignInEnd): Promise<void> {
    pollInterval.value = null
    run += 1
    settle()
    if (end.kind === 'signed-in') {
      await complete(end.answer)
      return
    }
    options.onFailed?.()
    reportError(end.kind === 'timed-out' ? 'Sign-in timed out. Please try again.' : end.kind === 'refused' ? REFUSED() : EXPIRED)
  }

  /** Polls now and every 1,500 ms; a tick does not wait for the one before. */
  function startPolling(pendingToken: string): number {
    stopPolling()
    pollInterval.value = pollBrowserSignIn(options.apiRequest, pendingToken, (end) => void pollEnded(end))
    return run
  }

  async function initiateOAuth(): Promise<void> {
    if (busy || options.loading.value) return
    busy = true
    options.loading.value = true
    run += 1
    const startRun = run
    let name = providerName()
    options.announceToScreenReader(`Opening ${name} sign-in. Please wait.`, 'polite')

    let started: BrowserSignInStart | null
    try {
      started = await startBrowserSignIn(options.apiRequest, toValue(options.oauthBodyProvider), name)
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
    if (!started) {
      options.showStatus(`Could not start ${name} sign-in. Please try again.`, 'error')
      options.onFailed?.()
      options.playErrorSound()
      options.announceToScreenReader(`${name} sign-in failed. Please try again.`, 'assertive')
      settle()
      return
    }

    const pollRun = startPolling(started.pendingToken)
    options.loading.value = false
    options.showStatus(`Opening ${name} sign-in in your browser...`, 'info')
    options.announceToScreenReader(`Opening ${name} sign-in in your browser. Complete sign-in there, then return to this app.`, 'polite')
    try {
      await openExternalLink(started.authUrl, { failureMessage: 'Could not open the sign-in page in your desktop browser.' })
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
