// A request that must go out under one inbox's session (sending from a
// chosen inbox, calendar calls): when another inbox is active, that inbox's
// session is held for the request and the one held before is held again
// afterwards, whatever the request gave.
import type { EmailContext, InboxAccount } from './context'

export async function withInboxSession<T>(
  ctx: EmailContext,
  account: InboxAccount,
  request: (account: InboxAccount) => Promise<T>,
): Promise<T> {
  const previous = ctx.state.activeAccountId.value
  if (previous === account.id && ctx.state.isAuthenticated.value) return request(account)
  const held = await ctx.calls.activateAccountSession(account.id)
  try {
    return await request(held)
  } finally {
    if (previous && previous !== account.id) {
      await ctx.calls.activateAccountSession(previous).catch((failure: unknown) => {
        console.debug('[EmailStore] Could not hold the previous inbox again:', failure)
      })
    }
  }
}
