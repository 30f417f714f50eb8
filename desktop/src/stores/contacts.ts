// Compose suggestions and the contacts pipeline. Suggestions come from the
// people the user wrote to: recipients of sent mail and drafts seen here are
// kept on the device, handed to the service's correspondent store, and the
// service's full list is merged back, so composing works from local data
// when the service is away.
import { defineStore } from 'pinia'
import { computed, ref } from 'vue'
import { apiRequest, getMailToken } from '../api/mailApi'
import type { MailMessage } from '../mail/pager/normalize'
import { errorText } from '../platform/raceWithTimeout'
import { collectSentRecipients, type CollectedRecipient } from '../services/addressList'
import {
  clearMergedContacts,
  mergeContactSuggestions,
  readMergedContacts,
  writeMergedContacts,
  type MergedContact,
} from '../services/mergedContacts'
import { isNormalCorrespondentContact } from '../services/senderFilter'
import { useAccountsStore } from './accounts'
import { useAllInboxesStore } from './allInboxes'
import { useMailboxStore } from './mailbox'
import { useProductAccountStore } from './productAccount'

export const PIPELINE_DELAY_MS = 1_200
export const INGEST_CHUNK = 1_000
const EXPORT_LIMIT = 50_000

/** One entry per inbox, thread and message; a later copy replaces an earlier one. */
function uniqueMessages(lists: readonly (readonly MailMessage[])[]): MailMessage[] {
  const byKey = new Map<string, MailMessage>()
  for (const list of lists) {
    for (const message of list) byKey.set(`${message.mailbox_account_id ?? ''}\u0000${message.thread_id}\u0000${message.id}`, message)
  }
  return [...byKey.values()]
}

export const useContactsStore = defineStore('contacts', () => {
  const accountsStore = useAccountsStore()
  const allInboxes = useAllInboxesStore()
  const mailboxStore = useMailboxStore()
  const productAccount = useProductAccountStore()
  let pipelineTimer: ReturnType<typeof setTimeout> | null = null
  /** Every pipeline run starts after the previous one ended. */
  let pipelineChain: Promise<void> = Promise.resolve()

  const mergedSentContacts = ref<MergedContact[]>(readMergedContacts())

  const activeAccount = () => accountsStore.findAccount(accountsStore.activeAccountId)
  const hasInboxSession = () => accountsStore.isAuthenticated && !!getMailToken()

  // --- suggestions ---------------------------------------------------------------------

  const correspondentSourceMessages = computed<MailMessage[]>(() => {
    const all = mailboxStore.mailboxScope === 'all'
    void mailboxStore.pager.searchPoolRevision.value
    return uniqueMessages([
      mailboxStore.pager.messages.value,
      all ? [] : mailboxStore.pager.getSearchMatchPool(mailboxStore.currentFolder),
      mailboxStore.pageResult().messages,
      all ? (allInboxes.mergedSnapshot(mailboxStore.currentFolder)?.messages ?? []) : [],
      allInboxes.searchResults,
    ])
  })

  function mergeSentContacts(collected: readonly CollectedRecipient[]) {
    if (collected.length === 0) return
    mergedSentContacts.value = mergeContactSuggestions(mergedSentContacts.value, collected)
    writeMergedContacts(mergedSentContacts.value)
  }

  function clearMergedContactSuggestions() {
    mergedSentContacts.value = []
    clearMergedContacts()
  }

  function searchSentContactsForCompose(query: string, limit = 8): MergedContact[] {
    const wanted = String(query ?? '').trim().toLowerCase()
    if (!wanted) return []
    const found: MergedContact[] = []
    for (const contact of mergedSentContacts.value) {
      if (found.length >= limit) break
      if (!isNormalCorrespondentContact(contact.email, contact.displayName)) continue
      if (contact.email.includes(wanted) || contact.displayName.toLowerCase().includes(wanted)) found.push(contact)
    }
    return found
  }

  // --- the contacts pipeline ---------------------------------------------------------------

  const pipelineBlocked = () => productAccount.showOstrafenAccountOnboarding || !accountsStore.isAuthenticated

  function scheduleContactsPipeline(delayMs = PIPELINE_DELAY_MS) {
    if (typeof window === 'undefined' || pipelineBlocked()) return
    if (pipelineTimer !== null) clearTimeout(pipelineTimer)
    pipelineTimer = setTimeout(
      () => {
        pipelineTimer = null
        void runContactsPipeline()
      },
      Math.max(0, Math.round(Number(delayMs) || 0)),
    )
  }

  async function pipelineRun(): Promise<void> {
    if (pipelineBlocked() || !hasInboxSession()) return
    const sources = uniqueMessages([correspondentSourceMessages.value, mailboxStore.pager.getCachedSentDraftMessagesForCorrespondents()])
    const collected = collectSentRecipients(sources)
    mergeSentContacts(collected)

    for (let start = 0; start < collected.length; start += INGEST_CHUNK) {
      try {
        await apiRequest('/contacts/correspondents/ingest', {
          method: 'POST',
          body: JSON.stringify({ addresses: collected.slice(start, start + INGEST_CHUNK) }),
        })
      } catch (failure) {
        console.debug('[EmailStore] Correspondent ingest stopped:', errorText(failure))
        break
      }
    }
    // Only a Gmail API mailbox has a sent scan; an app-password Gmail inbox is IMAP.
    if ((activeAccount()?.provider ?? accountsStore.provider) === 'gmail') {
      await apiRequest('/contacts/correspondents/sync-sent?max_messages=50000', { method: 'POST' }).catch((failure) =>
        console.debug('[EmailStore] Sent scan skipped:', errorText(failure)),
      )
    }
    try {
      const reply = await apiRequest<{ contacts?: { email?: unknown; display_name?: unknown }[] }>(
        `/contacts/correspondents/export?limit=${EXPORT_LIMIT}`,
      )
      const exported = (Array.isArray(reply?.contacts) ? reply.contacts : []).map((c) => ({
        email: typeof c?.email === 'string' ? c.email : '',
        display_name: typeof c?.display_name === 'string' ? c.display_name : '',
      }))
      mergeSentContacts(exported)
    } catch (failure) {
      console.debug('[EmailStore] Correspondent export skipped:', errorText(failure))
    }
  }

  /** Runs after the previous run ended; never fails its caller. */
  function runContactsPipeline(): Promise<void> {
    const run = pipelineChain.then(pipelineRun).catch((failure) => {
      console.debug('[EmailStore] Contacts pipeline ended:', errorText(failure))
    })
    pipelineChain = run
    return run
  }

  return {
    mergedSentContacts,
    correspondentSourceMessages,
    searchSentContactsForCompose,
    mergeSentContacts,
    clearMergedContactSuggestions,
    scheduleContactsPipeline,
    runContactsPipeline,
  }
})

export type ContactsStore = ReturnType<typeof useContactsStore>
