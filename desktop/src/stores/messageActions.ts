// The selected message and the actions on messages: open, mark, star,
// archive, report and delete. Every action ends in the status line and
// returns what happened, so a view confirms only an action the service
// carried out; the stores' copies (inbox snapshots, the All Inboxes merge and
// search) change only after the service agreed, except the read mark of an
// opened message, which is shown at once and undone on refusal.
import { defineStore } from 'pinia'
import { computed, ref, shallowRef } from 'vue'
import { normalizeMessage, type MailMessage } from '../mail/pager/normalize'
import type { InboxAccount } from '../services/inboxRegistry'
import { useAccountsStore } from './accounts'
import { adjustedEstimate, madeUpProfile, useAllInboxesStore } from './allInboxes'
import { useInboxSnapshotsStore } from './inboxSnapshots'
import { useMailboxStore } from './mailbox'
import { markWithInbox, messageKey, readErrorDetail, sortNewestFirst, type FolderSnapshot } from './shared'
import { useStatusStore } from './status'

export const MAILBOX_GONE_TEXT = 'That mailbox is no longer available.'
export const NOT_CONFIRMED_TEXT = 'The mail service did not confirm the change.'

export interface MessageTarget {
  mailboxAccountId?: string | null
}

type FlagKind = 'markAsRead' | 'markAsUnread' | 'starMessage' | 'unstarMessage'
type MoveKind = 'archiveMessage' | 'markAsSpam' | 'deleteMessage'

interface FlagChange {
  fields: Partial<Pick<MailMessage, 'is_unread' | 'is_starred'>>
  remove: string[]
  add: string[]
}

const FLAG_CHANGES: Record<FlagKind, FlagChange> = {
  markAsRead: { fields: { is_unread: false }, remove: ['UNREAD'], add: [] },
  markAsUnread: { fields: { is_unread: true }, remove: [], add: ['UNREAD'] },
  starMessage: { fields: { is_starred: true }, remove: [], add: ['STARRED'] },
  unstarMessage: { fields: { is_starred: false }, remove: ['STARRED'], add: [] },
}

const FLAG_FAILURES: Record<FlagKind, string> = {
  markAsRead: 'Failed to mark as read',
  markAsUnread: 'Failed to mark as unread',
  starMessage: 'Failed to star message',
  unstarMessage: 'Failed to unstar message',
}

const MOVES: Record<MoveKind, { done: string; failed: string }> = {
  archiveMessage: { done: 'Message archived', failed: 'Failed to archive message' },
  markAsSpam: { done: 'Message marked as spam', failed: 'Failed to mark message as spam' },
  deleteMessage: { done: 'Message deleted', failed: 'Failed to delete message' },
}

/** Folders a delete lowers the count of, when the message was in them. */
const COUNTED_ON_DELETE = ['inbox', 'sent', 'drafts', 'starred', 'unread', 'spam', 'trash']

/** What puts a message in a folder: one of its labels (upper case), or a flag. */
const FOLDER_MARKS: Record<string, { labels: string[]; flag?: 'is_starred' | 'is_unread' }> = {
  inbox: { labels: ['INBOX'] },
  sent: { labels: ['SENT'] },
  drafts: { labels: ['DRAFT', 'DRAFTS'] },
  starred: { labels: ['STARRED'], flag: 'is_starred' },
  unread: { labels: ['UNREAD'], flag: 'is_unread' },
  spam: { labels: ['SPAM', 'JUNK'] },
  trash: { labels: ['TRASH'] },
}

/**
 * Whether a message belongs to a folder by its labels and flags; null for a
 * folder no label marks ("archive" and others), where a changed copy is kept
 * in place but never added.
 */
export function folderMembership(message: MailMessage, folder: string): boolean | null {
  const marks = FOLDER_MARKS[folder]
  if (!marks) return null
  if (marks.flag && message[marks.flag]) return true
  return message.labels.some((label) => marks.labels.includes(label.toUpperCase()))
}

function applyChange(message: MailMessage, change: FlagChange): MailMessage {
  const labels = new Set(message.labels.map((label) => label.toUpperCase()))
  for (const label of change.remove) labels.delete(label)
  for (const label of change.add) labels.add(label)
  return { ...message, ...change.fields, labels: [...labels] }
}

/** A flag change undone: what it added is taken off and what it took off put back. */
const reverse = (change: FlagChange): FlagChange => ({
  fields: Object.fromEntries(Object.entries(change.fields).map(([key, value]) => [key, !value])) as FlagChange['fields'],
  remove: change.add,
  add: change.remove,
})

export const useMessageActionsStore = defineStore('messageActions', () => {
  const s = {
    selectedMessageId: ref<string | null>(null),
    /** Inbox of the selected message. */
    selectedMessageAccountId: ref<string | null>(null),
    /** Copy of the selected message: the list entry, then the full message once loaded. */
    selectedMessagePreview: shallowRef<MailMessage | null>(null),
    /** The message view is shown. */
    showMessageDetail: ref(false),
  }
  const accountsStore = useAccountsStore()
  const allInboxes = useAllInboxesStore()
  const inboxSnapshots = useInboxSnapshotsStore()
  const mailboxStore = useMailboxStore()
  const status = useStatusStore()

  const findAccount = (id: string | null | undefined): InboxAccount | undefined => accountsStore.findAccount(id)
  const listed = (): MailMessage[] => mailboxStore.pageResult().messages
  const allInboxesSearchShown = () =>
    mailboxStore.mailboxScope === 'all' && mailboxStore.searchQuery.trim() !== '' && mailboxStore.mailboxListTab === 'messages'

  /** A copy carrying its inbox's id, address and provider (address and provider falling back to its own). */
  function withInbox(message: MailMessage, accountId: string | null | undefined): MailMessage {
    if (!accountId) return message
    const account = findAccount(accountId)
    return account ? markWithInbox(message, account) : { ...message, mailbox_account_id: accountId }
  }

  // --- the selection -------------------------------------------------------------

  const isSelected = (message: MailMessage | null | undefined): message is MailMessage => {
    if (!message || !s.selectedMessageId.value || message.id !== s.selectedMessageId.value) return false
    const account = s.selectedMessageAccountId.value
    return !account || !message.mailbox_account_id || message.mailbox_account_id === account
  }

  const currentMessage = computed<MailMessage | null>(() => {
    if (!s.selectedMessageId.value) return null
    const found = [mailboxStore.pager.currentMessage.value, s.selectedMessagePreview.value].find(isSelected) ?? listed().find(isSelected)
    if (!found) return null
    const account = s.selectedMessageAccountId.value
    return account && !found.mailbox_account_id ? withInbox(found, account) : found
  })

  const selectedMessageKey = computed(() =>
    s.selectedMessageId.value ? messageKey(s.selectedMessageAccountId.value, s.selectedMessageId.value) : '',
  )

  const matches = (id: string, accountId: string | null | undefined) => (message: MailMessage | null | undefined) =>
    !!message && message.id === id && (!accountId || !message.mailbox_account_id || message.mailbox_account_id === accountId)

  /** The message as the list or the open view holds it, normalised. */
  function findMessage(id: string, accountId?: string | null): MailMessage | null {
    const test = matches(id, accountId)
    const current = currentMessage.value
    const found = test(current) ? current : listed().find(test)
    return found ? normalizeMessage(found) : null
  }

  /** The inbox an action on this message reaches. */
  function inboxOf(id: string, given: string | null | undefined, found: MailMessage | null): string | null {
    if (given) return given
    if (id === s.selectedMessageId.value && s.selectedMessageAccountId.value) return s.selectedMessageAccountId.value
    if (mailboxStore.mailboxScope === 'all') return found?.mailbox_account_id ?? null
    return accountsStore.activeAccountId
  }

  /**
   * Before an action on a message of another inbox (a merged row): that
   * inbox's session is held and its folder on screen loaded from the cache
   * without changing the view, so that the pager acts on that inbox.
   */
  async function focusMessageAccount(accountId: string | null | undefined): Promise<void> {
    if (!accountId) return
    if (mailboxStore.mailboxScope !== 'all' && accountId === accountsStore.activeAccountId) return
    if (!accountsStore.accounts.some((a) => a.id === accountId)) throw new Error(MAILBOX_GONE_TEXT)
    const held = await accountsStore.activateAccountSession(accountId)
    await mailboxStore.loadAccountFolder(held, mailboxStore.currentFolder, {
      preferCache: true,
      skipNetworkIfFresh: true,
      updateViewState: false,
      refreshCounts: false,
    })
  }

  const focus = (accountId: string | null) => focusMessageAccount(accountId)

  function closeMessage() {
    s.selectedMessageId.value = null
    s.selectedMessageAccountId.value = null
    s.selectedMessagePreview.value = null
    s.showMessageDetail.value = false
  }

  /** The composer opens over the message, which stays selected. */
  function hideMessageDetail() {
    s.showMessageDetail.value = false
  }

  function closeIfSelected(id: string, accountId: string | null) {
    if (s.selectedMessageId.value !== id) return
    const selectedAccount = s.selectedMessageAccountId.value
    if (selectedAccount && accountId && selectedAccount !== accountId) return
    closeMessage()
  }

  // --- the store's copies ------------------------------------------------------------

  /**
   * One list after a change of one message: kept, replaced or removed by its
   * membership of the folder, or added from `template` when it now belongs.
   */
  function patchList(
    list: readonly MailMessage[],
    folder: string,
    test: (m: MailMessage) => boolean,
    change: (m: MailMessage) => MailMessage | null,
    template: MailMessage | null,
  ): MailMessage[] | null {
    const index = list.findIndex(test)
    if (index >= 0) {
      const changed = change(list[index])
      if (changed && folderMembership(changed, folder) !== false) return list.map((m, i) => (i === index ? changed : m))
      return list.filter((_, i) => i !== index)
    }
    const added = template ? change(template) : null
    if (added && folderMembership(added, folder) === true) return sortNewestFirst([...list, added])
    return null
  }

  function patchSnapshot(snapshot: FolderSnapshot, list: MailMessage[] | null, isMerge: boolean): FolderSnapshot | null {
    if (!list) return null
    const estimate = adjustedEstimate(snapshot.resultSizeEstimate, snapshot.messages.length, list.length)
    return {
      ...snapshot,
      messages: sortNewestFirst(list),
      resultSizeEstimate: estimate,
      profile: isMerge ? madeUpProfile(estimate) : snapshot.profile,
      cachedAt: Date.now(),
    }
  }

  /**
   * Carries a change of one message into the inbox's folder snapshots, the All
   * Inboxes merges and a shown All Inboxes search. `change` gives the new copy,
   * or null to take it off; `template` is the copy to add where it now belongs.
   */
  function patchCopies(
    id: string,
    accountId: string | null,
    change: (m: MailMessage) => MailMessage | null,
    template: MailMessage | null,
  ) {
    // Snapshots of an inbox and the merges hold copies marked with their inbox.
    const merged = template && accountId ? withInbox(template, accountId) : null
    if (accountId) {
      for (const folder of inboxSnapshots.snapshotFolders(accountId)) {
        const snapshot = inboxSnapshots.getInboxSnapshot(accountId, folder)
        if (!snapshot) continue
        const patched = patchSnapshot(snapshot, patchList(snapshot.messages, folder, (m) => m.id === id, change, merged), false)
        if (patched) inboxSnapshots.setInboxSnapshot(accountId, folder, patched)
      }
    }
    const ofInbox = (m: MailMessage) => m.id === id && (m.mailbox_account_id ?? null) === accountId
    for (const [folder, snapshot] of allInboxes.mergedSnapshots()) {
      const patched = patchSnapshot(snapshot, patchList(snapshot.messages, folder, ofInbox, change, merged), true)
      if (patched) allInboxes.setMerged(folder, patched)
    }
    if (!allInboxesSearchShown()) return
    const before = allInboxes.searchResults
    const after = patchList(before, mailboxStore.currentFolder, ofInbox, change, merged)
    if (!after) return
    allInboxes.searchResults = after
    allInboxes.searchResultSizeEstimate = adjustedEstimate(allInboxes.searchResultSizeEstimate, before.length, after.length)
    const pages = Math.max(1, Math.ceil(after.length / allInboxes.searchPageSize))
    allInboxes.searchCurrentPage = Math.min(allInboxes.searchCurrentPage, pages)
  }

  function patchFlag(id: string, accountId: string | null, found: MailMessage | null, change: FlagChange) {
    patchCopies(id, accountId, (m) => applyChange(m, change), found)
    const preview = s.selectedMessagePreview.value
    if (preview && preview.id === id && (!accountId || !preview.mailbox_account_id || preview.mailbox_account_id === accountId)) {
      s.selectedMessagePreview.value = applyChange(preview, change)
    }
  }

  const removeCopies = (id: string, accountId: string | null) => patchCopies(id, accountId, () => null, null)

  /** A count change of a flag action, only when the flag really changed. */
  function countFlag(kind: FlagKind, found: MailMessage | null) {
    if (!found) return
    if (kind === 'markAsRead' && found.is_unread) mailboxStore.adjustFolderCount('unread', -1)
    if (kind === 'markAsUnread' && !found.is_unread) mailboxStore.adjustFolderCount('unread', 1)
    if (kind === 'starMessage' && !found.is_starred) mailboxStore.adjustFolderCount('starred', 1)
    if (kind === 'unstarMessage' && found.is_starred) mailboxStore.adjustFolderCount('starred', -1)
  }

  const failureStatus = (what: string, failure: unknown) => status.report(`${what}: ${readErrorDetail(failure)}`, 'error')

  // --- opening a message ------------------------------------------------------------------

  async function ensureMessageLoaded(
    id: string,
    options: MessageTarget & { suppressErrorStatus?: boolean } = {},
  ): Promise<MailMessage> {
    const found = findMessage(id, options.mailboxAccountId)
    const accountId = inboxOf(id, options.mailboxAccountId, found)
    mailboxStore.loading = true
    try {
      await focus(accountId)
      const full = normalizeMessage(await mailboxStore.pager.getMessage(id))
      const loaded = accountId ? withInbox(full, accountId) : full
      // A later selection owns the preview.
      if (s.selectedMessageId.value === id) s.selectedMessagePreview.value = loaded
      return loaded
    } catch (failure) {
      if (!options.suppressErrorStatus) failureStatus('Failed to load message', failure)
      throw failure
    } finally {
      mailboxStore.loading = false
    }
  }

  /** Shown read at once; the service's refusal puts the unread mark and the count back. */
  async function markOpenedAsRead(id: string, accountId: string | null, loaded: MailMessage) {
    const change = FLAG_CHANGES.markAsRead
    mailboxStore.adjustFolderCount('unread', -1)
    patchFlag(id, accountId, loaded, change)
    try {
      await focus(accountId)
      if (!(await mailboxStore.pager.markAsRead(id))) throw new Error(NOT_CONFIRMED_TEXT)
    } catch (failure) {
      patchFlag(id, accountId, loaded, reverse(change))
      mailboxStore.adjustFolderCount('unread', 1)
      allInboxes.dropMerged('unread')
      failureStatus(FLAG_FAILURES.markAsRead, failure)
    }
  }

  async function selectMessage(id: string, options: MessageTarget = {}): Promise<MailMessage> {
    const found = findMessage(id, options.mailboxAccountId)
    const accountId = options.mailboxAccountId || found?.mailbox_account_id || null
    s.selectedMessageId.value = id
    s.selectedMessageAccountId.value = accountId
    s.selectedMessagePreview.value = found ? withInbox(found, accountId) : null
    s.showMessageDetail.value = true
    let loaded: MailMessage
    try {
      loaded = await ensureMessageLoaded(id, { mailboxAccountId: accountId, suppressErrorStatus: true })
    } catch (failure) {
      failureStatus('Failed to load message', failure)
      throw failure
    }
    if (loaded.is_unread) void markOpenedAsRead(id, inboxOf(id, accountId, found), loaded)
    return loaded
  }

  // --- flag and move actions -------------------------------------------------------------------

  /** The pager's action through the message's inbox; false (with the status) unless the service confirmed it. */
  async function carriedOut(kind: FlagKind | MoveKind, id: string, accountId: string | null, failed: string): Promise<boolean> {
    try {
      await focus(accountId)
      if (!(await mailboxStore.pager[kind](id))) throw new Error(NOT_CONFIRMED_TEXT)
      return true
    } catch (failure) {
      failureStatus(failed, failure)
      return false
    }
  }

  async function flag(kind: FlagKind, id: string, options: MessageTarget = {}): Promise<boolean> {
    const found = findMessage(id, options.mailboxAccountId)
    const accountId = inboxOf(id, options.mailboxAccountId, found)
    if (!(await carriedOut(kind, id, accountId, FLAG_FAILURES[kind]))) return false
    countFlag(kind, found)
    patchFlag(id, accountId, found, FLAG_CHANGES[kind])
    if (kind === 'markAsUnread') allInboxes.dropMerged('unread')
    if (kind === 'starMessage') allInboxes.dropMerged('starred')
    return true
  }

  async function toggleStarred(id: string, options: MessageTarget = {}): Promise<boolean> {
    const found = findMessage(id, options.mailboxAccountId)
    const wasStarred = !!found?.is_starred
    const done = await flag(wasStarred ? 'unstarMessage' : 'starMessage', id, options)
    // Unstarred in the starred folder, the message has left the list it was opened from.
    if (done && wasStarred && mailboxStore.currentFolder === 'starred') {
      closeIfSelected(id, inboxOf(id, options.mailboxAccountId, found))
    }
    return done
  }

  async function move(kind: MoveKind, id: string, options: MessageTarget = {}): Promise<boolean> {
    const found = findMessage(id, options.mailboxAccountId)
    const accountId = inboxOf(id, options.mailboxAccountId, found)
    if (!(await carriedOut(kind, id, accountId, MOVES[kind].failed))) return false
    if (found) {
      if (kind === 'deleteMessage') {
        for (const folder of COUNTED_ON_DELETE) if (folderMembership(found, folder)) mailboxStore.adjustFolderCount(folder, -1)
      } else {
        if (folderMembership(found, 'inbox')) mailboxStore.adjustFolderCount('inbox', -1)
        if (kind === 'markAsSpam') {
          if (found.is_unread) mailboxStore.adjustFolderCount('unread', -1)
          mailboxStore.adjustFolderCount('spam', 1)
        }
      }
    }
    removeCopies(id, accountId)
    if (kind === 'markAsSpam') {
      if (accountId) inboxSnapshots.setInboxSnapshot(accountId, 'spam', null)
      allInboxes.dropMerged('spam')
    }
    status.report(MOVES[kind].done, 'success')
    closeIfSelected(id, accountId)
    return true
  }

  return {
    ...s,
    currentMessage,
    selectedMessageKey,
    selectMessage,
    ensureMessageLoaded,
    closeMessage,
    hideMessageDetail,
    focusMessageAccount,
    markAsRead: (id: string, options?: MessageTarget) => flag('markAsRead', id, options),
    markAsUnread: (id: string, options?: MessageTarget) => flag('markAsUnread', id, options),
    starMessage: (id: string, options?: MessageTarget) => flag('starMessage', id, options),
    unstarMessage: (id: string, options?: MessageTarget) => flag('unstarMessage', id, options),
    toggleStarred,
    archiveMessage: (id: string, options?: MessageTarget) => move('archiveMessage', id, options),
    markAsSpam: (id: string, options?: MessageTarget) => move('markAsSpam', id, options),
    deleteMessage: (id: string, options?: MessageTarget) => move('deleteMessage', id, options),
    getSenderName: (from: string) => mailboxStore.pager.getSenderName(from),
    getSenderEmail: (from: string) => mailboxStore.pager.getSenderEmail(from),
    formatDate: (date: string) => mailboxStore.pager.formatDate(date),
  }
})

export type MessageActionsStore = ReturnType<typeof useMessageActionsStore>
