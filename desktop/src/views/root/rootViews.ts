// The views the root view places, each built on its own: a view joins the
// page as soon as its file exists at the path below; until then its place
// shows nothing (the inbox, the onboarding overlay) or a small stand-in (the
// sign-in wizard). The root view passes each the props and listens to the
// events it names.
import type { Component } from 'vue'
import SignInPlaceholder from './SignInPlaceholder.vue'

const INBOX = '../inbox/EmailInbox.vue'
const SIGN_IN = '../signin/EmailLogin.vue'
const ONBOARDING = '../account/OstrafenAccountOnboardingModal.vue'

const present = import.meta.glob<Component>(
  ['../inbox/EmailInbox.vue', '../signin/EmailLogin.vue', '../account/OstrafenAccountOnboardingModal.vue'],
  { eager: true, import: 'default' },
)

/** Inside the main region while a mailbox is signed in; no props. */
export const InboxView: Component | null = present[INBOX] ?? null

/**
 * Sign-in: primary mode in the content area, mode "add-inbox" in its overlay
 * (props `initial-provider-id`, `auto-launch-oauth`); events `close`, `connected`.
 */
export const SignInView: Component = present[SIGN_IN] ?? SignInPlaceholder

/** The product-account overlay; see the root view for its props and events. */
export const OnboardingView: Component | null = present[ONBOARDING] ?? null
