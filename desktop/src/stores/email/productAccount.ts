// The product account: restore, checks, onboarding and revocation.
import type { EmailContext } from './context'

export function createProductAccount(ctx: EmailContext) {
  void ctx
  return {}
}
