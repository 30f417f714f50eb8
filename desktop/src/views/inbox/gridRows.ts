// What the message list and the attachment list share as grids: finding the
// row an event happened in, the arrow keys between a row's own controls, and
// moving the one tab stop to a row, scrolled into view and spoken.
import { scrollBehavior } from '../../a11y/scrollBehavior'
import { announceFocusMove } from '../../a11y/useAccessibility'

/** Keys pressed in these belong to the control, not to the row. */
export const IGNORED_TARGETS = 'input, textarea, select, a, button, [contenteditable=""], [contenteditable="true"]'

/** The row an event happened in, by the `data-index` of its element among `rows`. */
export function rowOfEvent<T>(
  event: Event,
  rows: readonly T[],
): { row: T; index: number; target: HTMLElement; rowEl: HTMLElement } | null {
  const target = event.target instanceof HTMLElement ? event.target : null
  const rowEl = target?.closest<HTMLElement>('[role="row"]')
  const index = Number(rowEl?.dataset.index)
  const row = rows[index]
  return target && rowEl && row ? { row, index, target, rowEl } : null
}

/** Arrow keys between the row's controls (`selector` names them); Escape goes back to the row. */
export function controlKey(event: KeyboardEvent, rowEl: HTMLElement, control: HTMLElement, selector: string): void {
  const controls = [...rowEl.querySelectorAll<HTMLElement>(selector)]
  const at = controls.indexOf(control)
  if (event.key === 'ArrowRight' && at >= 0 && at < controls.length - 1) controls[at + 1].focus()
  else if (event.key === 'ArrowLeft' && at > 0) controls[at - 1].focus()
  else if (event.key === 'ArrowLeft' || event.key === 'Escape') rowEl.focus()
  else return
  event.preventDefault()
}

export type Align = 'start' | 'end' | 'nearest'

/** Scrolls `box` so that `el` shows: its top at the top, its bottom at the bottom, or the least move. */
export function revealIn(box: HTMLElement, el: HTMLElement, align: Align): void {
  const top = el.getBoundingClientRect().top - box.getBoundingClientRect().top + box.scrollTop
  const bottom = top + el.offsetHeight
  const viewTop = box.scrollTop
  const viewBottom = viewTop + box.clientHeight
  let target: number
  if (align === 'start') target = top
  else if (align === 'end') target = bottom - box.clientHeight
  else if (top < viewTop) target = top
  else if (bottom > viewBottom) target = bottom - box.clientHeight
  else return
  box.scrollTo({ top: Math.max(0, target), behavior: scrollBehavior() })
}

export interface FocusGrid {
  /** The rows of the page on screen; a row is read by its `label`. */
  rows: () => readonly { label: string }[]
  /** The element with role grid, when it is on the page. */
  grid: () => HTMLElement | null
  /** The element that scrolls the grid. */
  scroller: () => HTMLElement | null
  /** Records which row holds the tab stop. */
  setFocused: (index: number) => void
}

/** Moving the one tab stop of a grid whose rows carry `data-index`. */
export function gridFocus(of: FocusGrid) {
  const rowElement = (index: number) => of.grid()?.querySelector<HTMLElement>(`[role="row"][data-index="${index}"]`) ?? null

  function reveal(el: HTMLElement, align: Align) {
    const box = of.scroller()
    if (box) revealIn(box, el, align)
  }

  /** Makes row `index` the tab stop, focuses it without the browser's scroll, reveals it and, unless told, speaks it. */
  function focusRow(index: number, options: { align?: Align; announce?: boolean } = {}) {
    const rows = of.rows()
    if (rows.length === 0) return
    const at = Math.min(Math.max(index, 0), rows.length - 1)
    of.setFocused(at)
    const el = rowElement(at)
    if (!el) return
    el.focus({ preventScroll: true })
    reveal(el, options.align ?? 'nearest')
    if (options.announce !== false) announceFocusMove(rows[at].label)
  }

  return { rowElement, reveal, focusRow }
}
