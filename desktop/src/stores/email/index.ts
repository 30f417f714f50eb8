// The one mail store of the page. Each part takes the shared context and
// returns its getters and actions; the state refs come from the context.
import { defineStore } from 'pinia'
import { createAccounts } from './accounts'
import { createActions } from './actions'
import { createAllInboxes } from './allInboxes'
import { createContacts } from './contacts'
import { createEmailContext, type EmailContext } from './context'
import { createLoading } from './loading'

/** The store's members over a context; a test page passes its own to reach the pager. */
export function emailStoreSetup(ctx: EmailContext = createEmailContext()) {
  const loading = createLoading(ctx)
  return {
    ...ctx.state,
    ...createAccounts(ctx),
    ...loading,
    ...createAllInboxes(ctx),
    ...createActions(ctx),
    ...createContacts(ctx),
  }
}

export const useEmailStore = defineStore('email', () => emailStoreSetup())

export type EmailStore = ReturnType<typeof useEmailStore>
