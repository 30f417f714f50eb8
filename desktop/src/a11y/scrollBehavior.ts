// Script-driven scrolls follow reduced motion too: the stylesheet's
// `scroll-behavior` rule cannot reach `scrollTo`/`scrollIntoView` calls that
// name their own behaviour.

import { REDUCED_MOTION_QUERY, mediaQueryMatches, settings } from './accessibilitySettings'

/** The user's setting or the system asks for reduced motion. */
export function motionReduced(): boolean {
  return Boolean(settings.value.reduceMotion) || mediaQueryMatches(REDUCED_MOTION_QUERY)
}

export function scrollBehavior(): ScrollBehavior {
  return motionReduced() ? 'auto' : 'smooth'
}
