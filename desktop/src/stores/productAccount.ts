// The product account: restore, checks, onboarding and revocation. Mailbox
// access depends on the account: every mailbox opening runs the access
// check first, and when the account service says the account is gone the
// device is signed out and its local mail data wiped. An installation
// without an account service (its address is the built-in placeholder)
// asks nothing of one: the mailboxes work on their own and the overlay never
// opens. Log lines carry addresses, ids and flags, never a token or a password.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import {
  changeAccountPassword,
  changeAssociatedEmail,
  completeAccountOnboarding,
  fetchAccountProfile,
  isAccountServiceUnreachable,
  loginAccount,
  loginAccountWithSso,
  logoutAccount,
  lookupAccount,
  registerAccount,
  type OnboardingContext,
  type RegisterAccountReply,
} from '../api/accountApi'
import { accountServiceConfigured } from '../api/accountTransport'
import { apiRequest, getMailToken } from '../api/mailApi'
import {
  clearAccountSession,
  getAccountSession,
  persistAccountState,
  setAccountLocked,
  setAccountRequired,
  setAccountSession,
  setOnboardingSkipped,
  type ProductAccountSession,
} from '../account/productAccountState'
import { errorText, raceWithTimeout } from '../platform/raceWithTimeout'
import { useAccountsStore } from './accounts'
import { useContactsStore } from './contacts'
import { useMailboxStore } from './mailbox'
import { afterSettled, readErrorDetail } from './shared'
import { useStatusStore } from './status'

export const CHECK_FRESH_MS = 15_000
export const RESTORE_LIMIT_MS = 10_000

export const ACCOUNT_TEXTS = {
  signedIn: 'Signed in to Ostrafen.',
  signedInSso: 'Signed in to Ostrafen with SSO.',
  created: 'Ostrafen account created.',
  onboardingSaved: 'Ostrafen onboarding saved.',
  emailUpdated: 'Ostrafen account email updated.',
  passwordUpdated: 'Ostrafen password updated.',
  loggedOut: 'Logged out and returned to the welcome page.',
  verifyEmail: 'Check your email to verify your Ostrafen account.',
  verificationCode: 'Check your email for a verification code.',
  signInFirst: 'Sign in to Ostrafen first.',
  ssoUnavailable: 'SSO is only available after your inbox finishes signing in on this device.',
  unexpectedRegistration: 'Unexpected server response while creating your account. Try again or update the app.',
  revoked:
    'Your Ostrafen account was removed on the backend, so this device was signed out and saved mailbox/account data was cleared.',
  restoreTimedOut: 'Mailbox restore timed out during sign-in',
  serviceUnreachable:
    'The Ostrafen account service could not be reached. Choose Skip for now to open your mail; you can set up your Ostrafen account later.',
} as const

/** Client-sync refusals that mean the product account is gone. */
const GONE_PHRASES = ['deleted from the admin dashboard', 'local data must be cleared', 'sign in again to continue']

const hasWord401 = (text: string) => /\b401\b/.test(text)
/** The account service no longer knows this session. */
const isRevocation = (failure: unknown) => {
  const text = errorText(failure)
  return hasWord401(text) || text.toLowerCase().includes('not authenticated')
}
const isClientSyncRevocation = (failure: unknown) => {
  const text = errorText(failure)
  const lower = text.toLowerCase()
  return hasWord401(text) && GONE_PHRASES.some((phrase) => lower.includes(phrase))
}
/** The account does not exist (yet) for that address. */
const isMissingAccount = (reason: string) => {
  const lower = reason.toLowerCase()
  return (
    lower.trim() === 'not found' ||
    lower.includes(' 404') ||
    /\b404\b/.test(lower) ||
    ['create an account first', 'verify your email', 'no ostrafen account exists'].some((phrase) => lower.includes(phrase))
  )
}

export function isOnboardingComplete(session: ProductAccountSession | null | undefined): boolean {
  const demographics = session?.account?.onboarding?.demographics
  const filled = (value: unknown) => typeof value === 'string' && value.trim() !== ''
  return !!demographics && filled(demographics.gender) && filled(demographics.birthday)
}

export type AttachOutcome = 'attached' | 'missing' | 'failed'

export type OnboardingMode = 'register' | 'login' | 'complete'

export interface EmailVerificationPending {
  email: string
  message: string
}

export const useProductAccountStore = defineStore('productAccount', () => {
  const ostrafenAccount = ref<ProductAccountSession | null>(null)
  /** Mailbox access is locked until the product account signs in. */
  const ostrafenAccountLocked = ref(false)
  const ostrafenAccountAuthLoading = ref(false)
  /** The onboarding overlay may not be skipped. */
  const ostrafenAccountGateRequired = ref(false)
  const ostrafenAccountOnboardingMode = ref<OnboardingMode>('register')
  const showOstrafenAccountOnboarding = ref(false)
  const ostrafenEmailVerificationPending = ref<EmailVerificationPending | null>(null)

  const accountsStore = useAccountsStore()
  const contacts = useContactsStore()
  const mailboxStore = useMailboxStore()
  const status = useStatusStore()
  const memory: {
    profileCheckAt: number
    profileCheckRun: Promise<boolean> | null
    clientSyncCheckAt: number
    clientSyncCheckRun: Promise<boolean> | null
    /** One revocation at a time: the 401 handler and a check may both ask for it. */
    revokeRun: Promise<void> | null
    /** The account service just gave no answer: until when, and the failure it gave. */
    unreachable: { until: number; failure: unknown } | null
  } = {
    profileCheckAt: 0,
    profileCheckRun: null,
    clientSyncCheckAt: 0,
    clientSyncCheckRun: null,
    revokeRun: null,
    unreachable: null,
  }

  const lockedInboxCount = computed(() => (ostrafenAccountLocked.value ? accountsStore.accounts.length : 0))

  const activeAccount = () => accountsStore.accounts.find((a) => a.id === accountsStore.activeAccountId)
  const hasAccounts = () => accountsStore.accounts.length > 0
  const mailboxAddress = (given?: string | null) =>
    String(given || activeAccount()?.userEmail || accountsStore.userEmail || '')
      .trim()
      .toLowerCase()
  const forgetChecks = () => {
    memory.profileCheckAt = 0
    memory.clientSyncCheckAt = 0
  }
  const accountToken = () => ostrafenAccount.value?.token || ''
  const clearErrorStatus = () => {
    if (status.statusTone === 'error') status.clearStatus()
  }

  /** The same context a registration and an onboarding send. */
  function mailboxContext() {
    const active = activeAccount()
    const primary = active?.userEmail || accountsStore.userEmail
    const onboarding: OnboardingContext = { savedInboxCount: accountsStore.accounts.length, currentMailboxId: accountsStore.activeAccountId ?? null }
    let timezone: string | null = null
    try {
      timezone = Intl.DateTimeFormat().resolvedOptions().timeZone || null
    } catch {
      timezone = null
    }
    return {
      ...(primary ? { primaryMailboxEmail: primary } : {}),
      primaryMailboxProvider: active?.provider || accountsStore.provider,
      locale: (typeof navigator !== 'undefined' && navigator.language) || null,
      timezone,
      onboarding,
    }
  }

  // --- holding the session ------------------------------------------------------------------

  async function setOstrafenAccountState(
    session: ProductAccountSession | null,
    flags: { locked?: boolean; required?: boolean } = {},
  ): Promise<ProductAccountSession | null> {
    ostrafenAccount.value = session
    if (session) setAccountSession(session)
    else clearAccountSession()
    ostrafenAccountLocked.value = !!flags.locked
    ostrafenAccountGateRequired.value = !!flags.required
    setAccountLocked(!!flags.locked)
    setAccountRequired(!!flags.required)
    await persistAccountState()
    return session
  }

  function setGate(required: boolean) {
    ostrafenAccountGateRequired.value = required
    setAccountRequired(required)
  }

  function showOverlay(mode: OnboardingMode, required: boolean) {
    ostrafenAccountOnboardingMode.value = mode
    setGate(required)
    showOstrafenAccountOnboarding.value = true
  }

  function hideOverlay() {
    showOstrafenAccountOnboarding.value = false
    ostrafenAccountOnboardingMode.value = 'register'
  }

  function restoreMailboxInBackground() {
    console.info('[Ostrafen] Sign-in successful, restoring mailbox in background...')
    raceWithTimeout(
      Promise.resolve(mailboxStore.openDefaultMailbox({ preferCache: true, skipNetworkIfFresh: true })),
      RESTORE_LIMIT_MS,
      ACCOUNT_TEXTS.restoreTimedOut,
    ).then(
      () => console.info('[Ostrafen] Mailbox restore completed.'),
      (failure: unknown) => {
        const reason = readErrorDetail(failure)
        console.warn('[Ostrafen] Mailbox restore after sign-in failed:', reason)
        status.report(`Ostrafen sign-in succeeded, but mailbox restore was slow: ${reason}`, 'warning')
      },
    )
  }

  async function storeOstrafenAccountSession(session: ProductAccountSession): Promise<ProductAccountSession> {
    ostrafenEmailVerificationPending.value = null
    await setOstrafenAccountState(session, { locked: false, required: false })
    forgetChecks()
    console.info('[Ostrafen] Stored Ostrafen account session locally', {
      email: session.account?.email ?? null,
      sessionId: session.sessionId || null,
      hasToken: !!session.token,
      gateRequired: ostrafenAccountGateRequired.value,
      inboxCount: accountsStore.accounts.length,
    })
    setOnboardingSkipped(false)
    if (isOnboardingComplete(session)) hideOverlay()
    else {
      showOverlay('complete', true)
      await persistAccountState()
    }
    if (!accountsStore.isAuthenticated && hasAccounts()) restoreMailboxInBackground()
    return session
  }

  // --- revocation -------------------------------------------------------------------------

  async function revokeOnce(): Promise<void> {
    if (!ostrafenAccount.value && !hasAccounts()) return
    forgetChecks()
    await apiRequest('/sidecar/auth/purge-local-data', { method: 'POST', authToken: '' }).catch((failure) =>
      console.debug('[EmailStore] Local data purge request failed:', errorText(failure)),
    )
    accountsStore.lockMailboxAccess()
    accountsStore.clearMailboxData()
    accountsStore.setActiveSession(null)
    await accountsStore.wipeLocalMailData()
    await setOstrafenAccountState(null, { locked: false, required: false })
    hideOverlay()
    status.report(ACCOUNT_TEXTS.revoked, 'warning')
  }

  /** Signs the device out and wipes its mail data; concurrent requests share one run. */
  function revokeLocalOstrafenAccountSessionFromServer(): Promise<void> {
    if (memory.revokeRun) return memory.revokeRun
    const run = revokeOnce()
    memory.revokeRun = run
    afterSettled(run, () => {
      if (memory.revokeRun === run) memory.revokeRun = null
    })
    return run
  }

  // --- restore and checks ----------------------------------------------------------------------

  async function hydrateOstrafenAccountState(): Promise<boolean> {
    if (!accountServiceConfigured()) {
      // Nothing to check a session against, and nothing to gate the mail on;
      // what is stored stays for a build that names a service.
      ostrafenAccount.value = null
      ostrafenAccountLocked.value = false
      ostrafenAccountGateRequired.value = false
      return true
    }
    const stored = getAccountSession()
    if (stored?.token) {
      // Held while it is checked, so a refusal has a session to revoke.
      ostrafenAccount.value = stored
      try {
        const session = await fetchAccountProfile(stored.token)
        await setOstrafenAccountState(session, { locked: false, required: false })
        return true
      } catch (failure) {
        if (isRevocation(failure)) {
          await revokeLocalOstrafenAccountSessionFromServer()
          return false
        }
        console.warn('[Ostrafen] Ostrafen account check at start failed:', errorText(failure))
        const locked = hasAccounts()
        await setOstrafenAccountState(null, { locked, required: false })
        if (locked) accountsStore.lockMailboxAccess()
        return !locked
      }
    }
    if (hasAccounts() || getMailToken()) {
      await apiRequest('/sidecar/auth/purge-local-data', { method: 'POST', authToken: '' }).catch((failure) =>
        console.debug('[EmailStore] Local data purge request failed:', errorText(failure)),
      )
      accountsStore.clearMailboxData()
      await accountsStore.wipeLocalMailData()
    }
    await setOstrafenAccountState(null, { locked: false, required: false })
    accountsStore.lockMailboxAccess()
    return false
  }

  function clientSyncCheck(token: string): Promise<boolean> {
    if (memory.clientSyncCheckAt && Date.now() - memory.clientSyncCheckAt <= CHECK_FRESH_MS) return Promise.resolve(true)
    if (memory.clientSyncCheckRun) return memory.clientSyncCheckRun
    const run = (async () => {
      try {
        await apiRequest('/client-sync/access', { authToken: token })
        memory.clientSyncCheckAt = Date.now()
        return true
      } catch (failure) {
        if (!isClientSyncRevocation(failure)) return true
        await revokeLocalOstrafenAccountSessionFromServer()
        return false
      }
    })()
    memory.clientSyncCheckRun = run
    afterSettled(run, () => {
      if (memory.clientSyncCheckRun === run) memory.clientSyncCheckRun = null
    })
    return run
  }

  /** The product-account profile check; false only when it revoked the device. */
  function profileCheck(token: string): Promise<boolean> {
    if (memory.profileCheckRun) return memory.profileCheckRun
    const run = (async () => {
      try {
        const session = await fetchAccountProfile(token)
        // A sign-out or another sign-in meanwhile owns the state now.
        if (accountToken() === token) {
          await setOstrafenAccountState(session, { locked: false, required: false })
          memory.profileCheckAt = Date.now()
        }
      } catch (failure) {
        if (isRevocation(failure)) {
          await revokeLocalOstrafenAccountSessionFromServer()
          return false
        }
        console.debug('[EmailStore] Ostrafen account check skipped:', errorText(failure))
      }
      const mailToken = getMailToken()
      return mailToken ? clientSyncCheck(mailToken) : true
    })()
    memory.profileCheckRun = run
    afterSettled(run, () => {
      if (memory.profileCheckRun === run) memory.profileCheckRun = null
    })
    return run
  }

  /** True means mailbox access may go on. */
  async function checkOstrafenAccountAccess(options: { force?: boolean } = {}): Promise<boolean> {
    if (!accountServiceConfigured()) return true
    const token = accountToken()
    const mailToken = getMailToken()
    if (!token) {
      if (!mailToken) return true
      return clientSyncCheck(mailToken)
    }
    if (!options.force && memory.profileCheckAt && Date.now() - memory.profileCheckAt <= CHECK_FRESH_MS) return true
    return profileCheck(token)
  }

  // --- attaching after a mailbox sign-in -----------------------------------------------------------

  /**
   * Looks an address up. Right after the service gave no answer, the same
   * failure comes back at once: one sign-in waits out one time limit, not one
   * per question.
   */
  async function lookupAddress(email: string): Promise<{ exists: boolean }> {
    const silent = memory.unreachable
    if (silent && Date.now() < silent.until) throw silent.failure
    try {
      const reply = await lookupAccount({ email })
      memory.unreachable = null
      return reply
    } catch (failure) {
      memory.unreachable = isAccountServiceUnreachable(failure) ? { until: Date.now() + CHECK_FRESH_MS, failure } : null
      throw failure
    }
  }

  /** An overlay that cannot reach its service must not hold the mail: it offers the skip. */
  function offerSkipWhenUnreachable(failure: unknown) {
    if (!isAccountServiceUnreachable(failure) || !showOstrafenAccountOnboarding.value) return
    setGate(false)
  }

  async function attachOstrafenAccountFromMailbox(mailToken: string | null, address: string): Promise<AttachOutcome> {
    const email = address.trim().toLowerCase()
    if (!mailToken || !email) return 'missing'
    try {
      const { exists } = await lookupAddress(email)
      if (!exists) return 'missing'
      await storeOstrafenAccountSession(await loginAccountWithSso(mailToken))
      status.report(ACCOUNT_TEXTS.signedIn, 'success')
      return 'attached'
    } catch (failure) {
      const reason = readErrorDetail(failure)
      console.warn('[Ostrafen] Automatic Ostrafen attach after mailbox sign-in failed', { email, reason })
      if (isMissingAccount(reason)) return 'missing'
      // No answer is no sign-in failure: the overlay says it and offers the skip.
      if (isAccountServiceUnreachable(failure)) return 'failed'
      status.report(`Ostrafen sign-in failed: ${reason}`, 'error')
      return 'failed'
    }
  }

  async function autoResolveOstrafenAccountOnboarding(address?: string | null): Promise<AttachOutcome> {
    const email = mailboxAddress(address)
    const mailToken = getMailToken()
    if (!accountServiceConfigured() || !mailToken || !email || ostrafenAccount.value) return 'missing'
    const outcome = await attachOstrafenAccountFromMailbox(mailToken, email)
    if (outcome === 'attached') {
      if (isOnboardingComplete(ostrafenAccount.value)) {
        setGate(false)
        showOstrafenAccountOnboarding.value = false
      } else showOverlay('complete', true)
    }
    return outcome
  }

  // --- the onboarding overlay ----------------------------------------------------------------------

  async function openOstrafenAccountOnboarding(options: { required?: boolean; email?: string | null } = {}): Promise<void> {
    if (!accountServiceConfigured()) return
    ostrafenEmailVerificationPending.value = null
    setGate(!!options.required)
    status.error = null
    ostrafenAccountOnboardingMode.value = 'register'
    clearErrorStatus()
    const session = ostrafenAccount.value
    if (session && !isOnboardingComplete(session)) {
      ostrafenAccountOnboardingMode.value = 'complete'
      showOstrafenAccountOnboarding.value = true
      return
    }
    const email = mailboxAddress(options.email)
    let unreachable = false
    if (email) {
      try {
        const { exists } = await lookupAddress(email)
        if (exists && (await autoResolveOstrafenAccountOnboarding(email)) === 'attached') {
          console.info('[Ostrafen][onboarding] Existing account resolved without onboarding overlay', { email })
          return
        }
        ostrafenAccountOnboardingMode.value = exists ? 'login' : 'register'
      } catch (failure) {
        console.warn('[Ostrafen][onboarding] Failed to determine onboarding mode', { email, reason: errorText(failure) })
        ostrafenAccountOnboardingMode.value = 'register'
        unreachable = isAccountServiceUnreachable(failure)
      }
    }
    // Only a definite answer may hold the mail behind the overlay.
    if (unreachable) setGate(false)
    console.info('[Ostrafen][onboarding] Opening Ostrafen account onboarding', {
      gateRequired: ostrafenAccountGateRequired.value,
      mode: ostrafenAccountOnboardingMode.value,
      mailboxSignedIn: accountsStore.isAuthenticated,
      email: email || null,
      inboxCount: accountsStore.accounts.length,
      hasAccountSession: !!ostrafenAccount.value,
    })
    showOstrafenAccountOnboarding.value = true
    if (unreachable) status.report(ACCOUNT_TEXTS.serviceUnreachable, 'error')
  }

  /** Opens the overlay after a mailbox sign-in when the account needs it; true when it did. */
  async function ensureOstrafenAccountForMailbox(address: string, options: { required?: boolean } = {}): Promise<boolean> {
    const required = options.required !== false
    const email = mailboxAddress(address)
    if (!accountServiceConfigured() || !accountsStore.isAuthenticated || !email) return false
    const session = ostrafenAccount.value
    if (session) {
      if (isOnboardingComplete(session)) return false
    } else if ((await autoResolveOstrafenAccountOnboarding(email)) === 'attached') return false
    setOnboardingSkipped(false)
    await openOstrafenAccountOnboarding({ required, email })
    return true
  }

  function closeOstrafenAccountOnboarding() {
    console.info('[Ostrafen][onboarding] Closing Ostrafen account onboarding')
    hideOverlay()
    setGate(false)
    contacts.scheduleContactsPipeline(10_000)
  }

  function skipOstrafenAccountOnboarding() {
    setOnboardingSkipped(true)
    ostrafenEmailVerificationPending.value = null
    status.clearStatus()
    closeOstrafenAccountOnboarding()
  }

  function cancelOstrafenEmailVerification() {
    ostrafenEmailVerificationPending.value = null
    status.clearStatus()
  }

  // --- sign-in, registration, sign-out ---------------------------------------------------------------

  /** Runs an account call with the loading flag; a failure shows `failed: <reason>` and passes on. */
  async function withAccountCall<T>(failed: string, call: () => Promise<T>): Promise<T> {
    ostrafenAccountAuthLoading.value = true
    try {
      return await call()
    } catch (failure) {
      status.report(`${failed}: ${readErrorDetail(failure)}`, 'error')
      offerSkipWhenUnreachable(failure)
      throw failure
    } finally {
      ostrafenAccountAuthLoading.value = false
    }
  }

  function loginOstrafenAccount(fields: { email: string; password: string }): Promise<ProductAccountSession> {
    status.clearStatus()
    return withAccountCall('Ostrafen sign-in failed', async () => {
      const session = await storeOstrafenAccountSession(await loginAccount({ email: fields.email, password: fields.password }))
      status.report(ACCOUNT_TEXTS.signedIn, 'success')
      return session
    })
  }

  function loginOstrafenAccountWithSso(): Promise<ProductAccountSession> {
    status.clearStatus()
    return withAccountCall('Ostrafen SSO sign-in failed', async () => {
      const mailToken = getMailToken()
      if (!mailToken) throw new Error(ACCOUNT_TEXTS.ssoUnavailable)
      const session = await storeOstrafenAccountSession(await loginAccountWithSso(mailToken))
      status.report(ACCOUNT_TEXTS.signedInSso, 'success')
      return session
    })
  }

  /** What the registration reply held, never its token. */
  const replySummary = (reply: RegisterAccountReply | null | undefined) => ({
    success: reply?.success ?? null,
    requiresEmailVerification: reply?.requiresEmailVerification ?? null,
    hasToken: !!reply?.token,
    hasSessionId: !!reply?.sessionId,
    email: reply?.email ?? reply?.account?.email ?? null,
    message: reply?.message ?? null,
    accountId: reply?.account?.accountId ?? null,
  })

  async function registerOstrafenAccount(fields: { email: string; password: string }): Promise<ProductAccountSession | null> {
    status.clearStatus()
    ostrafenAccountAuthLoading.value = true
    console.info('[Ostrafen] Starting account registration for:', fields.email)
    try {
      console.info('[Ostrafen] Calling register API...')
      let reply: RegisterAccountReply
      try {
        reply = await registerAccount({ email: fields.email, password: fields.password, ...mailboxContext() })
      } catch (failure) {
        const reason = readErrorDetail(failure)
        console.error('[Ostrafen] Account registration failed:', reason)
        if (!reason.toLowerCase().includes('already exists')) {
          status.report(`Could not create Ostrafen account: ${reason}`, 'error')
          offerSkipWhenUnreachable(failure)
          throw failure
        }
        console.info('[Ostrafen] Registration redirected to sign-in flow because the account already exists.')
        try {
          const session = await storeOstrafenAccountSession(await loginAccount({ email: fields.email, password: fields.password }))
          status.report(ACCOUNT_TEXTS.signedIn, 'success')
          return session
        } catch (again) {
          const againReason = readErrorDetail(again)
          console.error('[Ostrafen] Automatic sign-in after duplicate registration failed:', againReason)
          status.report(`Ostrafen sign-in failed: ${againReason}`, 'error')
          offerSkipWhenUnreachable(again)
          throw again
        }
      }
      console.info('[Ostrafen] Register API response received:', replySummary(reply))
      if (!reply?.requiresEmailVerification && reply?.token && reply.sessionId) {
        console.info('[Ostrafen] Registration returned immediate session; completing Ostrafen sign-in...')
        const session = await storeOstrafenAccountSession({
          token: reply.token,
          sessionId: reply.sessionId,
          expiresAt: reply.expiresAt,
          account: reply.account!,
        })
        status.report(ACCOUNT_TEXTS.created, 'success')
        return session
      }
      if (!reply?.requiresEmailVerification && reply?.success) {
        console.info('[Ostrafen] Registration successful but missing session data; attempting login recovery...')
        let signedIn: ProductAccountSession
        try {
          signedIn = await loginAccount({ email: fields.email, password: fields.password })
        } catch (failure) {
          // The account exists now; the user must hear why they are not signed in to it.
          const reason = readErrorDetail(failure)
          console.error('[Ostrafen] Sign-in after registration failed:', reason)
          status.report(`Ostrafen sign-in failed: ${reason}`, 'error')
          throw failure
        }
        const session = await storeOstrafenAccountSession(signedIn)
        status.report(ACCOUNT_TEXTS.created, 'success')
        return session
      }
      if (reply?.requiresEmailVerification && reply.email) {
        console.info('[Ostrafen] Registration requires email verification for:', reply.email)
        ostrafenEmailVerificationPending.value = { email: reply.email, message: reply.message || ACCOUNT_TEXTS.verificationCode }
        console.info('[Ostrafen] Updated verification pending state')
        status.report(reply.message || ACCOUNT_TEXTS.verifyEmail, 'info')
        return null
      }
      console.error('[Ostrafen] Unexpected registration response:', replySummary(reply))
      status.report(ACCOUNT_TEXTS.unexpectedRegistration, 'error')
      return null
    } finally {
      console.info('[Ostrafen] Account registration flow finished.')
      ostrafenAccountAuthLoading.value = false
    }
  }

  async function completeOstrafenAccountOnboarding(fields: { gender: string; birthday: string }): Promise<ProductAccountSession | null> {
    const token = accountToken()
    if (!token) {
      status.report(ACCOUNT_TEXTS.signInFirst, 'error')
      return null
    }
    status.clearStatus()
    return withAccountCall('Could not save Ostrafen onboarding', async () => {
      const { primaryMailboxEmail, primaryMailboxProvider, locale, timezone, onboarding } = mailboxContext()
      const session = await completeAccountOnboarding(token, {
        demographics: { gender: fields.gender, birthday: fields.birthday },
        ...(primaryMailboxEmail ? { primaryMailboxEmail } : {}),
        primaryMailboxProvider,
        locale,
        timezone,
        onboarding,
      })
      await setOstrafenAccountState(session, { locked: false, required: false })
      hideOverlay()
      status.report(ACCOUNT_TEXTS.onboardingSaved, 'success')
      return session
    })
  }

  async function logoutOstrafenAccount(): Promise<void> {
    ostrafenAccountAuthLoading.value = true
    try {
      const token = accountToken()
      if (token) await logoutAccount(token)
    } finally {
      forgetChecks()
      accountsStore.lockMailboxAccess()
      await setOstrafenAccountState(null, { locked: hasAccounts(), required: false })
      hideOverlay()
      ostrafenAccountAuthLoading.value = false
      status.report(ACCOUNT_TEXTS.loggedOut, 'info')
    }
  }

  /** A settings change of the signed-in account; a failure shows `failed: <reason>` and passes on. */
  async function signedInChange(failed: string, change: (token: string) => Promise<string>): Promise<void> {
    const token = accountToken()
    if (!token) {
      status.report(ACCOUNT_TEXTS.signInFirst, 'error')
      return
    }
    status.clearStatus()
    try {
      status.report(await change(token), 'success')
    } catch (failure) {
      status.report(`${failed}: ${readErrorDetail(failure)}`, 'error')
      throw failure
    }
  }

  const updateOstrafenAssociatedEmail = (fields: { newEmail: string; password: string }) =>
    signedInChange('Could not update Ostrafen account email', async (token) => {
      const session = await changeAssociatedEmail(token, { newEmail: fields.newEmail, password: fields.password })
      await setOstrafenAccountState(session, { locked: false, required: false })
      return ACCOUNT_TEXTS.emailUpdated
    })

  const updateOstrafenAccountPasswordInSettings = (fields: { currentPassword: string; newPassword: string }) =>
    signedInChange('Could not update password', async (token) => {
      await changeAccountPassword(token, { currentPassword: fields.currentPassword, newPassword: fields.newPassword })
      return ACCOUNT_TEXTS.passwordUpdated
    })

  /** Mailbox access locked: the overlay goes, and with it what it asked for. */
  function closeForLock() {
    showOstrafenAccountOnboarding.value = false
    ostrafenAccountGateRequired.value = false
    ostrafenEmailVerificationPending.value = null
  }

  return {
    ostrafenAccount,
    ostrafenAccountLocked,
    ostrafenAccountAuthLoading,
    ostrafenAccountGateRequired,
    ostrafenAccountOnboardingMode,
    showOstrafenAccountOnboarding,
    ostrafenEmailVerificationPending,
    lockedInboxCount,
    checkOstrafenAccountAccess,
    ensureOstrafenAccountForMailbox,
    closeForLock,
    setOstrafenAccountState,
    hydrateOstrafenAccountState,
    autoResolveOstrafenAccountOnboarding,
    openOstrafenAccountOnboarding,
    closeOstrafenAccountOnboarding,
    skipOstrafenAccountOnboarding,
    loginOstrafenAccount,
    loginOstrafenAccountWithSso,
    completeOstrafenAccountSignIn: storeOstrafenAccountSession,
    registerOstrafenAccount,
    cancelOstrafenEmailVerification,
    completeOstrafenAccountOnboarding,
    logoutOstrafenAccount,
    updateOstrafenAssociatedEmail,
    updateOstrafenAccountPasswordInSettings,
    revokeLocalOstrafenAccountSessionFromServer,
  }
})

export type ProductAccountStore = ReturnType<typeof useProductAccountStore>
