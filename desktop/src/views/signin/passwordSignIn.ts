// Password sign-in of a mailbox as the wizard runs it: the credential
// fields, the server-settings lookup, the login request and the hand-over of
// the new session to the accounts store, with what the user sees and hears at
// each turn. The wizard keeps the form; the rules live in passwordLogin.
import { reactive, ref, toValue, type MaybeRefOrGetter, type Ref } from 'vue'
import { isValidEmailAddress } from '../../mail/addresses'
import type { AccountsStore } from '../../stores/accounts'
import type { ToastTone } from './desktopOAuth'
import {
  buildPasswordLoginRequest,
  defaultCredentialFields,
  lookupMailAutoconfig,
  passwordSignInProblem,
  withAutoconfig,
  type ApiRequest,
} from './passwordLogin'
import type { MailProviderCard } from './providerCards'

interface PasswordLoginReply {
  success?: boolean
  token?: string
  user_email?: string
  provider?: string
  session_id?: string
  mailbox?: unknown
}

export interface PasswordSignInOptions {
  apiRequest: ApiRequest
  /** The wizard's signing-in flag; written here. */
  loading: Ref<boolean>
  emailStore: Pick<AccountsStore, 'handleLoginSuccess'>
  /** The chosen provider; read at each use. */
  card: MaybeRefOrGetter<MailProviderCard | null>
  isAddInboxMode: boolean
  showStatus: (text: string, tone?: ToastTone) => void
  announceToScreenReader: (text: string, politeness?: 'polite' | 'assertive') => void
  playErrorSound: () => void
  playSuccessSound: () => void
  reportError: (error: unknown) => void
  focusEmail: () => void
  focusPassword: () => void
  emitConnected: () => void
}

export function usePasswordSignIn(options: PasswordSignInOptions) {
  const { loading } = options
  const credentials = reactive(defaultCredentialFields())
  const autoconfigLoading = ref(false)
  const cardId = () => toValue(options.card)?.id

  function refuse(text: string): void {
    options.showStatus(text, 'error')
    options.playErrorSound()
    options.announceToScreenReader(text, 'assertive')
  }

  async function runLookup(): Promise<void> {
    if (cardId() !== 'other' || autoconfigLoading.value) return
    autoconfigLoading.value = true
    try {
      const answer = await lookupMailAutoconfig(options.apiRequest, credentials.email)
      if (answer.ok) {
        Object.assign(credentials, withAutoconfig(credentials, answer))
        options.showStatus('Server settings filled in — confirm and login', 'info')
        options.announceToScreenReader('Mail server settings were filled in automatically.')
      } else {
        refuse(answer.message)
      }
    } catch (error) {
      options.reportError(error)
    } finally {
      autoconfigLoading.value = false
    }
  }

  function onEmailBlur(): void {
    if (cardId() !== 'other' || loading.value) return
    if (isValidEmailAddress(credentials.email.trim()) && !credentials.imapHost.trim()) void runLookup()
  }

  async function submitPasswordSignIn(): Promise<void> {
    if (loading.value) return
    const card = toValue(options.card)
    const addInbox = options.isAddInboxMode
    const problem = passwordSignInProblem(card?.id, credentials)
    if (problem) {
      options.showStatus(problem.toast, 'error')
      options.announceToScreenReader(problem.announcement, 'assertive')
      if (problem.focus === 'userEmail') options.focusEmail()
      else if (problem.focus === 'userPassword') options.focusPassword()
      return
    }
    loading.value = true
    options.announceToScreenReader(`Signing in to ${card?.name ?? 'Other'}. Please wait.`)
    try {
      const body = buildPasswordLoginRequest(card?.id, credentials)
      const reply = await options.apiRequest<PasswordLoginReply | null>('/sidecar/auth/login', {
        method: 'POST',
        body: JSON.stringify(body),
      })
      if (!reply?.success || !reply.token) return refuse('Sign-in failed. Please check your credentials.')
      const email = String(reply.user_email ?? '')
      await options.emailStore.handleLoginSuccess(
        reply.token,
        email,
        String(reply.provider ?? ''),
        reply.session_id ?? null,
        (reply.mailbox ?? null) as Parameters<AccountsStore['handleLoginSuccess']>[4],
        'inbox',
        25,
        {
          promptOstrafenAccountOnboarding: !addInbox,
          connectedAccountSync: addInbox ? 'blocking' : 'background',
        },
      )
      if (addInbox) options.emitConnected()
      options.showStatus(`Signed in as ${email}`, 'success')
      options.playSuccessSound()
      options.announceToScreenReader(`Successfully signed in as ${email}`)
    } catch (error) {
      options.reportError(error)
    } finally {
      loading.value = false
    }
  }

  return { credentials, autoconfigLoading, runLookup, onEmailBlur, submitPasswordSignIn }
}
