// The views the root view places, each built on its own: a view joins the
// page as soon as its file exists at the path below; until then its place
// shows nothing (the inbox, the onboarding overlay) or a small stand-in (the
// sign-in wizard). The root view passes each the props and listens to the
// events it names.
//
// The sign-in wizard is the first view of a start and comes with the page;
// the inbox and the onboarding overlay load on their own once the page has
// started (or when first shown, should that come sooner).
import { h, shallowReactive, type Component, type FunctionalComponent } from 'vue'
import SignInPlaceholder from './SignInPlaceholder.vue'

const INBOX = '../EmailInbox.vue'
const SIGN_IN = '../signin/EmailLogin.vue'
const ONBOARDING = '../account/OstrafenAccountOnboardingModal.vue'

const present = import.meta.glob<Component>(['../signin/EmailLogin.vue'], { eager: true, import: 'default' })
const later = import.meta.glob<Component>(['../EmailInbox.vue', '../account/OstrafenAccountOnboardingModal.vue'], {
  import: 'default',
})

const loads = new Map<string, Promise<Component>>()
// Filled as each view arrives; the stand-ins below draw it from then on.
const arrived = shallowReactive(new Map<string, Component>())

function load(path: string): Promise<Component> {
  let loading = loads.get(path)
  if (!loading) {
    loading = later[path]().then((view) => {
      arrived.set(path, view)
      return view
    })
    // A failed load may be tried again the next time the view is wanted.
    loading.catch(() => loads.delete(path))
    loads.set(path, loading)
  }
  return loading
}

// Draws the view once it has arrived, with every prop and listener it was
// given; nothing (and a load) before that.
function lazyView(path: string): Component | null {
  if (!later[path]) return null
  const stand: FunctionalComponent = (_props, { attrs, slots }) => {
    const view = arrived.get(path)
    if (view) return h(view, attrs, slots)
    load(path).catch(() => undefined)
    return null
  }
  stand.inheritAttrs = false
  return stand
}

/** Inside the main region while a mailbox is signed in; no props. */
export const InboxView: Component | null = lazyView(INBOX)

/**
 * Sign-in: primary mode in the content area, mode "add-inbox" in its overlay
 * (props `initial-provider-id`, `auto-launch-oauth`); events `close`, `connected`.
 */
export const SignInView: Component = present[SIGN_IN] ?? SignInPlaceholder

/** The product-account overlay; see the root view for its props and events. */
export const OnboardingView: Component | null = lazyView(ONBOARDING)

/** True once the inbox view is in (or the page has none). */
export function inboxViewArrived(): boolean {
  return !later[INBOX] || arrived.has(INBOX)
}

/**
 * Loads the views that come later. Resolves once the inbox view is in (or
 * could not come), after the root view's next render has been asked for, so
 * a next tick awaited then finds the inbox drawn.
 */
export function loadLaterViews(): Promise<void> {
  if (later[ONBOARDING]) load(ONBOARDING).catch(() => undefined)
  if (!later[INBOX]) return Promise.resolve()
  return load(INBOX).then(
    () => undefined,
    () => undefined,
  )
}
