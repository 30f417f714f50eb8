// One rule for "this message went to several people", shared by the menu's
// Reply All and the message detail so both offer and refuse it alike.

export interface RecipientFields {
  to?: unknown
  cc?: unknown
}

/** To and Cc split at commas, blank pieces dropped: more than one address left. */
export function hasSeveralRecipients(message: RecipientFields | null | undefined): boolean {
  if (!message) return false
  const texts = [message.to, message.cc].filter((text): text is string => typeof text === 'string' && text !== '')
  const pieces = texts
    .join(',')
    .split(',')
    .map((piece) => piece.trim())
    .filter(Boolean)
  return pieces.length > 1
}
