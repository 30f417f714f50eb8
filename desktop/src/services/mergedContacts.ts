// The compose suggestions kept on the device: people the user wrote to.
import type { CollectedRecipient } from './addressList'
import { isNormalCorrespondentContact } from './senderFilter'

export const MERGED_CONTACTS_KEY = 'ostrafen_merged_sent_contacts_v1'

export interface MergedContact {
  email: string
  displayName: string
}

const text = (value: unknown) => (typeof value === 'string' ? value : '')

/** The stored list, without entries the filter now refuses; empty when unreadable. */
export function readMergedContacts(): MergedContact[] {
  if (typeof window === 'undefined') return []
  try {
    const stored = localStorage.getItem(MERGED_CONTACTS_KEY)
    if (stored === null) return []
    const value: unknown = JSON.parse(stored)
    if (!Array.isArray(value)) return []
    const out: MergedContact[] = []
    for (const entry of value) {
      if (!entry || typeof entry !== 'object') continue
      const email = text((entry as { email?: unknown }).email).trim().toLowerCase()
      const displayName = text((entry as { displayName?: unknown }).displayName).trim()
      if (!email.includes('@') || !isNormalCorrespondentContact(email, displayName)) continue
      out.push({ email, displayName })
    }
    return out
  } catch {
    return []
  }
}

export function writeMergedContacts(list: readonly MergedContact[]): void {
  try {
    localStorage.setItem(MERGED_CONTACTS_KEY, JSON.stringify(list))
  } catch {
    // Suggestions are rebuilt from sent mail; a lost write costs nothing.
  }
}

export function clearMergedContacts(): void {
  try {
    localStorage.removeItem(MERGED_CONTACTS_KEY)
  } catch {
    // Nothing stored, nothing to clear.
  }
}

/** The merged list with newly collected recipients folded in, sorted by address. */
export function mergeContactSuggestions(
  merged: readonly MergedContact[],
  collected: readonly CollectedRecipient[],
): MergedContact[] {
  const byEmail = new Map<string, string>()
  for (const entry of merged) {
    const email = text(entry?.email).trim().toLowerCase()
    const name = text(entry?.displayName).trim()
    if (!email || !isNormalCorrespondentContact(email, name)) continue
    byEmail.set(email, name)
  }
  for (const recipient of collected) {
    const email = text(recipient?.email).trim().toLowerCase()
    const name = text(recipient?.display_name)
    if (!email || !email.includes('@') || !isNormalCorrespondentContact(email, name)) continue
    const trimmed = name.trim()
    const held = byEmail.get(email)
    if (held === undefined) byEmail.set(email, trimmed)
    else if (trimmed && (!held || held.length < trimmed.length)) byEmail.set(email, trimmed)
  }
  return [...byEmail.entries()]
    .map(([email, displayName]) => ({ email, displayName }))
    .sort((a, b) => a.email.localeCompare(b.email))
}
