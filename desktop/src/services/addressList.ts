// The people the user wrote to, collected from sent mail and drafts (how an
// address field reads: mail/addresses.ts).
import { parseAddressList } from '../mail/addresses'
import { isNormalCorrespondentContact } from './senderFilter'

export interface CollectedRecipient {
  email: string
  display_name: string
}

export interface RecipientSource {
  labels?: unknown
  to?: unknown
  cc?: unknown
}

/** The header values of a sent or draft message worth mining (never Bcc). */
export function sentRecipientHeaders(message: RecipientSource): string[] {
  const labels = new Set((Array.isArray(message.labels) ? message.labels : []).map((l) => String(l).toUpperCase()))
  if (labels.has('SPAM') || labels.has('TRASH')) return []
  if (!labels.has('SENT') && !labels.has('DRAFT') && !labels.has('DRAFTS')) return []
  return [message.to, message.cc].map((v) => (v === undefined || v === null ? '' : String(v))).filter((v) => v.trim() !== '')
}

export function collectSentRecipients(messages: readonly RecipientSource[]): CollectedRecipient[] {
  const seen = new Set<string>()
  const out: CollectedRecipient[] = []
  for (const message of messages) {
    for (const header of sentRecipientHeaders(message)) {
      for (const { email, displayName } of parseAddressList(header)) {
        if (seen.has(email) || !isNormalCorrespondentContact(email, displayName ?? '')) continue
        seen.add(email)
        out.push({ email, display_name: displayName ?? '' })
      }
    }
  }
  return out
}
