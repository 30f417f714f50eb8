// The page's start-up: product account, saved mail session, default mailbox,
// folder preload. Each step has a time limit that races the step without
// cancelling it, so a slow answer still lands in the store when it comes;
// whatever happens, the page leaves the busy state and sign-in stays usable.

import { getAccountSession } from '../../account/productAccountState'
import { playErrorSound, playSuccessSound, announceToScreenReader } from '../../a11y/useAccessibility'
import { accountServiceConfigured } from '../../api/accountTransport'
import { takeEarlyAuthBootstrap } from '../../api/earlyAuthBootstrap'
import { getMailToken } from '../../api/mailApi'
import { forwardDiagnosticLog } from '../../platform/bridge'
import { errorText, raceWithTimeout } from '../../platform/raceWithTimeout'
import { isTransient } from '../../stores/accounts'
import type { StatusOptions, StatusTone } from '../../stores/shared'

export const STARTUP_LIMITS = Object.freeze({
  /** The product-account restore while a mail session waits behind it. */
  accountRestoreBeforeMailMs: 1_500,
  accountRestoreMs: 6_000,
  sessionRestoreMs: 12_000,
  inboxDiscoveryMs: 8_000,
  mailboxRestoreMs: 12_000,
})

export const STARTUP_TEXTS = Object.freeze({
  initial: 'Starting…',
  signingIn: 'Signing in to Ostrafen…',
  checkingSaved: 'Checking saved mailbox access…',
  openingMailbox: 'Opening your mailbox...',
  openingSavedMailbox: 'Opening your saved mailbox...',
  loaded: 'Email data loaded successfully',
})

/** Credentials and accounts the desktop application never keeps in web-view storage. */
export const DESKTOP_FORGOTTEN_KEYS: readonly string[] = [
  'ostrafen_user_email',
  'ostrafen_inbox_accounts',
  'ostrafen_token',
  'ostrafen_provider',
  'ostrafen_account_session',
  'ostrafen_account_locked',
  'ostrafen_account_required',
]

/** What the start-up uses of the stores. */
export interface StartupStore {
  readonly isAuthenticated: boolean
  readonly userEmail: string
  readonly accounts: readonly { sessionId?: string | null; token?: string | null }[]
  readonly ostrafenAccount: unknown
  hydrateOstrafenAccountState(): Promise<boolean>
  checkAuthStatus(options: { includeMailbox: boolean; connectedAccountSync: 'background' }): Promise<unknown>
  restorePersistedInboxAccounts(): Promise<unknown>
  openDefaultMailbox(options: { preferCache: boolean; skipNetworkIfFresh: boolean }): Promise<unknown>
  preloadStartupMailbox(): Promise<unknown>
  showStatus(text: string, tone?: StatusTone, durationMs?: number, options?: StatusOptions): void
}

// The mailbox view mounts only once the start-up is over, after the folder it
// opened has loaded: the view says that folder's summary when it shows.
let openedAtStart = false

/** True once after a start-up that opened the default mailbox. */
export function takeMailboxOpenedAtStart(): boolean {
  const opened = openedAtStart
  openedAtStart = false
  return opened
}

/** How the page's mail sessions are kept between starts. */
export interface StartupOptions {
  /**
   * The service keeps every signed-in mailbox between starts (the desktop
   * page forgets its own copy at start): ask it even when the page holds none.
   */
  sessionsKeptByService?: boolean
}

/** The root view's start-up flags. */
export interface StartupView {
  busy: boolean
  finished: boolean
  loadingText: string
}

const blank = (value: unknown) => typeof value !== 'string' || value.trim() === ''

const timedOut = (error: unknown, label: string) => errorText(error) === `${label} timed out`

function limited<T>(operation: Promise<T>, ms: number, label: string): Promise<T> {
  return raceWithTimeout(operation, ms, `${label} timed out`)
}

/** The failures that stop the start-up without a word to the user. */
function reportStartupFailure(error: unknown, store: StartupStore): void {
  console.error('Failed to initialize app:', error)
  const message = errorText(error)
  if (isTransient(message)) {
    console.warn('[Ostrafen] Suppressing transient production sidecar startup error during bootstrap:', message)
    return
  }
  if (message.includes('timed out') || message.includes('HTTP 401') || message.includes('404')) return
  // One spoken text and one sound: the line shows its own wording without saying it.
  store.showStatus(`Failed to initialize: ${message}`, 'error', undefined, { announce: false })
  announceToScreenReader(`Application failed to initialize: ${message}`, 'assertive')
  playErrorSound()
}

export async function runStartupSequence(
  store: StartupStore,
  view: StartupView,
  options: StartupOptions = {},
): Promise<void> {
  const mailToken = (getMailToken() ?? '').trim()
  // A session kept for an account service this installation does not have counts as none.
  const productSession = accountServiceConfigured() && !blank(getAccountSession()?.token)
  const storedCredentials = store.accounts.some((account) => !blank(account.sessionId) || !blank(account.token))
  const resumable = productSession && storedCredentials && store.accounts.length > 0
  const mailSessionsKept = mailToken !== '' || storedCredentials || !!options.sessionsKeptByService
  const needsMailBootstrap = productSession && mailSessionsKept

  try {
    view.finished = false
    if (productSession) {
      view.busy = true
      view.loadingText = STARTUP_TEXTS.signingIn
    } else if (mailSessionsKept) {
      view.busy = true
      view.loadingText = STARTUP_TEXTS.checkingSaved
    } else {
      // Nothing to restore: sign-in shows at once while the product account restores.
      view.finished = true
    }

    const restoreLabel = 'Ostrafen account restore'
    const restore = store.hydrateOstrafenAccountState()
    let proceed: boolean
    try {
      const limit = needsMailBootstrap ? STARTUP_LIMITS.accountRestoreBeforeMailMs : STARTUP_LIMITS.accountRestoreMs
      proceed = await limited(restore, limit, restoreLabel)
    } catch (error) {
      if (!(needsMailBootstrap && timedOut(error, restoreLabel))) throw error
      console.warn('[Ostrafen] Continuing mailbox startup while Ostrafen restore finishes in the background.')
      restore.catch((late) => console.warn('[Ostrafen] Background Ostrafen restore incomplete:', errorText(late)))
      proceed = true
    }
    // Mail goes on wherever access is allowed: with a product account that
    // allows it, or where the account restore lets mailboxes through without one.
    if (!proceed || !mailSessionsKept) return

    void forwardDiagnosticLog('info', 'startup-bootstrap', 'Starting sidecar auth bootstrap', {
      needsMailBootstrap,
      hasPersistedInboxCredentials: storedCredentials,
      hasLocallyResumableMailbox: resumable,
      hadOstrafenTokenAtStart: productSession,
      mailJwtPresent: mailToken !== '',
    })
    try {
      await limited(
        store.checkAuthStatus({ includeMailbox: false, connectedAccountSync: 'background' }),
        STARTUP_LIMITS.sessionRestoreMs,
        'Session restore',
      )
      void forwardDiagnosticLog('info', 'startup-bootstrap', 'Completed sidecar auth bootstrap', {
        authenticated: store.isAuthenticated,
        userEmail: store.userEmail,
        accountCount: store.accounts.length,
        ostrafenAccountPresent: store.ostrafenAccount != null,
      })
    } catch (error) {
      const message = errorText(error)
      void forwardDiagnosticLog('warn', 'startup-bootstrap', 'Sidecar auth bootstrap failed', {
        error: message,
        authenticated: store.isAuthenticated,
        accountCount: store.accounts.length,
        ostrafenAccountPresent: store.ostrafenAccount != null,
      })
      if (!(message.includes('HTTP 401') || message.includes('404') || message.includes('timed out'))) throw error
    }

    if (!store.isAuthenticated && store.ostrafenAccount != null) {
      if (resumable) {
        store
          .restorePersistedInboxAccounts()
          .catch((error) => console.warn('[Ostrafen] Background inbox discovery incomplete:', errorText(error)))
      } else {
        try {
          await limited(store.restorePersistedInboxAccounts(), STARTUP_LIMITS.inboxDiscoveryMs, 'Persisted inbox discovery')
        } catch (error) {
          console.warn('[Ostrafen] Persisted inbox discovery incomplete:', errorText(error))
        }
      }
    }

    const signedIn = store.isAuthenticated
    if (signedIn || (store.ostrafenAccount != null && store.accounts.length > 0)) {
      view.loadingText = signedIn ? STARTUP_TEXTS.openingMailbox : STARTUP_TEXTS.openingSavedMailbox
      try {
        await limited(
          store.openDefaultMailbox({ preferCache: true, skipNetworkIfFresh: true }),
          STARTUP_LIMITS.mailboxRestoreMs,
          signedIn ? 'Mailbox restore' : 'Saved mailbox restore',
        )
        openedAtStart = true
      } catch (error) {
        console.warn('[Ostrafen] Mailbox restore incomplete:', errorText(error))
      }
    }

    if (store.isAuthenticated) {
      view.loadingText = STARTUP_TEXTS.openingMailbox
      announceToScreenReader(STARTUP_TEXTS.loaded)
      playSuccessSound()
      store
        .preloadStartupMailbox()
        .catch((error) => console.warn('[Ostrafen] Background folder preload incomplete:', errorText(error)))
    }
  } catch (error) {
    reportStartupFailure(error, store)
  } finally {
    // An early check no step took answers for the page's start only.
    takeEarlyAuthBootstrap()
    view.finished = true
    view.busy = false
  }
}
