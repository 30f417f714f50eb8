// The wizard's steps: which ones a wizard walks, what each says when it
// shows, and how the arrow keys move over the provider cards.
import { signInAnnouncement, type MailProviderCard } from './providerCards'

export type WizardMode = 'primary' | 'add-inbox'
export type WizardStep = 'welcome' | 'provider' | 'signin' | 'ostrafen-login'

const LABELS: Record<Exclude<WizardStep, 'ostrafen-login'>, string> = {
  welcome: 'Welcome',
  provider: 'Choose Provider',
  signin: 'Login',
}

export interface StepPlan {
  steps: WizardStep[]
  labels: string[]
  first: WizardStep
  startedAtSignIn: boolean
}

/** Fixed when the wizard is made. */
export function stepPlan(mode: WizardMode, initialProvider: MailProviderCard | null): StepPlan {
  let steps: Exclude<WizardStep, 'ostrafen-login'>[]
  if (mode !== 'add-inbox') steps = ['welcome', 'provider', 'signin']
  else if (initialProvider) steps = ['signin']
  else steps = ['provider', 'signin']
  return { steps, labels: steps.map((step) => LABELS[step]), first: steps[0], startedAtSignIn: steps[0] === 'signin' }
}

export const STEP_ANNOUNCEMENTS = {
  welcome:
    'Welcome to Ostrafen. Sign up to choose your email provider and create a new account, or login if you already signed up and made a Ostrafen account.',
  welcomeWithoutAccountService: 'Welcome to Ostrafen. Connect an inbox to choose your email provider and sign in to your mail.',
  provider: 'Choose your email provider. Use arrow keys to move between providers, Enter or Space to select one.',
  'ostrafen-login':
    'Ostrafen account login for people who already signed up and made an account. Enter your Ostrafen email and password, or go to sign up to choose a provider.',
} as const

/** What a step says when it shows; the sign-in step speaks for its card. */
export function stepAnnouncement(step: WizardStep, card: MailProviderCard | null, accountService = true): string {
  if (step === 'welcome' && !accountService) return STEP_ANNOUNCEMENTS.welcomeWithoutAccountService
  return step === 'signin' ? signInAnnouncement(card) : STEP_ANNOUNCEMENTS[step]
}

/** The card an arrow, Home or End key moves to (wrapping), or null for other keys. */
export function movedCardIndex(key: string, index: number, count: number): number | null {
  if (count <= 0) return null
  switch (key) {
    case 'ArrowRight':
    case 'ArrowDown':
      return (index + 1) % count
    case 'ArrowLeft':
    case 'ArrowUp':
      return (index - 1 + count) % count
    case 'Home':
      return 0
    case 'End':
      return count - 1
    default:
      return null
  }
}
