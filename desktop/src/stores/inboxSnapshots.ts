// The stores' copy of each inbox's folders and the memory of each inbox's
// last view: what All Inboxes merges, what message actions keep in step
// and what a switch back to an inbox starts from. Memory only, never
// persisted; the pager's cache holds the pages themselves.
import { defineStore } from 'pinia'
import { shallowReactive } from 'vue'
import type { MailLabel, MailProfile } from '../mail/pager/mailboxPager'
import { useAccountsStore } from './accounts'
import { markWithInbox, zeroFolderEstimates, type FolderEstimates, type FolderSnapshot } from './shared'

/** Profile, labels and counts of the last view of one inbox. */
export interface AccountMemory {
  profile: MailProfile | null
  labels: MailLabel[]
  folderEstimates: FolderEstimates
}

export const useInboxSnapshotsStore = defineStore('inboxSnapshots', () => {
  const accounts = useAccountsStore()
  /** account id -> last view of that inbox */
  const accountMemory = new Map<string, AccountMemory>()
  /** account id -> folder key -> snapshot; inner maps are replaced, never changed, so views follow */
  const inboxSnapshots = shallowReactive(new Map<string, ReadonlyMap<string, FolderSnapshot>>())

  function getInboxSnapshot(accountId: string, folder: string): FolderSnapshot | null {
    return inboxSnapshots.get(accountId)?.get(folder) ?? null
  }

  function setInboxSnapshot(accountId: string, folder: string, snapshot: FolderSnapshot | null) {
    const folders = new Map(inboxSnapshots.get(accountId) ?? [])
    const account = accounts.findAccount(accountId)
    // Marked once here, the merge of All Inboxes takes these copies as they are.
    if (snapshot && account) snapshot = { ...snapshot, messages: snapshot.messages.map((m) => markWithInbox(m, account)) }
    if (snapshot) folders.set(folder, snapshot)
    else folders.delete(folder)
    inboxSnapshots.set(accountId, folders)
  }

  /** The folder keys of the inbox's snapshots. */
  const snapshotFolders = (accountId: string): string[] => [...(inboxSnapshots.get(accountId)?.keys() ?? [])]

  const memoryOf = (accountId: string): AccountMemory | undefined => accountMemory.get(accountId)

  function remember(accountId: string, memory: AccountMemory) {
    accountMemory.set(accountId, memory)
  }

  function rememberProfileAndLabels(accountId: string, snapshot: Pick<FolderSnapshot, 'profile' | 'labels'>) {
    const held = accountMemory.get(accountId)
    accountMemory.set(accountId, {
      profile: snapshot.profile ?? held?.profile ?? null,
      labels: snapshot.labels?.length ? snapshot.labels : (held?.labels ?? []),
      folderEstimates: held?.folderEstimates ?? zeroFolderEstimates(),
    })
  }

  /** One inbox's memory and snapshots go. */
  function forgetInbox(accountId: string) {
    accountMemory.delete(accountId)
    inboxSnapshots.delete(accountId)
  }

  function clear() {
    accountMemory.clear()
    inboxSnapshots.clear()
  }

  return {
    getInboxSnapshot,
    setInboxSnapshot,
    snapshotFolders,
    memoryOf,
    remember,
    rememberProfileAndLabels,
    forgetInbox,
    clear,
  }
})

export type InboxSnapshotsStore = ReturnType<typeof useInboxSnapshotsStore>
