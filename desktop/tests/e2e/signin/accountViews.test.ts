// The Ostrafen account views in a plain browser over the mail API stand-in
// and the account fake: the overlay that asks for an account after the first
// mailbox (create, verify, complete; sign in; skip), password recovery from
// the wizard, and every overlay mode in every look.
import type { Page } from 'playwright-core'
import { beforeEach, describe, expect, it } from 'vitest'
import { todayUtc } from '../../../src/views/account/birthday'
import { expectNoSeriousAxe, forEachLook } from '../../support/a11y'
import { expectAnnounced } from '../../support/announcements'
import { expectFocus, harnessReady, report, shot, useSigninHarness, type SigninWindow } from './signinPage'

const MAILBOX = 'reader@example.test'

const signin = useSigninHarness({ desktop: false })
let page: Page
beforeEach(() => {
  page = signin.page
})

const title = () => page.locator('#ostrafen-account-title').textContent()
const validation = () => page.locator('#ostrafen-auth-validation').textContent().then((t) => (t ?? '').trim())
const invalidIds = () => page.locator('[aria-invalid="true"]').evaluateAll((els) => els.map((el) => el.id))

/** A finished mailbox sign-in, as the wizard hands it to the store: in primary mode it asks for the account. */
async function signInMailbox() {
  const session = signin.standIn.addSession(MAILBOX, 'other')
  await page.evaluate(
    async ([token, address, sessionId]) => {
      const { stores } = (window as unknown as SigninWindow).__signin
      await stores.accounts.handleLoginSuccess(token, address, 'other', sessionId, null, 'inbox', 25, {
        promptOstrafenAccountOnboarding: true,
        connectedAccountSync: 'background',
      })
    },
    [session.token, MAILBOX, session.session_id] as const,
  )
}

/** The date `years` before today (UTC), moved by `days`. */
function yearsAgo(years: number, days = 0): string {
  const [y, m, d] = todayUtc().split('-').map(Number)
  const date = new Date(Date.UTC(y - years, m - 1, d + days))
  return date.toISOString().slice(0, 10)
}

describe('the account overlay after the first mailbox', () => {
  it('creates, verifies and completes an account by keyboard', async () => {
    await signInMailbox()
    await page.locator('#ostrafen-account-title').waitFor()
    expect(await title()).toBe('Create your Ostrafen account')
    await expectFocus(page, { id: 'ostrafen-account-title' })
    await expectAnnounced(page, 'Ostrafen account setup dialog opened.', 'assertive')
    const dialog = page.locator('[role="dialog"][aria-labelledby="ostrafen-account-title"]')
    // Modal by the inert page around it (aria-modal would silence the live regions in the web view).
    expect(await dialog.getAttribute('aria-modal')).toBeNull()
    expect(await dialog.getAttribute('aria-describedby')).toBe('ostrafen-onboarding-desc')
    expect(await page.locator('#app').getAttribute('aria-hidden')).toBe('true')
    // Required after the first mailbox: no way around it.
    expect(await page.getByRole('button', { name: 'Skip for now' }).count()).toBe(0)
    expect(await page.locator('.account-fixed-value').textContent()).toBe(MAILBOX)
    await shot(page, 'overlay-register')

    await page.keyboard.press('Tab')
    await expectFocus(page, { id: 'ostrafen-account-password' })
    await page.keyboard.type('short12')
    await page.keyboard.press('Tab')
    await page.keyboard.type('short12')
    await page.keyboard.press('Enter')
    await expect.poll(validation).toBe('Use at least 8 characters for your password.')
    await expectFocus(page, { id: 'ostrafen-account-password' })
    expect(await invalidIds()).toEqual(['ostrafen-account-password'])
    expect(await page.locator('#ostrafen-account-password').getAttribute('aria-errormessage')).toBe('ostrafen-auth-validation')

    await page.keyboard.type('3')
    await page.keyboard.press('Enter')
    await expect.poll(validation).toBe('Passwords do not match yet.')
    await expectFocus(page, { id: 'ostrafen-account-password-confirm' })
    expect(await invalidIds()).toEqual(['ostrafen-account-password', 'ostrafen-account-password-confirm'])
    expect(signin.accounts.requestsTo('/app-auth/register')).toHaveLength(0)

    await page.keyboard.type('3')
    await page.keyboard.press('Enter')
    await page.locator('#verify-token').waitFor()
    expect(await page.locator('.account-flow-sent').textContent()).toContain(`Code sent to ${MAILBOX}`)
    expect(JSON.parse(signin.accounts.requestsTo('/app-auth/register')[0].body)).toMatchObject({ email: MAILBOX, password: 'short123' })
    await shot(page, 'overlay-verification')

    await page.locator('#verify-token').fill('not-the-code')
    await page.getByRole('button', { name: 'Verify and sign in' }).click()
    await expect.poll(() => page.locator('#verify-error').textContent()).toBe('Invalid or expired verification code')
    await page.locator('#verify-token').fill(signin.accounts.verificationCodes.get(MAILBOX)!)
    await page.getByRole('button', { name: 'Verify and sign in' }).click()

    // Verified, signed in, and asked for the rest of the details.
    await expect.poll(title).toBe('Complete your onboarding')
    await page.locator('#ostrafen-onboarding-gender').selectOption('Prefer not to say')
    expect(await page.locator('#ostrafen-onboarding-birthday').getAttribute('max')).toBe(todayUtc())
    expect(await page.locator('#ostrafen-onboarding-birthday').getAttribute('min')).toBe('1900-01-01')
    await page.locator('#ostrafen-onboarding-birthday').fill(yearsAgo(5, 1))
    await page.locator('#ostrafen-onboarding-birthday').press('Enter')
    await expect
      .poll(() => page.locator('#ostrafen-onboarding-validation').textContent())
      .toBe('Enter a valid birthday for someone between 5 and 120 years old.')
    await expectFocus(page, { id: 'ostrafen-onboarding-birthday' })
    await shot(page, 'overlay-complete')

    await page.locator('#ostrafen-onboarding-birthday').fill(yearsAgo(5))
    await page.locator('#ostrafen-onboarding-birthday').press('Enter')
    await page.locator('#ostrafen-account-title').waitFor({ state: 'detached' })
    expect(signin.accounts.accounts.get(MAILBOX)).toMatchObject({ verified: true, gender: 'Prefer not to say', birthday: yearsAgo(5) })
    // The root view greets the finished account.
    await expect.poll(() => page.locator('#accessible-dialog-title').textContent()).toBe('Welcome to Ostrafen')
  })

  it('signs in to the existing account, moving focus to each new error', async () => {
    signin.accounts.addAccount(MAILBOX, 'right-password', { gender: 'Woman', birthday: '1980-02-29' })
    await signInMailbox()
    await page.locator('#ostrafen-account-title').waitFor()
    expect(await title()).toBe('Sign in to your Ostrafen account')
    expect(await page.locator('#ostrafen-account-email').inputValue()).toBe(MAILBOX)
    await shot(page, 'overlay-login')

    await page.locator('#ostrafen-account-password').fill('wrong-password')
    await page.locator('#ostrafen-account-password').press('Enter')
    const banner = page.locator('.onboarding-error')
    await expect.poll(() => banner.textContent()).toBe('Ostrafen sign-in failed: Invalid email or password')
    await expectFocus(page, { role: 'alert' })

    // Another attempt: the banner says it again and takes focus again.
    await page.locator('#ostrafen-account-password').focus()
    await page.locator('#ostrafen-account-password').press('Enter')
    await expect.poll(() => signin.accounts.requestsTo('/app-auth/login')).toHaveLength(2)
    await expectFocus(page, { role: 'alert' })

    await page.locator('#ostrafen-account-password').fill('right-password')
    await page.locator('#ostrafen-account-password').press('Enter')
    await page.locator('#ostrafen-account-title').waitFor({ state: 'detached' })
    expect(await page.evaluate(() => (window as unknown as SigninWindow).__signin.stores.productAccount.ostrafenAccount?.account.email)).toBe(MAILBOX)
  })

  it('offers "Skip for now" only when the account is not required', async () => {
    await signInMailbox()
    await page.locator('#ostrafen-account-title').waitFor()
    await page.evaluate(async () => {
      const { stores } = (window as unknown as SigninWindow).__signin
      stores.productAccount.closeOstrafenAccountOnboarding()
      await stores.productAccount.openOstrafenAccountOnboarding({ required: false })
    })
    await page.getByRole('button', { name: 'Skip for now' }).click()
    await page.locator('#ostrafen-account-title').waitFor({ state: 'detached' })
    expect(await page.evaluate(() => localStorage.getItem('ostrafen_onboarding_skipped'))).toBe('1')
  })
})

describe('password recovery from the wizard', () => {
  it('mails a code, refuses a mismatch, sets the new password and returns to the login', async () => {
    signin.accounts.addAccount(MAILBOX, 'old-password-1')
    await page.getByRole('button', { name: 'Login to an existing Ostrafen account' }).click()
    await page.locator('#ostrafen-account-email').fill(` ${MAILBOX.toUpperCase()} `)
    await page.getByRole('button', { name: /^Forgot password/ }).click()
    await expectFocus(page, { id: 'recovery-email' })
    await expectAnnounced(page, 'Reset your Ostrafen password')
    expect(await page.locator('#recovery-email').inputValue()).toBe(MAILBOX)

    await page.getByRole('button', { name: 'Send reset code' }).click()
    await expect
      .poll(() => page.locator('.account-info').textContent())
      .toBe('If an account exists for that address, a reset code is on its way.')
    await page.getByRole('button', { name: 'I already have a reset code' }).click()
    await expectFocus(page, { id: 'recovery-token' })
    await page.keyboard.type(signin.accounts.resetCodes.get(MAILBOX)!)
    await page.locator('#recovery-new-pass').fill('new-password-1')
    await page.locator('#recovery-confirm').fill('new-password-2')
    await page.locator('#recovery-confirm').press('Enter')
    await expect.poll(() => page.locator('#recovery-error').textContent()).toBe('Passwords do not match yet.')
    await expectFocus(page, { id: 'recovery-confirm' })

    await page.locator('#recovery-confirm').fill('new-password-1')
    await page.locator('#recovery-confirm').press('Enter')
    await expectFocus(page, { id: 'ostrafen-account-email' })
    await expect
      .poll(() => page.locator('.login-toast-message').textContent())
      .toBe('Your password has been reset. Sign in with your new password.')
    expect(signin.accounts.accounts.get(MAILBOX)?.password).toBe('new-password-1')
  })
})

describe('every overlay mode in every look', () => {
  it('has no serious or critical axe finding', { timeout: 180_000 }, async () => {
    let checks = 0
    const looks = await forEachLook(page, async (look) => {
      await harnessReady(page)
      for (const mode of ['register', 'login', 'complete', 'verification'] as const) {
        await page.evaluate((name) => {
          const { stores } = (window as unknown as SigninWindow).__signin
          stores.productAccount.showOstrafenAccountOnboarding = true
          stores.productAccount.ostrafenAccountOnboardingMode = name === 'verification' ? 'register' : name
          stores.productAccount.ostrafenEmailVerificationPending =
            name === 'verification' ? { email: 'reader@example.test', message: 'Check your email for a verification code.' } : null
          stores.status.error = name === 'login' ? 'Ostrafen sign-in failed: Invalid email or password' : null
          stores.productAccount.ostrafenAccountGateRequired = name !== 'register'
        }, mode)
        await page.locator('#ostrafen-account-title').waitFor()
        await expectNoSeriousAxe(page, `overlay ${mode} in ${look.name}`)
        checks += 1
        if (look.name === 'light 100%' || look.solvista) await shot(page, `a11y-overlay-${mode}-${look.name}`)
      }
    })
    report({ overlayAxe: { looks: looks.length, checks, serious: 0 } })
  })
})
