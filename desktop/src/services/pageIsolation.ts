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

// Modal layers can close out of order (a settings window fading out after
// the dialog it opened has isolated the page too): an element stays hidden
// while any isolation holds it, and gets its own values back from the last.
interface Held {
  ariaHidden: string | null
  inert: string | null
  holders: number
}

const held = new Map<Element, Held>()
let overflowHolders = 0
let overflowBefore = { value: '', priority: '' }

function restoreAttribute(element: Element, name: string, value: string | null): void {
  if (value === null) element.removeAttribute(name)
  else element.setAttribute(name, value)
}

function hold(element: Element): void {
  const current = held.get(element)
  if (current) {
    current.holders += 1
    return
  }
  held.set(element, { ariaHidden: element.getAttribute('aria-hidden'), inert: element.getAttribute('inert'), holders: 1 })
  element.setAttribute('aria-hidden', 'true')
  element.setAttribute('inert', '')
}

function release(element: Element): void {
  const current = held.get(element)
  if (!current) return
  current.holders -= 1
  if (current.holders > 0) return
  held.delete(element)
  restoreAttribute(element, 'aria-hidden', current.ariaHidden)
  restoreAttribute(element, 'inert', current.inert)
}

function holdOverflow(body: HTMLElement): void {
  if (overflowHolders === 0) {
    overflowBefore = { value: body.style.getPropertyValue('overflow'), priority: body.style.getPropertyPriority('overflow') }
  }
  overflowHolders += 1
  body.style.setProperty('overflow', 'hidden')
}

function releaseOverflow(body: HTMLElement): void {
  overflowHolders -= 1
  if (overflowHolders > 0) return
  if (overflowBefore.value) body.style.setProperty('overflow', overflowBefore.value, overflowBefore.priority)
  else body.style.removeProperty('overflow')
}

/** Isolates the page around `container`; the result undoes it (safe to call twice). */
export function isolatePage(container: HTMLElement, options: IsolationOptions): () => void {
  const body = document.body
  const mine = new Set<Element>()

  const keepsAccess = (child: Element) =>
    child.contains(container) ||
    LIVE_REGION_IDS.has(child.id) ||
    child.getAttribute(options.exemptAttribute) === 'true'

  const hide = (child: Element) => {
    if (mine.has(child) || keepsAccess(child)) return
    mine.add(child)
    hold(child)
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
  holdOverflow(body)

  const releaseTrap = trapFocus(container)

  let undone = false
  return () => {
    if (undone) return
    undone = true
    observer.disconnect()
    releaseTrap()
    for (const element of mine) release(element)
    mine.clear()
    releaseOverflow(body)
  }
}
