// Compose suggestions, the contacts pipeline and calendar choices.
import type { EmailContext } from './context'

export function createContacts(ctx: EmailContext) {
  void ctx
  return {}
}
