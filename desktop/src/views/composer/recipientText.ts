// The recipient field's text rules: how a chosen suggestion replaces the
// address under the caret (found by mail/addresses.ts), and the field's ids
// and spoken texts.
import { addressTokenAtCursor } from '../../mail/addresses'

export interface Suggestion {
  email: string
  displayName?: string | null
}

export const SUGGESTION_LIMIT = 10
export const REFRESH_DELAY_MS = 100
export const BLUR_CLOSE_DELAY_MS = 200
export const LIST_GAP_PX = 4
export const LIST_STACKING = 10050

export const RECIPIENT_HELP_TEXT =
  ' As you type, matching people you have emailed before appear below. Use the down arrow key to move into the list, Enter to insert, and Escape to close the list. '

export function recipientIds(inputId: string) {
  return {
    help: `${inputId}-recipient-help`,
    status: `${inputId}-recipient-status`,
    listbox: `${inputId}-listbox`,
    option: (index: number) => `${inputId}-opt-${index}`,
  }
}

export interface Insertion {
  text: string
  /** Just after the inserted address. */
  caret: number
}

const startsWithComma = (text: string) => text.trim().startsWith(',')

/** The field text with the address under the caret replaced by `address`. */
export function insertSuggestion(text: string, caret: number, address: string): Insertion {
  const { start, end } = addressTokenAtCursor(text, caret)
  const before = text.slice(0, start).trimEnd()
  const after = text.slice(end)
  let result: string
  if (!before) {
    if (!after.trim()) result = address
    else if (startsWithComma(after)) result = address + after
    else result = `${address}, ${after.trimStart()}`
  } else if (before.endsWith(',')) {
    result = `${before} ${address}${after}`
  } else {
    const tail = !after.trim() ? '' : startsWithComma(after) ? after : `, ${after.trim()}`
    result = `${before}, ${address}${tail}`
  }
  const found = result.indexOf(address)
  return { text: result, caret: found < 0 ? result.length : found + address.length }
}

export function optionLabel(suggestion: Suggestion): string {
  return suggestion.displayName || suggestion.email
}

export function suggestionStatusText(count: number): string {
  return `${count} contact suggestion${count === 1 ? '' : 's'}`
}

export function insertedAnnouncement(address: string): string {
  return `Inserted ${address}`
}

/** The active option after an arrow key: down from none starts at the first, both stop at the ends. */
export function nextActiveIndex(key: 'ArrowDown' | 'ArrowUp', active: number, count: number): number {
  if (count <= 0) return -1
  if (key === 'ArrowDown') return active < 0 ? 0 : Math.min(active + 1, count - 1)
  return active < 0 ? -1 : Math.max(active - 1, 0)
}

/** Where the list layer sits: fixed, just under the field, as wide as it. */
export function listPosition(field: Pick<DOMRect, 'bottom' | 'left' | 'width'>): Record<string, string> {
  return {
    position: 'fixed',
    top: `${Math.round(field.bottom + LIST_GAP_PX)}px`,
    left: `${Math.round(field.left)}px`,
    width: `${Math.round(field.width)}px`,
    zIndex: String(LIST_STACKING),
  }
}
