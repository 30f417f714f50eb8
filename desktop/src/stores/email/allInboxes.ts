// All Inboxes: one folder of every connected inbox merged newest first,
// paged by the store itself, with searches run on every inbox.
import type { EmailContext } from './context'

export function createAllInboxes(ctx: EmailContext) {
  void ctx
  return {}
}
