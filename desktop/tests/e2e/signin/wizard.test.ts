// The sign-in wizard in a real browser inside the (fake) desktop shell, over
// the mail API stand-in and the account fake: keyboard-only walks of both
// ways to sign a mailbox in, the add-inbox dialog, the checks that stop a
// sign-in before any request, and every step in every look.
import type { Page } from 'playwright-core'
import { beforeEach, describe, expect, it } from 'vitest'
import { applyLook, expectNoSeriousAxe, forEachLook, looksFor, settled } from '../../support/a11y'
import { expectAnnounced } from '../../support/announcements'
import { passwordRefusalText } from '../../support/mailApiStandIn'
import { expectFocus, focused, harnessReady, report, shot, useSigninHarness, type SigninWindow } from './signinPage'

const WELCOME =
  'Welcome to Ostrafen. Sign up to choose your email provider and create a new account, or login if you already signed up and made a Ostrafen account.'
const PROVIDERS = 'Choose your email provider. Use arrow keys to move between providers, Enter or Space to select one.'
const LOGIN_PATH = '/api/sidecar/auth/login'

const signin = useSigninHarness({ desktop: true })
let page: Page
beforeEach(() => {
  page = signin.page
})

const loginRequests = () => signin.standIn.requests.filter((r) => r.method === 'POST' && r.path === LOGIN_PATH)
const toastText = () => page.locator('.login-toast-message').last().textContent().then((t) => (t ?? '').trim())
const checkedCard = () => page.locator('.provider-card[aria-checked="true"]').getAttribute('aria-label')

/** Signs a first mailbox in the way a finished sign-in hands it to the store. */
async function signInFirstMailbox(email = 'first@example.test') {
  const session = signin.standIn.addSession(email, 'other')
  await page.evaluate(
    async ([token, address, sessionId]) => {
      const { stores } = (window as unknown as SigninWindow).__signin
      await stores.accounts.handleLoginSuccess(token, address, 'other', sessionId, null, 'inbox', 25, { promptOstrafenAccountOnboarding: false })
    },
    [session.token, email, session.session_id] as const,
  )
  await page.locator('#main-content').focus()
}

const openAddInbox = (initialProviderId: string | null) =>
  page.evaluate((id) => {
    ;(window as unknown as SigninWindow).__signin.stores.accounts.openAddInboxModal({ initialProviderId: id })
  }, initialProviderId)

/** Welcome → provider step → the card `presses` reach → its sign-in step. */
async function openCard(presses: string[]) {
  await expectFocus(page, { text: 'Sign Up' })
  await page.keyboard.press('Enter')
  await expectFocus(page, { role: 'radio', label: 'Sign in with Gmail' })
  for (const key of presses) await page.keyboard.press(key)
  await page.keyboard.press('Enter')
  await page.locator('#login-signin-heading').waitFor()
}

describe('browser sign-in by keyboard alone', () => {
  it('goes from the welcome to a signed-in Gmail mailbox through the system browser', async () => {
    await expectFocus(page, { label: 'Sign up and choose your email provider', text: 'Sign Up' })
    await expectAnnounced(page, WELCOME)
    await shot(page, 'wizard-welcome')

    await page.keyboard.press('Enter')
    await expectFocus(page, { role: 'radio', label: 'Sign in with Gmail' })
    await expectAnnounced(page, PROVIDERS)
    expect(await page.locator('[role="radiogroup"]').getAttribute('aria-label')).toBe('Email provider selection')
    expect(await page.locator('.provider-card[tabindex="0"]').count()).toBe(1)

    // End selects the last card and ArrowRight wraps to the first, both on the provider step.
    await page.keyboard.press('End')
    await expectFocus(page, { label: 'Sign in with Other' })
    expect(await checkedCard()).toBe('Sign in with Other')
    await page.keyboard.press('ArrowRight')
    await expectFocus(page, { label: 'Sign in with Gmail' })
    expect(await checkedCard()).toBe('Sign in with Gmail')
    expect(await page.locator('#login-provider-heading').textContent()).toBe('Choose your provider')
    expect(await page.locator('.provider-card[tabindex="0"]').getAttribute('aria-label')).toBe('Sign in with Gmail')
    await shot(page, 'wizard-provider')

    await page.keyboard.press('Enter')
    await expectFocus(page, { text: 'Login with Google' })
    await expectAnnounced(page, 'Login with Gmail. Press the button to login with your Google account.')
    const note = await page.evaluate(() => {
      const id = document.activeElement?.getAttribute('aria-describedby') ?? ''
      return { id, text: document.getElementById(id)?.textContent?.trim() }
    })
    expect(note).toEqual({
      id: 'google-oauth-prep',
      text: 'Next, Ostrafen opens Google sign-in in your browser so you can approve access and then return here.',
    })
    expect(
      await page.locator('[aria-label="Onboarding progress"] button').evaluateAll((dots) =>
        dots.map((d) => [d.getAttribute('aria-label'), d.getAttribute('aria-current')]),
      ),
    ).toEqual([
      ['Step 1: Welcome', null],
      ['Step 2: Choose Provider', null],
      ['Step 3: Login', 'step'],
    ])
    await shot(page, 'wizard-gmail')

    signin.standIn.browserSignIn = { pendingPolls: 2, outcome: 'authenticated', email: 'reader@example.test' }
    await page.keyboard.press('Enter')
    await expectAnnounced(page, 'Opening Google sign-in. Please wait.')
    await expect.poll(signin.harness.opened).toHaveLength(1)
    const [address] = signin.harness.opened()
    const pending = new URL(address).searchParams.get('state')
    expect(address).toBe(`https://gmail-signin.stand-in.invalid/authorize?state=${pending}`)
    await expectAnnounced(page, 'Opening Google sign-in in your browser. Complete sign-in there, then return to this app.')
    await expect.poll(toastText).toBe('Google sign-in opened in your browser — complete it there')
    // Polling: the button is back, and focus never left it.
    expect(await focused(page)).toMatchObject({ text: 'Login with Google' })

    await expect
      .poll(() => page.evaluate(() => (window as unknown as SigninWindow).__signin.stores.accounts.userEmail), { timeout: 10_000 })
      .toBe('reader@example.test')
    await expectAnnounced(page, 'Successfully signed in as reader@example.test')
    const polls = signin.standIn.requests.filter((r) => r.path === `/api/sidecar/auth/poll/${pending}`)
    expect(polls).toHaveLength(3)
    expect(loginRequests().map((r) => JSON.parse(r.body))).toEqual([{ provider: 'gmail' }])

    // The first mailbox asks for an Ostrafen account: none exists for it yet.
    await page.locator('#ostrafen-account-title').waitFor()
    await expectAnnounced(page, 'Ostrafen account setup dialog opened.', 'assertive')
    await expectFocus(page, { id: 'ostrafen-account-title', text: 'Create your Ostrafen account' })
  })

  it('hands a single sign-on from the account step to the overlay when no account exists for the mailbox', async () => {
    signin.accounts.script('POST /app-auth/login-sso', { status: 404, body: { detail: 'No Ostrafen account exists for this address' } })
    signin.standIn.browserSignIn = { pendingPolls: 0, outcome: 'authenticated', email: 'reader@example.test' }
    await page.getByRole('button', { name: 'Login to an existing Ostrafen account' }).click()
    await expectFocus(page, { id: 'ostrafen-account-email' })
    await page.getByRole('button', { name: 'Sign in with Microsoft' }).click()
    await expect.poll(signin.harness.opened).toHaveLength(1)
    expect(signin.harness.opened()[0]).toMatch(/^https:\/\/outlook-signin\.stand-in\.invalid\//)
    await page.locator('#ostrafen-account-title').waitFor({ timeout: 10_000 })
    expect(await page.locator('#ostrafen-account-title').textContent()).toBe('Create your Ostrafen account')
    // Single sign-on skips the mailbox's own account prompt: its first call is the sign-on.
    expect(signin.accounts.requests.map((r) => r.path)[0]).toBe('/app-auth/login-sso')
  })
})

describe('password sign-in', () => {
  it('stops before any request while the address, the password or the servers are missing', async () => {
    await openCard(['End'])
    await expectFocus(page, { id: 'userEmail' })
    await page.keyboard.type('not-an-address')
    expect(await page.locator('#userEmail').getAttribute('aria-invalid')).toBe('true')
    await page.keyboard.press('Enter')
    await expect.poll(toastText).toBe('Please enter a valid email address')
    await expectAnnounced(page, 'Error: please enter a valid email address', 'assertive')
    await expectFocus(page, { id: 'userEmail' })

    // No settings are known for the domain: leaving the field looks them up and says so.
    await page.locator('#userEmail').fill('me@example.test')
    await page.keyboard.press('Tab')
    await expect.poll(toastText).toBe('No automatic settings found for example.test')
    // Leaving the address again looks it up again, so the refusal is checked where it is said.
    await page.locator('#userEmail').press('Enter')
    await expectAnnounced(page, 'Error: please enter your password', 'assertive')
    await expectFocus(page, { id: 'userPassword' })
    const lookups = () => signin.standIn.requests.filter((r) => r.path === '/api/sidecar/auth/mail-autoconfig').length
    await expect.poll(lookups).toBe(2)
    await expect.poll(toastText).toBe('No automatic settings found for example.test')

    await page.keyboard.type('app-password')
    await page.keyboard.press('Enter')
    await expect.poll(toastText).toBe('Enter IMAP and SMTP server hostnames, or use Look up settings')
    await expectAnnounced(page, 'Enter mail server settings or look them up.', 'assertive')
    expect(loginRequests()).toHaveLength(0)
    await shot(page, 'wizard-other-errors')

    signin.standIn.addMailSettings('example.test', {
      imap_host: 'imap.example.test',
      imap_port: 993,
      smtp_host: 'smtp.example.test',
      smtp_port: 587,
      smtp_starttls: true,
    })
    await page.getByRole('button', { name: 'Look up settings from your email domain' }).click()
    await expect.poll(() => page.locator('#imapHost').inputValue()).toBe('imap.example.test')
    expect(await page.locator('#smtpHost').inputValue()).toBe('smtp.example.test')
    expect(await toastText()).toBe('Server settings filled in — confirm and login')
    await expectAnnounced(page, 'Mail server settings were filled in automatically.')

    // Ports are read from their leading digits; none, or 0, is the default.
    await page.locator('#imapPort').fill('993abc')
    await page.locator('#smtpPort').fill('0')
    await page.locator('#userPassword').press('Enter')
    await expect.poll(() => page.locator('#main-content').count(), { timeout: 10_000 }).toBe(1)
    expect(loginRequests().map((r) => JSON.parse(r.body))).toEqual([
      {
        email: 'me@example.test',
        password: 'app-password',
        provider: 'other',
        imap_server: 'imap.example.test',
        smtp_server: 'smtp.example.test',
        imap_port: 993,
        smtp_port: 587,
        smtp_starttls: true,
      },
    ])
    await expectAnnounced(page, 'Successfully signed in as me@example.test')
  })

  it('refuses Outlook passwords without asking the service and switches back to Microsoft sign-in', async () => {
    await openCard(['ArrowRight'])
    await expectFocus(page, { text: 'Login with Microsoft' })
    await expectAnnounced(page, 'Login with Outlook. Use Microsoft login, or email and password if you prefer.')
    await page.getByRole('button', { name: 'Use email & password instead of Microsoft login for Outlook' }).click()
    await expectFocus(page, { id: 'userEmail' })
    await page.keyboard.type('me@outlook.com')
    await page.locator('#userPassword').fill('secret-pass')
    await page.keyboard.press('Enter')
    await expect.poll(toastText).toBe('Outlook password sign-in is no longer supported. Use Microsoft sign-in instead.')
    await expectAnnounced(page, 'Outlook password sign-in is no longer supported. Use Microsoft sign-in instead.', 'assertive')
    expect(loginRequests()).toHaveLength(0)
    expect(await page.locator('#userEmail').inputValue()).toBe('me@outlook.com')

    await page.getByRole('button', { name: 'Login with Microsoft instead of email and password for Outlook' }).click()
    await expectFocus(page, { text: 'Login with Microsoft' })
  })

  it('opens outside links of the desktop window through the shell, never as a web-view window', async () => {
    await openCard(['ArrowRight', 'ArrowRight'])
    await expectAnnounced(
      page,
      'Login with Apple Mail. Use your iCloud email address and an app-specific password from appleid dot apple dot com, not your Apple ID password.',
    )
    await shot(page, 'wizard-apple')
    await page.getByRole('link', { name: 'https://appleid.apple.com' }).click()
    await expect.poll(signin.harness.opened).toEqual(['https://appleid.apple.com'])

    await page.locator('#userEmail').fill('me@icloud.com')
    await page.locator('#userPassword').fill('not-the-app-password')
    await page.locator('#userPassword').press('Enter')
    const refusal = passwordRefusalText('apple_mail')
    await expect.poll(toastText).toBe(refusal)
    await expectAnnounced(page, refusal, 'assertive')
    // The fields keep what was typed; focus waited on the button that said "Signing in...".
    expect(await page.locator('#userEmail').inputValue()).toBe('me@icloud.com')
    await expectFocus(page, { text: expect.stringContaining('Connect iCloud Mail') as unknown as string })
    await page.getByRole('link', { name: 'Open help page →' }).click()
    await expect.poll(signin.harness.opened).toEqual(['https://appleid.apple.com', 'https://appleid.apple.com'])
    expect(page.context().pages()).toHaveLength(1)
  })
})

describe('the add-inbox dialog', () => {
  it('starts at sign-in for a known provider, isolates the page, closes on Escape and adds the mailbox', async () => {
    await signInFirstMailbox()
    await openAddInbox('yahoo')
    const dialog = page.locator('#login-region')
    await expectFocus(page, { id: 'userEmail' })
    expect(await dialog.getAttribute('role')).toBe('dialog')
    expect(await dialog.getAttribute('aria-modal')).toBeNull()
    expect(await dialog.getAttribute('aria-labelledby')).toBe('login-signin-heading')
    expect(await page.locator('#login-signin-heading').textContent()).toBe('Login with Yahoo')
    await expectAnnounced(page, 'Login with Yahoo. Enter your email and password.')
    expect(await page.locator('.login-back').count()).toBe(0)
    expect(await page.locator('[aria-label="Onboarding progress"] button').evaluateAll((d) => d.map((b) => b.getAttribute('aria-label')))).toEqual([
      'Step 1: Login',
    ])
    // Only the dialog and the live regions stay reachable: one main landmark, and it is hidden.
    expect(await page.locator('#app').getAttribute('aria-hidden')).toBe('true')
    expect(await page.locator('#app').getAttribute('inert')).toBe('')
    expect(await page.locator('#sr-announcements-polite').evaluate((el) => el.closest('[aria-hidden="true"],[inert]'))).toBeNull()
    await shot(page, 'wizard-add-inbox')

    await page.keyboard.press('Escape')
    await dialog.waitFor({ state: 'detached' })
    expect(await page.locator('#app').getAttribute('aria-hidden')).toBeNull()
    await expectFocus(page, { id: 'main-content' })

    await openAddInbox('yahoo')
    await expectFocus(page, { id: 'userEmail' })
    await page.keyboard.type('second@yahoo.com')
    await page.locator('#userPassword').fill('app-password')
    await page.keyboard.press('Enter')
    await dialog.waitFor({ state: 'detached', timeout: 10_000 })
    await expectAnnounced(page, 'Successfully signed in as second@yahoo.com')
    const mailboxes = await page.evaluate(() => (window as unknown as SigninWindow).__signin.stores.accounts.accounts.map((a) => a.id))
    expect(mailboxes.sort()).toEqual(['other:first@example.test', 'yahoo:second@yahoo.com'])
  })

  it('opens at the provider step for an unknown provider, and its back button closes it', async () => {
    await signInFirstMailbox()
    await openAddInbox('no-such-provider')
    await expectFocus(page, { role: 'radio', label: 'Sign in with Gmail' })
    expect(await page.locator('.provider-card[aria-checked="true"]').count()).toBe(0)
    expect(await page.locator('#login-region').getAttribute('aria-labelledby')).toBe('login-provider-heading')
    await page.locator('.login-back').click()
    await page.locator('#login-region').waitFor({ state: 'detached' })
    expect(await page.evaluate(() => (window as unknown as SigninWindow).__signin.stores.accounts.showAddInboxModal)).toBe(false)
  })
})

/** A step of the wizard checked in every look, reached from the step before it. */
interface WizardState {
  name: string
  reach(): Promise<void>
  /** Waits until the page shows the step: after `reach`, and again after each look switched in place. */
  shown(): Promise<void>
}

const back = () => page.locator('.login-back').click()

const WIZARD_STATES: WizardState[] = [
  { name: 'welcome', reach: () => harnessReady(page), shown: () => page.locator('.login-cta').waitFor() },
  {
    name: 'account login',
    reach: () => page.getByRole('button', { name: 'Login to an existing Ostrafen account' }).click(),
    shown: () => page.locator('#ostrafen-account-email').waitFor(),
  },
  {
    name: 'recovery request',
    reach: () => page.getByRole('button', { name: /^Forgot password/ }).click(),
    shown: () => page.locator('#recovery-email').waitFor(),
  },
  {
    name: 'recovery reset',
    reach: () => page.getByRole('button', { name: 'I already have a reset code' }).click(),
    shown: () => page.locator('#recovery-token').waitFor(),
  },
  {
    name: 'provider',
    reach: async () => {
      await page.getByRole('button', { name: /Back to sign in/ }).click()
      await page.getByRole('button', { name: 'Need to sign up? Choose a provider' }).click()
    },
    shown: () => page.locator('#login-provider-heading').waitFor(),
  },
  {
    name: 'gmail',
    reach: () => page.locator('.provider-card[data-provider="gmail"]').click(),
    shown: () => page.locator('.login-oauth').waitFor(),
  },
  {
    name: 'outlook password',
    reach: async () => {
      await back()
      await page.locator('.provider-card[data-provider="outlook"]').click()
      await page.getByRole('button', { name: /^Use email & password instead/ }).click()
    },
    shown: () => page.locator('#userEmail').waitFor(),
  },
  {
    name: 'apple',
    reach: async () => {
      await back()
      await page.locator('.provider-card[data-provider="apple_mail"]').click()
    },
    shown: () => page.locator('.login-apple').waitFor(),
  },
  {
    name: 'other with errors',
    reach: async () => {
      await back()
      await page.locator('.provider-card[data-provider="other"]').click()
      await page.locator('#userEmail').fill('wrong')
      await page.locator('#userEmail').press('Enter')
    },
    shown: () => page.locator('.login-toast.error').waitFor(),
  },
  {
    // The sign-in request is held: the form stays busy while the looks are checked.
    name: 'signing in',
    reach: async () => {
      await page.locator('#userEmail').fill('me@example.test')
      await page.locator('#userPassword').fill('app-password')
      await page.locator('#imapHost').fill('imap.example.test')
      await page.locator('#smtpHost').fill('smtp.example.test')
      // Leaving the address looks its settings up: the answer's toast comes first, so every look meets the same toast.
      await expect.poll(toastText).toBe('No automatic settings found for example.test')
      await page.locator('#userPassword').press('Enter')
    },
    shown: () => page.locator('.imap-signin-form[aria-busy="true"]').waitFor(),
  },
]

/** Everything of the step a look must leave as it was: the page itself, headings, typed fields, busy parts, the toast and the focus. */
const wizardShown = async () => {
  // A toast that is going fades out first.
  await settled(page)
  return page.evaluate(() => ({
    samePage: (window as unknown as { __walk?: boolean }).__walk === true,
    headings: Array.from(document.querySelectorAll('h1, h2, h3'), (h) => (h.textContent ?? '').trim()),
    fields: Array.from(document.querySelectorAll('input'), (i) => `${i.id}=${i.type === 'checkbox' ? i.checked : i.value}`),
    busy: Array.from(document.querySelectorAll('[aria-busy="true"]'), (e) => e.className),
    toasts: Array.from(document.querySelectorAll('.login-toast'), (t) => (t.textContent ?? '').trim()),
    focused: document.activeElement?.id || document.activeElement?.tagName,
  }))
}

describe('every step in every look', () => {
  it('has no serious or critical axe finding', { timeout: 240_000 }, async () => {
    let checks = 0
    const check = async (state: string, look: string) => {
      await expectNoSeriousAxe(page, `${state} in ${look}`)
      checks += 1
      if (look === 'light 100%' || look === 'darkHighContrast 200%' || look === 'solvista') await shot(page, `a11y-${state}-${look}`)
    }
    signin.standIn.script('POST /api/sidecar/auth/login', { delayMs: 60_000 })
    const looksOf = WIZARD_STATES.map((_, index) => looksFor({ firstState: index === 0 }))

    // One walk through the steps: each step is reached once and the looks are
    // switched under it on the page as it is.
    await page.evaluate(() => ((window as unknown as { __walk?: boolean }).__walk = true))
    for (const [index, state] of WIZARD_STATES.entries()) {
      await state.reach()
      await state.shown()
      const reached = await wizardShown()
      for (const look of looksOf[index].filter((l) => !l.solvista)) {
        await applyLook(page, look, { inPlace: true })
        await state.shown()
        expect(await wizardShown(), `${state.name} in ${look.name}: the look switch changed the step`).toEqual(reached)
        await check(state.name, look.name)
      }
    }

    // Solvista is left only by a reload: a second walk, with Solvista switched on at the welcome.
    const solvista = looksOf.flat().find((l) => l.solvista)
    if (solvista) {
      await applyLook(page, solvista)
      for (const [index, state] of WIZARD_STATES.entries()) {
        await state.reach()
        await state.shown()
        if (looksOf[index].some((l) => l.solvista)) await check(state.name, solvista.name)
      }
    }
    expect(checks, 'every step in each of its looks').toBe(looksOf.flat().length)
    report({ signinAxe: { looks: looksOf[0].length, checks, serious: 0 } })
  })

  it('has none in the add-inbox dialog either', { timeout: 120_000 }, async () => {
    // The dialog opens once and the looks switch under it; Solvista is switched
    // before the dialog opens, since the dialog hides the switch, so that look reloads.
    await forEachLook(
      page,
      async (look, fresh) => {
        if (fresh) {
          await harnessReady(page)
          await signInFirstMailbox(`first-${look.palette}@example.test`)
          await openAddInbox('apple_mail')
        }
        await page.locator('#login-region[role="dialog"] #userEmail').waitFor()
        await expectNoSeriousAxe(page, `add-inbox dialog in ${look.name}`)
      },
      { firstState: false, inPlace: (look) => !look.solvista },
    )
  })
})
