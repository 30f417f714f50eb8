// Script-driven scrolls follow reduced motion too: the stylesheet's
// `scroll-behavior` rule cannot reach `scrollTo`/`scrollIntoView` calls that
// name their own behaviour.

import { REDUCED_MOTION_QUERY, mediaQueryMatches, settings } from './accessibilitySettings'

export function scrollBehavior(): ScrollBehavior {
  if (settings.value.reduceMotion || mediaQueryMatches(REDUCED_MOTION_QUERY)) return 'auto'
  return 'smooth'
}
