// What the settings window and its tabs share: the open request any view
// sends, the tab table, the keyboard model of its strips, where focus lands
// inside a panel, the pass that exposes texts and hides decoration from
// assistive technology, and the entrance and exit motion.
import { nextTick } from 'vue'
import { getAccountSession } from '../../account/productAccountState'
import { isUsableFocusTarget } from '../../a11y/useAccessibility'
import { accountServiceConfigured } from '../../api/accountTransport'
import { getMailToken } from '../../api/mailApi'
import { OPEN_SETTINGS_EVENT, onOpenSettingsRequest, openSettingsWindow, type SettingsTab } from '../../services/openSettings'
import type { ProductAccountStore } from '../../stores/productAccount'

export { OPEN_SETTINGS_EVENT, onOpenSettingsRequest, openSettingsWindow }
export const DEFAULT_SETTINGS_TAB = 'account'

export type SettingsTabId = SettingsTab

export const SETTINGS_TABS: ReadonlyArray<{ id: SettingsTabId; label: string; icon: string }> = [
  { id: 'account', label: 'Account', icon: '👤' },
  { id: 'accessibility', label: 'Accessibility', icon: '♿' },
  { id: 'appearance', label: 'Appearance', icon: '🎨' },
  { id: 'support', label: 'Support', icon: '🎧' },
  { id: 'guide', label: 'Guide', icon: '🧭' },
]

export const SETTINGS_TAB_IDS: readonly SettingsTabId[] = SETTINGS_TABS.map((tab) => tab.id)

export function isSettingsTab(value: unknown): value is SettingsTabId {
  return (SETTINGS_TAB_IDS as readonly unknown[]).includes(value)
}

// --------------------------------------------------------------- keyboard

/**
 * The item a key moves to in a one-row strip: Arrow Right and Arrow Left
 * step with wrap-around, Home and End jump to the ends; null for other keys.
 * From an item not in the strip the arrows start at its ends.
 */
export function rovingTarget<T>(items: readonly T[], current: T, key: string): T | null {
  if (items.length === 0) return null
  const index = items.indexOf(current)
  switch (key) {
    case 'ArrowRight':
      return items[index < 0 ? 0 : (index + 1) % items.length]
    case 'ArrowLeft':
      return items[index < 0 ? items.length - 1 : (index - 1 + items.length) % items.length]
    case 'Home':
      return items[0]
    case 'End':
      return items[items.length - 1]
    default:
      return null
  }
}

// ------------------------------------------------------------------ focus

const PANEL_CANDIDATES = [
  'button:not([disabled]):not([tabindex="-1"])',
  'input:not([type="hidden"]):not([disabled]):not([tabindex="-1"])',
  'select:not([disabled]):not([tabindex="-1"])',
  'textarea:not([disabled]):not([tabindex="-1"])',
  'summary',
  'a[href]',
  '[role="switch"]:not([disabled]):not([aria-disabled="true"])',
  '[tabindex="0"]',
].join(', ')

/** The first control of a panel a keyboard user can reach now, in document order. */
export function firstFocusableIn(container: ParentNode): HTMLElement | null {
  for (const element of Array.from(container.querySelectorAll(PANEL_CANDIDATES))) {
    if (element.getAttribute('tabindex') === '-1') continue
    if (isUsableFocusTarget(element)) return element
  }
  return null
}

/** Focus that leaves the scroll position alone: the panel or list keeps its place. */
export function focusWithoutScroll(element: HTMLElement): void {
  element.focus({ preventScroll: true })
}

/** Focuses the panel's first control, or the panel itself when it has none. */
export function focusIntoPanel(panel: HTMLElement): HTMLElement {
  const target = firstFocusableIn(panel)
  if (target) {
    focusWithoutScroll(target)
    return target
  }
  panel.tabIndex = -1
  focusWithoutScroll(panel)
  return panel
}

/** Focuses the element with this id once the coming render has put it in place. */
export async function focusById(elementId: string): Promise<void> {
  await nextTick()
  document.getElementById(elementId)?.focus()
}

/**
 * After a move, focus goes to the same item's button of the same direction,
 * or to its other button when that one is disabled at the edge.
 */
export function focusOrderControl(root: ParentNode, attribute: string, id: string, direction: 'up' | 'down'): void {
  const other = direction === 'up' ? 'down' : 'up'
  for (const wanted of [direction, other]) {
    const button = root.querySelector<HTMLButtonElement>(`[${attribute}="${CSS.escape(`move-${wanted}:${id}`)}"]`)
    if (button && !button.disabled) {
      focusWithoutScroll(button)
      return
    }
  }
}

// ------------------------------------------------------------- decoration

/** Texts a screen reader should read whole. */
export const TEXT_ROLE_CLASSES = [
  'setting-help',
  'setting-copy',
  'helper-description',
  'helper-copy',
  'meta-label',
  'meta-value',
  'label-content',
  'overview-intro',
  'overview-list-item-text',
  'overview-note-text',
  'overview-faq-intro',
  'overview-faq-question',
  'overview-faq-answer',
  'ostrafen-account-summary-main',
  'ostrafen-account-summary-hint',
  'connected-inbox-main',
  'connected-inbox-row',
  'connected-inbox-copy',
  'cal-panel-lead',
  'cal-connected-calendars-intro',
  'cal-service-text',
  'cal-connected-main-copy',
  'cal-mailbox-pill-copy',
  'cal-calendar-row-copy',
  'cal-service-sub',
  'cal-connected-provider',
  'cal-connected-status',
  'color-row-copy',
  'color-scheme-summary-main',
  'color-scheme-summary-hint',
  'color-scheme-restore-help',
  'mailbox-chip-copy',
  'app-update-summary',
  'app-update-meta',
  'app-update-notes',
] as const

/** Icons, swatches and knobs: nothing to hear and nothing to reach. */
export const DECORATIVE_CLASSES = [
  'tab-icon',
  'toggle-slider',
  'toggle-knob',
  'appearance-mode-swatch',
  'color-picker-shell',
  'color-scheme-summary-chevron',
  'ostrafen-account-summary-chevron',
  'mailbox-order-icon',
  'cal-chevron-svg',
  'cal-service-icon',
  'cal-service-arrow',
] as const

const TEXT_SELECTOR = TEXT_ROLE_CLASSES.map((name) => `.${name}`).join(', ')
const DECORATIVE_SELECTOR = DECORATIVE_CLASSES.map((name) => `.${name}`).join(', ')

function setIfChanged(element: Element, name: string, value: string): void {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value)
}

export function decorateSettings(root: ParentNode): void {
  for (const element of Array.from(root.querySelectorAll(TEXT_SELECTOR))) setIfChanged(element, 'role', 'text')
  for (const element of Array.from(root.querySelectorAll(DECORATIVE_SELECTOR))) {
    setIfChanged(element, 'aria-hidden', 'true')
    setIfChanged(element, 'role', 'presentation')
    setIfChanged(element, 'focusable', 'false')
    setIfChanged(element, 'tabindex', '-1')
    setIfChanged(element, 'inert', '')
  }
}

/** Runs the pass now and after every change of the subtree; the result stops it. */
export function observeDecoration(root: HTMLElement): () => void {
  decorateSettings(root)
  if (typeof MutationObserver === 'undefined') return () => undefined
  const observer = new MutationObserver(() => decorateSettings(root))
  observer.observe(root, { childList: true, subtree: true })
  return () => observer.disconnect()
}

// ----------------------------------------------------------------- motion

const EASE_OUT_QUART = 'cubic-bezier(0.25, 1, 0.5, 1)'
const EASE_OUT_EXPO = 'cubic-bezier(0.16, 1, 0.3, 1)'
const EASE_IN_CUBIC = 'cubic-bezier(0.32, 0, 0.67, 0)'
const EASE_OUT_QUAD = 'cubic-bezier(0.5, 1, 0.89, 1)'

function canAnimate(element: Element): boolean {
  return typeof (element as HTMLElement).animate === 'function'
}

/** Overlay fades in over 0.5 s; the dialog rises into place over 0.7 s from 0.15 s on. */
export function playEntrance(overlay: HTMLElement, dialog: HTMLElement): void {
  if (!canAnimate(overlay) || !canAnimate(dialog)) return
  overlay.animate([{ opacity: 0 }, { opacity: 1 }], { duration: 500, easing: EASE_OUT_QUART, fill: 'backwards' })
  dialog.animate(
    [
      { opacity: 0, transform: 'translateY(30px) scale(0.94)' },
      { opacity: 1, transform: 'none' },
    ],
    { duration: 700, delay: 150, easing: EASE_OUT_EXPO, fill: 'backwards' },
  )
}

/** The dialog sinks and fades over 0.3 s, the overlay fades over its last 0.1 s and 0.1 s more. */
export async function playExit(overlay: HTMLElement, dialog: HTMLElement): Promise<void> {
  if (!canAnimate(overlay) || !canAnimate(dialog)) return
  for (const element of [overlay, dialog]) for (const running of element.getAnimations()) running.cancel()
  const sinking = dialog.animate(
    [
      { opacity: 1, transform: 'none' },
      { opacity: 0, transform: 'translateY(20px) scale(0.96)' },
    ],
    { duration: 300, easing: EASE_IN_CUBIC, fill: 'forwards' },
  )
  const fading = overlay.animate([{ opacity: 1 }, { opacity: 0 }], {
    duration: 200,
    delay: 200,
    easing: EASE_OUT_QUAD,
    fill: 'forwards',
  })
  // A cancelled animation (the element went away) ends the exit too.
  await Promise.allSettled([sinking.finished, fading.finished])
}

// -------------------------------------------------------- product account

/**
 * Makes sure the store holds the product account before the Account tab
 * shows or changes it: the held session first, else a single sign-on with
 * the mail session. The result is the account session, or null.
 */
export async function loadSettingsProductAccount(productAccount: ProductAccountStore) {
  if (!accountServiceConfigured()) return null
  const held = getAccountSession()
  if (!productAccount.ostrafenAccount && held) {
    await productAccount.setOstrafenAccountState(held, { locked: productAccount.ostrafenAccountLocked, required: false })
  }
  if (!productAccount.ostrafenAccount && getMailToken()) {
    try {
      await productAccount.loginOstrafenAccountWithSso()
    } catch {
      // The store has reported it; the tab works without the account.
    }
  }
  return productAccount.ostrafenAccount ?? held
}
