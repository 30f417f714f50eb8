// Makes one container the only reachable part of the page while a modal view
// is open: focus stays inside, every other body child is hidden from
// assistive technology and inert, and the body stops scrolling. Undoing puts
// back exactly what each element had before.
//
// Modal views stack: the newest is the one in reach, the ones below stay
// hidden and inert until it goes, and then the one below is in reach again
// and takes focus back. Each kind of layer names the requests from the menu
// and the shortcuts that may open a layer over it; others are refused.

import { focusableElements, trapFocus } from '../a11y/useAccessibility'

/** Which layers stay usable beside the container; each modal view names its own. */
export type IsolationExemption =
  | 'data-allow-with-modal'
  | 'data-allow-with-compose-modal'
  | 'data-allow-with-settings-modal'

/** The page's modal views. The shortcut help is a use of the dialog host. */
export type LayerKind = 'onboarding' | 'settings' | 'composer' | 'add-inbox' | 'dialog'

/** What a menu action or a shortcut asks to open. */
export type LayerRequest = 'settings' | 'composer' | 'add-inbox' | 'shortcut-help'

export interface IsolationOptions {
  exemptAttribute: IsolationExemption
  /** The kind of modal view; without one the layer refuses nothing. */
  layer?: LayerKind
}

// Asking for the layer that is open already only moves it (settings to
// another tab); the shortcut help reads over anything but another dialog,
// which it would cancel.
const ADMITS: Readonly<Record<LayerKind, readonly LayerRequest[]>> = {
  onboarding: ['shortcut-help'],
  settings: ['settings', 'shortcut-help'],
  composer: ['shortcut-help'],
  'add-inbox': ['add-inbox', 'shortcut-help'],
  dialog: [],
}

export const LAYER_REFUSALS: Readonly<Record<LayerKind, string>> = {
  onboarding: 'Finish the Ostrafen account setup first.',
  settings: 'Close Settings first.',
  composer: 'Close the message you are writing first.',
  'add-inbox': 'Close Add Inbox first.',
  dialog: 'Close the open dialog first.',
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

interface Layer {
  container: HTMLElement
  exemptAttribute: IsolationExemption
  kind: LayerKind | null
  /** What this layer holds while it is the one in reach. */
  mine: Set<Element>
  observer: MutationObserver | null
  releaseTrap: (() => void) | null
}

/** Open layers, oldest first; only the last one is applied. */
const stack: Layer[] = []

function apply(layer: Layer): void {
  const body = document.body
  const { container, exemptAttribute, mine } = layer
  const below = stack.filter((other) => other !== layer).map((other) => other.container)
  const holdsLayerBelow = (element: Element) => below.some((other) => element.contains(other))

  // An exempt helper layer (a suggestion list, the dialog host) stays in
  // reach; a modal view below never does.
  const keepsAccess = (child: Element) =>
    child.contains(container) ||
    LIVE_REGION_IDS.has(child.id) ||
    (child.getAttribute(exemptAttribute) === 'true' && !holdsLayerBelow(child))

  const hide = (element: Element) => {
    if (mine.has(element)) return
    mine.add(element)
    hold(element)
  }

  for (const child of Array.from(body.children)) if (!keepsAccess(child)) hide(child)
  // A layer below that shares a body child with this one is held on its own.
  for (const other of below) if (!other.contains(container) && !isHidden(other)) hide(other)

  // Layers added while isolated (a toast, a late overlay) are hidden too.
  layer.observer = new MutationObserver((records) => {
    for (const record of records) {
      for (const node of Array.from(record.addedNodes)) {
        if (node instanceof Element && node.parentElement === body && !keepsAccess(node)) hide(node)
      }
    }
  })
  layer.observer.observe(body, { childList: true })
  layer.releaseTrap = trapFocus(container)
}

function isHidden(element: Element): boolean {
  for (let node: Element | null = element; node; node = node.parentElement) if (held.has(node)) return true
  return false
}

function suspend(layer: Layer): void {
  layer.observer?.disconnect()
  layer.observer = null
  layer.releaseTrap?.()
  layer.releaseTrap = null
  for (const element of layer.mine) release(element)
  layer.mine.clear()
}

/** Focus goes back into the layer now in reach, unless it is there already. */
function focusInto(container: HTMLElement): void {
  if (container.contains(document.activeElement)) return
  const target = focusableElements(container)[0] ?? container
  target.focus()
}

/** Isolates the page around `container`; the result undoes it (safe to call twice). */
export function isolatePage(container: HTMLElement, options: IsolationOptions): () => void {
  const body = document.body
  const layer: Layer = {
    container,
    exemptAttribute: options.exemptAttribute,
    kind: options.layer ?? null,
    mine: new Set(),
    observer: null,
    releaseTrap: null,
  }
  const top = stack[stack.length - 1]
  if (top) suspend(top)
  stack.push(layer)
  apply(layer)
  holdOverflow(body)

  let undone = false
  return () => {
    if (undone) return
    undone = true
    const index = stack.indexOf(layer)
    const wasTop = index === stack.length - 1
    if (index >= 0) stack.splice(index, 1)
    suspend(layer)
    releaseOverflow(body)
    const next = stack[stack.length - 1]
    if (!wasTop || !next) return
    apply(next)
    focusInto(next.container)
  }
}

/** The kinds of the open layers, oldest first. */
export function openLayers(): LayerKind[] {
  return stack.flatMap((layer) => (layer.kind ? [layer.kind] : []))
}

/** Why `request` may not open now (the newest layer that refuses it says), or null when it may. */
export function layerRefusal(request: LayerRequest): string | null {
  for (let i = stack.length - 1; i >= 0; i--) {
    const kind = stack[i].kind
    if (kind && !ADMITS[kind].includes(request)) return LAYER_REFUSALS[kind]
  }
  return null
}
