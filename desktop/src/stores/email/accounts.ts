// Connected inboxes and sessions: the account list and its order, which
// inbox's session the mail API client holds, sign-in, switch and sign-out.
import { computed } from 'vue'
import type { EmailContext } from './context'
import { ALL_INBOXES_ID } from './shared'

export function createAccounts(ctx: EmailContext) {
  const s = ctx.state

  const activeAccount = computed(() => s.accounts.value.find((a) => a.id === s.activeAccountId.value) ?? null)
  const resolvedDefaultMailboxId = computed(() => {
    const list = s.accounts.value
    const chosen = s.defaultMailboxId.value
    if (chosen === ALL_INBOXES_ID && list.length > 0) return ALL_INBOXES_ID
    if (chosen && list.some((a) => a.id === chosen)) return chosen
    return list[0]?.id ?? null
  })
  const resolvedDefaultSendFromMailboxId = computed(() => {
    const chosen = s.defaultSendFromMailboxId.value
    if (chosen && s.accounts.value.some((a) => a.id === chosen)) return chosen
    return s.accounts.value[0]?.id ?? null
  })
  const connectedAccountCount = computed(() => s.accounts.value.length)
  const isAllInboxesView = computed(() => s.mailboxScope.value === 'all')
  const currentMailboxLabel = computed(() => {
    if (isAllInboxesView.value) return 'All Inboxes'
    return activeAccount.value?.userEmail || s.userEmail.value || 'Ostrafen'
  })

  return {
    activeAccount,
    resolvedDefaultMailboxId,
    resolvedDefaultSendFromMailboxId,
    connectedAccountCount,
    isAllInboxesView,
    currentMailboxLabel,
  }
}
