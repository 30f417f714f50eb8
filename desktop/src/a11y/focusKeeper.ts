// A control that turns disabled, or disappears, while its action runs drops
// keyboard focus onto the page body; screen-reader users then lose their
// place. These put focus back where it belongs once the view has updated.
import { nextTick, onBeforeUnmount, onMounted, onUpdated, watch, type WatchSource } from 'vue'
import { isUsableFocusTarget } from './useAccessibility'

/** Focus is nowhere the user can act from: on the body, or on a control that is now disabled. */
export function focusIsLost(disabledLost = true): boolean {
  const active = document.activeElement as HTMLButtonElement | null
  if (!active || active === document.body) return true
  return disabledLost && Boolean(active.disabled)
}

export function keepFocusWhileBusy(busy: WatchSource<boolean>, root: () => HTMLElement | null): void {
  let held: HTMLElement | null = null
  watch(busy, async (now) => {
    const active = document.activeElement
    if (now) {
      // Runs before the view disables anything, so the control still has focus.
      held = active instanceof HTMLElement && root()?.contains(active) ? active : null
      return
    }
    const target = held
    held = null
    await nextTick()
    const current = document.activeElement
    if (target && (current === null || current === document.body) && isUsableFocusTarget(target)) target.focus()
  })
}

/**
 * After the view has updated: when focus was lost (see `focusIsLost`),
 * focuses the first usable element of `selectors` inside `root` (selectors
 * are tried in order). Returns whether it moved focus.
 */
export async function focusIfLost(
  root: () => HTMLElement | null,
  selectors: readonly string[],
  options: { disabledLost?: boolean } = {},
): Promise<boolean> {
  await nextTick()
  const container = root()
  if (!container || !focusIsLost(options.disabledLost ?? true)) return false
  for (const selector of selectors) {
    const target = [...container.querySelectorAll<HTMLElement>(selector)].find((el) => isUsableFocusTarget(el))
    if (!target) continue
    target.focus()
    return true
  }
  return false
}

/**
 * While focus is inside `root`, a re-render of the calling view that drops it
 * onto the body (the focused control gave way to another part) hands it to
 * the first usable element of `selectors`. Until the user moves on, a later
 * re-render that brings an earlier one of `selectors` moves the focus there:
 * what took the control's place, once it is on screen. Call from a view's setup.
 */
export function keepFocusWithin(root: () => HTMLElement | null, selectors: readonly string[]): void {
  let held = false
  // Focus that left for nowhere: the user's doing while that control is
  // still there and enabled, the view's when it was removed or disabled.
  let left: HTMLButtonElement | null = null
  // Where this put the focus, and the rank of its selector.
  let parked: { el: HTMLElement; rank: number } | null = null
  const onIn = (event: FocusEvent) => {
    held = true
    left = null
    if (parked && event.target !== parked.el) parked = null
  }
  const onOut = (event: FocusEvent) => {
    const next = event.relatedTarget
    left = next instanceof Node ? null : (event.target as HTMLButtonElement | null)
    if (!(next instanceof Node)) return
    held = Boolean(root()?.contains(next))
    if (!held) parked = null
  }
  const stillHeld = () => held && (!left || !left.isConnected || left.disabled)
  const best = (below: number): { el: HTMLElement; rank: number } | null => {
    for (let rank = 0; rank < Math.min(below, selectors.length); rank += 1) {
      const el = [...(root()?.querySelectorAll<HTMLElement>(selectors[rank]) ?? [])].find((c) => isUsableFocusTarget(c))
      if (el) return { el, rank }
    }
    return null
  }
  let bound: HTMLElement | null = null
  onMounted(() => {
    bound = root()
    bound?.addEventListener('focusin', onIn)
    bound?.addEventListener('focusout', onOut)
  })
  onBeforeUnmount(() => {
    bound?.removeEventListener('focusin', onIn)
    bound?.removeEventListener('focusout', onOut)
    bound = null
  })
  onUpdated(() => {
    const active = document.activeElement
    const target =
      parked && active === parked.el ? best(parked.rank) : stillHeld() && focusIsLost(false) ? best(selectors.length) : null
    if (!target) return
    parked = target
    target.el.focus()
  })
}
