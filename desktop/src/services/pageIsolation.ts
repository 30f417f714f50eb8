// Makes one container the only reachable part of the page while a modal view
// is open: focus stays inside, every other body child is hidden from
// assistive technology and inert, and the body stops scrolling. Undoing puts
// back exactly what each element had before.

import { trapFocus } from '../a11y/useAccessibility'

/** Which layers stay usable beside the container; each modal view names its own. */
export type IsolationExemption =
  | 'data-allow-with-modal'
  | 'data-allow-with-compose-modal'
  | 'data-allow-with-settings-modal'

export interface IsolationOptions {
  exemptAttribute: IsolationExemption
}

// Spoken status must stay audible whatever a caller exempts.
const LIVE_REGION_IDS = new Set(['sr-announcements-polite', 'sr-announcements-assertive', 'sr-announcements'])

interface Remembered {
  ariaHidden: string | null
  inert: string | null
}

function restoreAttribute(element: Element, name: string, value: string | null): void {
  if (value === null) element.removeAttribute(name)
  else element.setAttribute(name, value)
}

/** Isolates the page around `container`; the result undoes it (safe to call twice). */
export function isolatePage(container: HTMLElement, options: IsolationOptions): () => void {
  const body = document.body
  const remembered = new Map<Element, Remembered>()

  const keepsAccess = (child: Element) =>
    child.contains(container) ||
    LIVE_REGION_IDS.has(child.id) ||
    child.getAttribute(options.exemptAttribute) === 'true'

  const hide = (child: Element) => {
    if (remembered.has(child) || keepsAccess(child)) return
    remembered.set(child, { ariaHidden: child.getAttribute('aria-hidden'), inert: child.getAttribute('inert') })
    child.setAttribute('aria-hidden', 'true')
    child.setAttribute('inert', '')
  }

  for (const child of Array.from(body.children)) hide(child)

  // Layers added while isolated (a toast, a late overlay) are hidden too.
  const observer = new MutationObserver((records) => {
    for (const record of records) {
      for (const node of Array.from(record.addedNodes)) {
        if (node instanceof Element && node.parentElement === body) hide(node)
      }
    }
  })
  observer.observe(body, { childList: true })

  const bodyOverflow = body.style.getPropertyValue('overflow')
  const bodyOverflowPriority = body.style.getPropertyPriority('overflow')
  body.style.setProperty('overflow', 'hidden')

  const releaseTrap = trapFocus(container)

  let undone = false
  return () => {
    if (undone) return
    undone = true
    observer.disconnect()
    releaseTrap()
    for (const [element, before] of remembered) {
      restoreAttribute(element, 'aria-hidden', before.ariaHidden)
      restoreAttribute(element, 'inert', before.inert)
    }
    remembered.clear()
    if (bodyOverflow) body.style.setProperty('overflow', bodyOverflow, bodyOverflowPriority)
    else body.style.removeProperty('overflow')
  }
}
