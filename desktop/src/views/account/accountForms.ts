// The checks of the Ostrafen account forms: which message shows, which
// fields are marked invalid and where focus goes, in the order they run.
import { errorText } from '../../platform/raceWithTimeout'
import { isValidBirthday } from './birthday'

export const MIN_PASSWORD_LENGTH = 8

export const AUTH_FIELD = {
  email: 'ostrafen-account-email',
  password: 'ostrafen-account-password',
  confirmation: 'ostrafen-account-password-confirm',
  message: 'ostrafen-auth-validation',
} as const

export const ONBOARDING_FIELD = {
  gender: 'ostrafen-onboarding-gender',
  birthday: 'ostrafen-onboarding-birthday',
  message: 'ostrafen-onboarding-validation',
} as const

export const RECOVERY_FIELD = {
  email: 'recovery-email',
  code: 'recovery-token',
  newPassword: 'recovery-new-pass',
  confirmation: 'recovery-confirm',
} as const

export const GENDERS = ['Woman', 'Man', 'Prefer not to say'] as const
export type Gender = (typeof GENDERS)[number]

export interface FormProblem {
  message: string
  /** Id of the element that takes focus once the view has updated. */
  focus: string
  /** Ids of the fields marked invalid. */
  invalid: string[]
}

export type Checked<T> = { ok: true; value: T } | { ok: false; problem: FormProblem }

const fail = (message: string, focus: string, invalid: string[] = [focus]): { ok: false; problem: FormProblem } => ({
  ok: false,
  problem: { message, focus, invalid },
})

/** Passwords are counted as typed: characters, not UTF-16 units. */
export function isLongEnoughPassword(password: string): boolean {
  return Array.from(password).length >= MIN_PASSWORD_LENGTH
}

/** The fixed account e-mail of the registration form; empty when the inbox gave none. */
export function registrationEmail(initialEmail: string | null | undefined): string {
  return String(initialEmail ?? '').trim().toLowerCase()
}

export interface AccountCredentials {
  email: string
  password: string
}

export interface AuthFormInput {
  mode: 'login' | 'register'
  /** Login: the typed address. Register: the connected inbox's address. */
  email: string
  password: string
  confirmation?: string
}

export function checkAccountAuthForm(input: AuthFormInput): Checked<AccountCredentials> {
  const register = input.mode === 'register'
  const email = String(input.email ?? '').trim().toLowerCase()
  if (!email) {
    return register
      ? fail('We could not find the connected inbox email for this account setup.', AUTH_FIELD.message, [])
      : fail('Enter your email.', AUTH_FIELD.email)
  }
  if (!input.password) return fail('Enter your password.', AUTH_FIELD.password)
  if (register && !isLongEnoughPassword(input.password)) {
    return fail('Use at least 8 characters for your password.', AUTH_FIELD.password)
  }
  if (register && input.confirmation !== input.password) {
    return fail('Passwords do not match yet.', AUTH_FIELD.confirmation, [AUTH_FIELD.password, AUTH_FIELD.confirmation])
  }
  return { ok: true, value: { email, password: input.password } }
}

export interface OnboardingDetails {
  gender: Gender
  birthday: string
}

export function checkOnboardingDetails(input: { gender: string; birthday: string }, now: Date = new Date()): Checked<OnboardingDetails> {
  const gender = GENDERS.find((choice) => choice === input.gender)
  if (!gender) return fail('Select your gender.', ONBOARDING_FIELD.message, [ONBOARDING_FIELD.gender])
  const birthday = String(input.birthday ?? '').trim()
  if (!birthday) return fail('Enter your birthday.', ONBOARDING_FIELD.birthday)
  if (!isValidBirthday(birthday, now)) {
    return fail('Enter a valid birthday for someone between 5 and 120 years old.', ONBOARDING_FIELD.birthday)
  }
  return { ok: true, value: { gender, birthday } }
}

export function checkVerificationCode(code: string): Checked<string> {
  const token = String(code ?? '').trim()
  if (!token) return fail('Paste the verification code from your email.', 'verify-token')
  return { ok: true, value: token }
}

/** A failure's message, or the `detail` of a JSON object that ends it. */
export function verificationErrorText(error: unknown): string {
  const message = errorText(error)
  for (let start = message.indexOf('{'); start >= 0; start = message.indexOf('{', start + 1)) {
    try {
      const parsed: unknown = JSON.parse(message.slice(start))
      if (parsed && typeof parsed === 'object' && !Array.isArray(parsed) && 'detail' in parsed) {
        const detail = (parsed as { detail: unknown }).detail
        if (detail !== undefined && detail !== null && detail !== '') {
          return typeof detail === 'string' ? detail : JSON.stringify(detail)
        }
      }
      break
    } catch {
      // Not the start of the trailing object; try the next brace.
    }
  }
  return message
}

export function checkRecoveryEmail(email: string): Checked<string> {
  const address = String(email ?? '').trim().toLowerCase()
  if (!address) return fail('Enter your email.', RECOVERY_FIELD.email)
  return { ok: true, value: address }
}

export interface PasswordResetInput {
  code: string
  newPassword: string
  confirmation: string
}

export function checkPasswordReset(input: PasswordResetInput): Checked<{ token: string; newPassword: string }> {
  const token = String(input.code ?? '').trim()
  if (!token) return fail('Paste the reset code from your email.', RECOVERY_FIELD.code)
  if (!isLongEnoughPassword(input.newPassword)) {
    return fail('Use at least 8 characters for your new password.', RECOVERY_FIELD.newPassword)
  }
  if (input.confirmation !== input.newPassword) {
    return fail('Passwords do not match yet.', RECOVERY_FIELD.confirmation, [RECOVERY_FIELD.newPassword, RECOVERY_FIELD.confirmation])
  }
  return { ok: true, value: { token, newPassword: input.newPassword } }
}

/** The failure's message, or the step's own text when it has none. */
export function recoveryFailureText(error: unknown, fallback: 'Could not send reset request.' | 'Reset failed.'): string {
  const message = error == null ? '' : errorText(error).trim()
  return message || fallback
}
