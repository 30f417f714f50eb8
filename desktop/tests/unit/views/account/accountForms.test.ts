import { describe, expect, it } from 'vitest'
import { birthdayInputBounds, isValidBirthday, todayUtc } from '../../../../src/views/account/birthday'
import {
  checkAccountAuthForm,
  checkOnboardingDetails,
  checkPasswordReset,
  checkRecoveryEmail,
  checkVerificationCode,
  recoveryFailureText,
  verificationErrorText,
  type AuthFormInput,
} from '../../../../src/views/account/accountForms'

// 23:30 on the 15th in New York is already the 16th in UTC.
const NOW = new Date('2026-03-15T23:30:00-05:00')

describe('birthday', () => {
  it('bounds the date inputs by 1900 and today in UTC', () => {
    expect(todayUtc(NOW)).toBe('2026-03-16')
    expect(birthdayInputBounds(NOW)).toEqual({ min: '1900-01-01', max: '2026-03-16' })
  })

  it.each<[string, boolean]>([
    ['2021-03-16', true], // exactly 5 years before today (UTC)
    ['2021-03-17', false],
    ['1906-03-16', true], // exactly 120 years
    ['1906-03-15', false],
    ['2000-02-29', true],
    ['2001-02-29', false],
    ['2000-02-30', false],
    ['2000-04-31', false],
    ['2000-13-01', false],
    ['2000-00-10', false],
    [' 1990-07-04 ', true],
    ['1990-7-4', false],
    ['01990-07-04', false],
    ['04/07/1990', false],
    ['', false],
  ])('%j is %s', (text, valid) => {
    expect(isValidBirthday(text, NOW)).toBe(valid)
  })

  it('refuses years before 1900 even within 120 years', () => {
    const early = new Date('2019-06-01T12:00:00Z')
    expect(isValidBirthday('1899-12-31', early)).toBe(false)
    expect(isValidBirthday('1900-01-01', early)).toBe(true)
  })

  it('takes 28 February as the bound in a common year when today is 29 February', () => {
    const leapDay = new Date('2028-02-29T08:00:00Z')
    expect(isValidBirthday('2023-02-28', leapDay)).toBe(true)
    expect(isValidBirthday('2023-03-01', leapDay)).toBe(false)
  })
})

describe('account sign-in and registration form', () => {
  const register = (password: string, confirmation: string, email = 'ada@example.test'): AuthFormInput => ({
    mode: 'register',
    email,
    password,
    confirmation,
  })

  it.each<[string, AuthFormInput, string, string, string[]]>([
    [
      'no connected inbox e-mail comes first',
      register('', 'x', '  '),
      'We could not find the connected inbox email for this account setup.',
      'ostrafen-auth-validation',
      [],
    ],
    ['an empty password', register('', 'x'), 'Enter your password.', 'ostrafen-account-password', ['ostrafen-account-password']],
    [
      'a 7-character password, before the confirmation',
      register('1234567', 'other'),
      'Use at least 8 characters for your password.',
      'ostrafen-account-password',
      ['ostrafen-account-password'],
    ],
    [
      'four emoji: 8 UTF-16 units, 4 characters',
      register('🔒🔒🔒🔒', '🔒🔒🔒🔒'),
      'Use at least 8 characters for your password.',
      'ostrafen-account-password',
      ['ostrafen-account-password'],
    ],
    [
      'a confirmation that differs',
      register('12345678', '12345679'),
      'Passwords do not match yet.',
      'ostrafen-account-password-confirm',
      ['ostrafen-account-password', 'ostrafen-account-password-confirm'],
    ],
    ['login without an e-mail', { mode: 'login', email: '   ', password: 'pw' }, 'Enter your email.', 'ostrafen-account-email', ['ostrafen-account-email']],
    ['login without a password', { mode: 'login', email: 'ada@example.test', password: '' }, 'Enter your password.', 'ostrafen-account-password', ['ostrafen-account-password']],
  ])('refuses %s', (_name, input, message, focus, invalid) => {
    expect(checkAccountAuthForm(input)).toEqual({ ok: false, problem: { message, focus, invalid } })
  })

  it('raises the e-mail trimmed and lower-cased with the password as typed', () => {
    expect(checkAccountAuthForm(register(' 12345678', ' 12345678', ' Ada@Example.TEST '))).toEqual({
      ok: true,
      value: { email: 'ada@example.test', password: ' 12345678' },
    })
    // Signing in has no length rule: the account may predate it.
    expect(checkAccountAuthForm({ mode: 'login', email: 'ADA@example.test', password: 'short' })).toEqual({
      ok: true,
      value: { email: 'ada@example.test', password: 'short' },
    })
  })
})

describe('onboarding details', () => {
  it.each<[string, { gender: string; birthday: string }, string, string]>([
    ['no gender', { gender: '', birthday: '' }, 'Select your gender.', 'ostrafen-onboarding-validation'],
    ['an unknown gender', { gender: 'Robot', birthday: '1990-01-01' }, 'Select your gender.', 'ostrafen-onboarding-validation'],
    ['no birthday', { gender: 'Woman', birthday: '  ' }, 'Enter your birthday.', 'ostrafen-onboarding-birthday'],
    ['a child of four', { gender: 'Man', birthday: '2022-01-01' }, 'Enter a valid birthday for someone between 5 and 120 years old.', 'ostrafen-onboarding-birthday'],
  ])('refuses %s', (_name, input, message, focus) => {
    const checked = checkOnboardingDetails(input, NOW)
    expect(checked.ok).toBe(false)
    if (!checked.ok) expect(checked.problem).toMatchObject({ message, focus })
  })

  it('raises the details', () => {
    expect(checkOnboardingDetails({ gender: 'Prefer not to say', birthday: ' 1990-07-04 ' }, NOW)).toEqual({
      ok: true,
      value: { gender: 'Prefer not to say', birthday: '1990-07-04' },
    })
  })
})

describe('verification and recovery', () => {
  it('needs a verification code and shows the detail that ends a message', () => {
    expect(checkVerificationCode('   ')).toMatchObject({ ok: false, problem: { message: 'Paste the verification code from your email.' } })
    expect(checkVerificationCode(' 123456 ')).toEqual({ ok: true, value: '123456' })
    expect(verificationErrorText(new Error('Verification failed {see log}: {"detail":"Code expired"}'))).toBe('Code expired')
    expect(verificationErrorText(new Error('Verification failed: {"error":"x"}'))).toBe('Verification failed: {"error":"x"}')
    expect(verificationErrorText(new Error('Invalid verification code.'))).toBe('Invalid verification code.')
  })

  it.each<[string, { code: string; newPassword: string; confirmation: string }, string, string]>([
    ['a blank code first', { code: '  ', newPassword: '', confirmation: 'x' }, 'Paste the reset code from your email.', 'recovery-token'],
    ['a 7-character password', { code: 'c', newPassword: '1234567', confirmation: '1234567' }, 'Use at least 8 characters for your new password.', 'recovery-new-pass'],
    ['a confirmation that differs', { code: 'c', newPassword: '12345678', confirmation: '1234567' }, 'Passwords do not match yet.', 'recovery-confirm'],
  ])('refuses a reset with %s', (_name, input, message, focus) => {
    expect(checkPasswordReset(input)).toMatchObject({ ok: false, problem: { message, focus } })
  })

  it('sends the trimmed code and e-mail, and falls back to its own failure texts', () => {
    expect(checkPasswordReset({ code: ' code-1 ', newPassword: '12345678', confirmation: '12345678' })).toEqual({
      ok: true,
      value: { token: 'code-1', newPassword: '12345678' },
    })
    expect(checkRecoveryEmail('  ')).toMatchObject({ ok: false, problem: { message: 'Enter your email.', focus: 'recovery-email' } })
    expect(checkRecoveryEmail(' Ada@Example.test ')).toEqual({ ok: true, value: 'ada@example.test' })
    expect(recoveryFailureText(new Error(''), 'Reset failed.')).toBe('Reset failed.')
    expect(recoveryFailureText(undefined, 'Could not send reset request.')).toBe('Could not send reset request.')
    expect(recoveryFailureText(new Error('Reset code expired.'), 'Reset failed.')).toBe('Reset code expired.')
  })
})
