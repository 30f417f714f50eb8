// What the root view does for the product-account overlay: its default
// address and answers, and its events (register, sign in, finish the
// details, email verified, cancel verification) handed to the store, with
// the welcome dialog after a new account and focus back on the mail after
// the overlay closes.
import { computed, ref, watch } from 'vue'
import type { ProductAccountSession } from '../../account/productAccountState'
import { announceToScreenReader } from '../../a11y/useAccessibility'
import { errorText } from '../../platform/raceWithTimeout'
import { useAccountsStore } from '../../stores/accounts'
import { useProductAccountStore } from '../../stores/productAccount'
import { useStatusStore } from '../../stores/status'

export interface Credentials {
  email: string
  password: string
  demographics?: unknown
}

export interface OnboardingContext {
  openGuideWelcome(): Promise<void>
  focusMainRegion(): Promise<void>
}

export function useOnboardingHandlers({ openGuideWelcome, focusMainRegion }: OnboardingContext) {
  const accountsStore = useAccountsStore()
  const productAccount = useProductAccountStore()
  const status = useStatusStore()
  const guideAfterVerification = ref(false)

  const defaultEmail = computed(
    () => productAccount.ostrafenAccount?.account?.email || accountsStore.activeAccount?.userEmail || accountsStore.userEmail || '',
  )
  const demographics = computed(() => {
    const onboarding = productAccount.ostrafenAccount?.account?.onboarding as { demographics?: Record<string, unknown> } | undefined
    const answers = onboarding?.demographics ?? {}
    const text = (value: unknown) => (value === undefined || value === null ? '' : String(value))
    return { gender: text(answers.gender), birthday: text(answers.birthday) }
  })

  async function onRegister(credentials: Credentials): Promise<void> {
    guideAfterVerification.value = false
    console.info('[Ostrafen][onboarding] Register handler invoked', {
      email: credentials.email,
      demographics: credentials.demographics ?? null,
      accountCount: accountsStore.accounts.length,
      isAuthenticated: accountsStore.isAuthenticated,
      hasOstrafenAccount: productAccount.ostrafenAccount != null,
    })
    try {
      const session = await productAccount.registerOstrafenAccount({ email: credentials.email, password: credentials.password })
      if (session) {
        console.info('[Ostrafen][onboarding] Register produced Ostrafen session; opening guide welcome')
        if (!productAccount.showOstrafenAccountOnboarding) void openGuideWelcome()
        return
      }
      guideAfterVerification.value = productAccount.ostrafenEmailVerificationPending != null
      console.info('[Ostrafen][onboarding] Updated guide welcome after verification flag', {
        guideAfterVerification: guideAfterVerification.value,
      })
    } catch (error) {
      console.warn('[Ostrafen] account register failed', error)
    }
  }

  async function onLogin(credentials: Credentials): Promise<void> {
    // The store reports a refused sign-in itself.
    await productAccount.loginOstrafenAccount({ email: credentials.email, password: credentials.password }).catch(() => undefined)
  }

  async function onCompleteOnboarding(details: { gender: string; birthday: string }): Promise<void> {
    const session = await productAccount.completeOstrafenAccountOnboarding(details).catch(() => null)
    if (session) void openGuideWelcome()
  }

  async function onEmailVerified(session: ProductAccountSession): Promise<void> {
    const wanted = guideAfterVerification.value
    guideAfterVerification.value = false
    try {
      await productAccount.completeOstrafenAccountSignIn(session)
    } catch (error) {
      console.warn('[Ostrafen] Could not keep the verified Ostrafen session:', errorText(error))
      return
    }
    status.showStatus('Email verified. You are signed in to Ostrafen.', 'success')
    if (wanted && !productAccount.showOstrafenAccountOnboarding) void openGuideWelcome()
  }

  function onCancelVerification(): void {
    guideAfterVerification.value = false
    console.info('[Ostrafen][onboarding] Verification cancel requested')
    productAccount.cancelOstrafenEmailVerification()
  }

  watch(
    () => productAccount.ostrafenAccountAuthLoading,
    (loading) => console.info('[Ostrafen][onboarding] Account request busy', { loading }),
  )

  watch(
    () => productAccount.showOstrafenAccountOnboarding,
    (shown, wasShown) => {
      console.info('[Ostrafen][onboarding] Onboarding overlay visibility', { shown })
      if (shown) {
        productAccount.autoResolveOstrafenAccountOnboarding(defaultEmail.value).catch(() => undefined)
      } else if (wasShown && accountsStore.isAuthenticated) {
        if (productAccount.ostrafenAccount != null) announceToScreenReader('Ostrafen account ready. Your inbox is open.')
        // Skipped too: the mail it covered is where the user goes on.
        void focusMainRegion()
      }
    },
  )

  return { defaultEmail, demographics, onRegister, onLogin, onCompleteOnboarding, onEmailVerified, onCancelVerification }
}
