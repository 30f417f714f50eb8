// Makes one container the only reachable part of the page while a modal view
// is open: focus stays inside, every other body child is hidden from
// assistive technology and inert, and the body stops scrolling. Undoing puts
// back exactly what each element had before.
//
// Modal views stack: the newest is the one in reach, the ones below stay
// hidden and inert until it goes, and then the one below is in reach again.
// The stack alone gives focus back: a layer remembers where focus was when it
// opened and returns it there when it closes. Each kind of layer names the
// requests from the menu and the shortcuts that may open a layer over it;
// others are refused.

import { focusableElements, isUsableFocusTarget, trapFocus } from '../a11y/useAccessibility'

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
  /** The view the layer is; null until it isolates the page (and for a layer that never does). */
  container: HTMLElement | null
  exemptAttribute: IsolationExemption
  kind: LayerKind | null
  /** Left usable while open (a minimised composer): nothing is hidden for it. */
  lifted: boolean
  /** Where focus was when the layer opened; it goes back there when the layer closes. */
  returnTo: HTMLElement | null
  /** A control of a layer that does not isolate the page, which focus was moved to. */
  focusHome: HTMLElement | null
  overflowHeld: boolean
  /** What this layer holds while it is the one in reach. */
  mine: Set<Element>
  observer: MutationObserver | null
  releaseTrap: (() => void) | null
}

/** Open layers, oldest first; only the newest that isolates the page is applied. */
const stack: Layer[] = []
let applied: Layer | null = null

const isolating = (layer: Layer): boolean => layer.container !== null && !layer.lifted

function apply(layer: Layer): void {
  const body = document.body
  const container = layer.container!
  const { exemptAttribute, mine } = layer
  const below = stack.filter((other) => other !== layer && isolating(other)).map((other) => other.container!)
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

/** Applies the newest isolating layer; true when the one in reach changed. */
function settle(): boolean {
  let top: Layer | null = null
  for (let i = stack.length - 1; i >= 0 && !top; i--) if (isolating(stack[i])) top = stack[i]
  if (top === applied) return false
  if (applied) suspend(applied)
  applied = top
  if (top) apply(top)
  return true
}

/** Focus goes into the layer now in reach, unless it is there already. */
function focusInto(container: HTMLElement): void {
  if (container.contains(document.activeElement)) return
  const target = focusableElements(container)[0] ?? container
  target.focus()
}

/** Focus is nowhere the user can act from, or still in the layer that goes. */
function focusLeftWith(layer: Layer): boolean {
  const active = document.activeElement
  if (!active || active === document.body || !active.isConnected) return true
  return Boolean(layer.container?.contains(active) || layer.focusHome?.contains(active))
}

function holdsFocusOf(element: Element | null): HTMLElement | null {
  return element instanceof HTMLElement && element !== document.body ? element : null
}

export interface LayerOptions {
  /** Which layers stay usable beside this one while it isolates the page. */
  exemptAttribute?: IsolationExemption
  /** The kind of modal view; without one the layer refuses nothing. */
  layer?: LayerKind
  /**
   * The page itself rather than a view over it (the sign-in view): it goes
   * beneath the layers open already, and is in reach once they close.
   */
  base?: boolean
}

/**
 * One layer of the page: a modal view, or a moment that takes focus away (a
 * recording's stop button). Opening it remembers where focus is; closing it
 * gives focus back there, whenever focus went with the layer.
 */
export interface PageLayer {
  /** Makes `container` the only reachable part of the page (again after `lift`). */
  isolate(container: HTMLElement): void
  /** Leaves the page usable while the layer stays open (a minimised composer). */
  lift(): void
  /** Moves focus to a control of a layer that does not isolate the page. */
  focusIn(element: HTMLElement): void
  /** Closes the layer (safe to call twice). */
  close(): void
}

export function openLayer(options: LayerOptions = {}): PageLayer {
  const layer: Layer = {
    container: null,
    exemptAttribute: options.exemptAttribute ?? 'data-allow-with-modal',
    kind: options.layer ?? null,
    lifted: false,
    returnTo: holdsFocusOf(document.activeElement),
    focusHome: null,
    overflowHeld: false,
    mine: new Set(),
    observer: null,
    releaseTrap: null,
  }
  if (options.base) stack.unshift(layer)
  else stack.push(layer)
  let closed = false

  const holdOverflowOnce = () => {
    if (layer.overflowHeld) return
    layer.overflowHeld = true
    holdOverflow(document.body)
  }
  const releaseOverflowOnce = () => {
    if (!layer.overflowHeld) return
    layer.overflowHeld = false
    releaseOverflow(document.body)
  }

  return {
    isolate(container) {
      if (closed) return
      layer.container = container
      layer.lifted = false
      holdOverflowOnce()
      // Isolated again (a dialog replaced by another): re-applied in place,
      // so focus never drops to a layer below in between.
      if (applied === layer) {
        suspend(layer)
        apply(layer)
      } else settle()
    },
    lift() {
      if (closed || layer.lifted || !layer.container) return
      layer.lifted = true
      releaseOverflowOnce()
      if (settle() && applied) focusInto(applied.container!)
    },
    focusIn(element) {
      if (closed) return
      layer.focusHome = element
      element.focus()
    },
    close() {
      if (closed) return
      closed = true
      const goesWithFocus = focusLeftWith(layer)
      const index = stack.indexOf(layer)
      if (index >= 0) stack.splice(index, 1)
      if (applied === layer) {
        suspend(layer)
        applied = null
      }
      releaseOverflowOnce()
      settle()
      // Focus that the user has moved on with stays where it is.
      if (!goesWithFocus) return
      const target = layer.returnTo
      if (target && isUsableFocusTarget(target)) target.focus()
      else if (applied) focusInto(applied.container!)
      else document.getElementById('main-content')?.focus()
    },
  }
}

/** Isolates the page around `container` as a new layer; the result closes it (safe to call twice). */
export function isolatePage(container: HTMLElement, options: IsolationOptions): () => void {
  const layer = openLayer(options)
  layer.isolate(container)
  return () => layer.close()
}

/** The kinds of the open modal layers, oldest first. */
export function openLayers(): LayerKind[] {
  return stack.flatMap((layer) => (layer.kind && isolating(layer) ? [layer.kind] : []))
}

/** Why `request` may not open now (the newest modal layer that refuses it says), or null when it may. */
export function layerRefusal(request: LayerRequest): string | null {
  for (let i = stack.length - 1; i >= 0; i--) {
    const kind = stack[i].kind
    if (kind && isolating(stack[i]) && !ADMITS[kind].includes(request)) return LAYER_REFUSALS[kind]
  }
  return null
}
