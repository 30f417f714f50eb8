// The page's one accessible dialog: any view asks through these promises and
// the dialog host renders the request, so there is never a second dialog on
// screen and every question gets exactly one answer.

import { shallowReactive } from 'vue'

export type DialogVariant = 'dialog' | 'alertdialog'

export interface DialogInput {
  label: string
  type?: string
  placeholder?: string
  required?: boolean
  value?: string
}

export interface DialogSection {
  title: string
  items: string[]
}

export interface DialogOptions {
  title?: string
  description?: string
  details?: string[]
  sections?: DialogSection[]
  input?: DialogInput
  confirmLabel?: string
  /** null: no cancel button. */
  cancelLabel?: string | null
  confirmFirst?: boolean
  dismissible?: boolean
  priority?: string
  variant?: DialogVariant
  searchable?: boolean
}

export interface ResolvedDialogOptions extends DialogOptions {
  confirmLabel: string
  cancelLabel: string | null
  confirmFirst: boolean
  dismissible: boolean
  priority: string
  variant: DialogVariant
  searchable: boolean
}

export interface DialogAnswer {
  confirmed: boolean
  value: string
}

const DEFAULTS: Readonly<ResolvedDialogOptions> = Object.freeze({
  confirmLabel: 'Continue',
  cancelLabel: 'Cancel',
  confirmFirst: false,
  dismissible: true,
  priority: 'default',
  variant: 'dialog',
  searchable: false,
})

const CANCELLED: Readonly<DialogAnswer> = Object.freeze({ confirmed: false, value: '' })

/** The page-wide dialog state the host renders. */
export const dialogState = shallowReactive<{ open: boolean; options: ResolvedDialogOptions | null }>({
  open: false,
  options: null,
})

let pendingResolve: ((answer: DialogAnswer) => void) | null = null

/** Defaults for every key the caller left out (an explicit undefined counts as left out). */
export function resolveDialogOptions(options: DialogOptions): ResolvedDialogOptions {
  const resolved: ResolvedDialogOptions = { ...DEFAULTS }
  for (const [key, value] of Object.entries(options)) {
    if (value !== undefined) (resolved as unknown as Record<string, unknown>)[key] = value
  }
  return resolved
}

export function openDialog(options: DialogOptions): Promise<DialogAnswer> {
  const previous = pendingResolve
  pendingResolve = null
  previous?.({ ...CANCELLED })
  return new Promise<DialogAnswer>((resolve) => {
    pendingResolve = resolve
    dialogState.options = resolveDialogOptions(options)
    dialogState.open = true
  })
}

/** Answers the pending request and closes the dialog. */
export function closeDialog(answer: DialogAnswer): void {
  const resolve = pendingResolve
  pendingResolve = null
  dialogState.options = null
  dialogState.open = false
  resolve?.(answer)
}

export function cancelDialog(): void {
  closeDialog({ ...CANCELLED })
}

export async function alertDialog(options: DialogOptions): Promise<void> {
  await openDialog({ ...options, cancelLabel: null, variant: 'alertdialog' })
}

export async function confirmAction(options: DialogOptions): Promise<boolean> {
  return (await openDialog({ ...options, variant: 'alertdialog' })).confirmed
}

export async function promptForValue(options: DialogOptions): Promise<string | null> {
  const answer = await openDialog({ ...options, variant: 'dialog' })
  return answer.confirmed ? answer.value.trim() : null
}

export function useAccessibleDialog() {
  return { openDialog, alertDialog, confirmAction, promptForValue }
}

export interface FilteredDialogContent {
  details: string[]
  sections: DialogSection[]
  /** The filter field shows: searchable and something to search. */
  filterShown: boolean
  /** A query left nothing of what there was. */
  noMatch: boolean
}

export function filterDialogContent(options: DialogOptions, filterText: string): FilteredDialogContent {
  const details = options.details ?? []
  const sections = options.sections ?? []
  const filterShown = Boolean(options.searchable) && (details.length > 0 || sections.length > 0)
  const query = filterShown ? filterText.trim().toLowerCase() : ''
  if (!query) return { details, sections, filterShown, noMatch: false }
  const matches = (item: string) => item.toLowerCase().includes(query)
  const keptDetails = details.filter(matches)
  const keptSections = sections
    .map((section) => ({ title: section.title, items: section.items.filter(matches) }))
    .filter((section) => section.items.length > 0)
  const hadItems = details.length > 0 || sections.some((section) => section.items.length > 0)
  const noMatch = hadItems && keptDetails.length === 0 && keptSections.length === 0
  return { details: keptDetails, sections: keptSections, filterShown, noMatch }
}
