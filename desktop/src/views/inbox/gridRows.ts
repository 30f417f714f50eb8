// What the message list and the attachment list share as grids: finding the
// row an event happened in, and the arrow keys between a row's own controls.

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
