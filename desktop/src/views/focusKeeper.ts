// A control that turns disabled while its action runs drops keyboard focus
// onto the page body; screen-reader users then lose their place. This puts
// focus back on that control (or the one given) once the action has ended.
import { nextTick, watch, type WatchSource } from 'vue'
import { isUsableFocusTarget } from '../a11y/useAccessibility'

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
