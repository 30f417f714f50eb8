// Message actions, compose and sending. Every action ends
// in the status line and returns what happened, so a view confirms only an
// action the service carried out; the store's copies (inbox snapshots, the
// All Inboxes merge and search) change only after the service agreed, except
// the read mark of an opened message, which is shown at once and undone on
// refusal.
import { computed } from 'vue'
import type { SendEmailRequest } from '../../mail/pager/detail'
import { normalizeMessage, type MailMessage } from '../../mail/pager/normalize'
import { parseAddressList, type CollectedRecipient } from '../../services/addressList'
import type { EmailAttachmentUpload } from '../../services/composeAttachments'
import { adjustedEstimate, madeUpProfile } from './allInboxes'
import type { EmailContext, InboxAccount } from './context'
import { withInboxSession } from './inboxSession'
import {
  markWithInbox,
  messageKey,
  newComposeDraft,
  readErrorDetail,
  sortNewestFirst,
  type ComposeDraft,
  type FolderSnapshot,
} from './shared'
import { useStatusStore } from '../status'

export const MAILBOX_GONE_TEXT = 'That mailbox is no longer available.'
export const NOT_CONFIRMED_TEXT = 'The mail service did not confirm the change.'
const NO_SENDING_INBOX_TEXT = 'Choose a mailbox to send from.'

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

const prefixed = (prefix: string, subject: string) => (subject.startsWith(prefix) ? subject : `${prefix}${subject}`)

/** Recipients of the three address fields as the correspondent store takes them. */
export function draftRecipients(draft: Pick<ComposeDraft, 'to' | 'cc' | 'bcc'>): CollectedRecipient[] {
  return [draft.to, draft.cc, draft.bcc].flatMap((field) =>
    parseAddressList(field ?? '').map(({ email, displayName }) => ({ email, display_name: displayName ?? '' })),
  )
}

export function createActions(ctx: EmailContext) {
  const s = ctx.state
  const pager = ctx.pager
  const calls = ctx.calls
  const status = useStatusStore()

  const findAccount = (id: string | null | undefined): InboxAccount | undefined =>
    id ? s.accounts.value.find((a) => a.id === id) : undefined
  const listed = (): MailMessage[] => calls.pageResult().messages
  const allInboxesSearchShown = () =>
    s.mailboxScope.value === 'all' && s.searchQuery.value.trim() !== '' && s.mailboxListTab.value === 'messages'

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
    const found = [pager.currentMessage.value, s.selectedMessagePreview.value].find(isSelected) ?? listed().find(isSelected)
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
    if (s.mailboxScope.value === 'all') return found?.mailbox_account_id ?? null
    return s.activeAccountId.value
  }

  const focus = (accountId: string | null) => calls.focusMessageAccount(accountId)

  function closeMessage() {
    s.selectedMessageId.value = null
    s.selectedMessageAccountId.value = null
    s.selectedMessagePreview.value = null
    s.showMessageDetail.value = false
  }

  function closeIfSelected(id: string, accountId: string | null) {
    if (s.selectedMessageId.value !== id) return
    const selectedAccount = s.selectedMessageAccountId.value
    if (selectedAccount && accountId && selectedAccount !== accountId) return
    closeMessage()
  }

  // --- the store's copies ------------------------------------------------------------

  function adjustCount(folder: string, delta: number) {
    if (delta === 0) return
    const counts = s.folderEstimates.value
    s.folderEstimates.value = { ...counts, [folder]: Math.max(0, (counts[folder] ?? 0) + delta) }
  }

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

  function patchSnapshot(snapshot: FolderSnapshot, list: MailMessage[] | null, allInboxes: boolean): FolderSnapshot | null {
    if (!list) return null
    const estimate = adjustedEstimate(snapshot.resultSizeEstimate, snapshot.messages.length, list.length)
    return {
      ...snapshot,
      messages: sortNewestFirst(list),
      resultSizeEstimate: estimate,
      profile: allInboxes ? madeUpProfile(estimate) : snapshot.profile,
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
      for (const folder of ctx.accountsMemory.inboxSnapshots.get(accountId)?.keys() ?? []) {
        const snapshot = calls.getInboxSnapshot(accountId, folder)
        if (!snapshot) continue
        const patched = patchSnapshot(snapshot, patchList(snapshot.messages, folder, (m) => m.id === id, change, merged), false)
        if (patched) calls.setInboxSnapshot(accountId, folder, patched)
      }
    }
    const ofInbox = (m: MailMessage) => m.id === id && (m.mailbox_account_id ?? null) === accountId
    for (const [folder, snapshot] of [...ctx.allInboxesMemory.snapshots]) {
      const patched = patchSnapshot(snapshot, patchList(snapshot.messages, folder, ofInbox, change, merged), true)
      if (patched) ctx.allInboxesMemory.snapshots.set(folder, patched)
    }
    if (!allInboxesSearchShown()) return
    const before = s.searchResults.value
    const after = patchList(before, s.currentFolder.value, ofInbox, change, merged)
    if (!after) return
    s.searchResults.value = after
    s.searchResultSizeEstimate.value = adjustedEstimate(s.searchResultSizeEstimate.value, before.length, after.length)
    const pages = Math.max(1, Math.ceil(after.length / s.searchPageSize.value))
    s.searchCurrentPage.value = Math.min(s.searchCurrentPage.value, pages)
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
    if (kind === 'markAsRead' && found.is_unread) adjustCount('unread', -1)
    if (kind === 'markAsUnread' && !found.is_unread) adjustCount('unread', 1)
    if (kind === 'starMessage' && !found.is_starred) adjustCount('starred', 1)
    if (kind === 'unstarMessage' && found.is_starred) adjustCount('starred', -1)
  }

  const failureStatus = (what: string, failure: unknown) => status.report(`${what}: ${readErrorDetail(failure)}`, 'error')

  // --- opening a message ------------------------------------------------------------------

  async function ensureMessageLoaded(
    id: string,
    options: MessageTarget & { suppressErrorStatus?: boolean } = {},
  ): Promise<MailMessage> {
    const found = findMessage(id, options.mailboxAccountId)
    const accountId = inboxOf(id, options.mailboxAccountId, found)
    s.loading.value = true
    try {
      await focus(accountId)
      const full = normalizeMessage(await pager.getMessage(id))
      const loaded = accountId ? withInbox(full, accountId) : full
      // A later selection owns the preview.
      if (s.selectedMessageId.value === id) s.selectedMessagePreview.value = loaded
      return loaded
    } catch (failure) {
      if (!options.suppressErrorStatus) failureStatus('Failed to load message', failure)
      throw failure
    } finally {
      s.loading.value = false
    }
  }

  /** Shown read at once; the service's refusal puts the unread mark and the count back. */
  async function markOpenedAsRead(id: string, accountId: string | null, loaded: MailMessage) {
    const change = FLAG_CHANGES.markAsRead
    adjustCount('unread', -1)
    patchFlag(id, accountId, loaded, change)
    try {
      await focus(accountId)
      if (!(await pager.markAsRead(id))) throw new Error(NOT_CONFIRMED_TEXT)
    } catch (failure) {
      patchFlag(id, accountId, loaded, reverse(change))
      adjustCount('unread', 1)
      ctx.allInboxesMemory.snapshots.delete('unread')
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
      if (!(await pager[kind](id))) throw new Error(NOT_CONFIRMED_TEXT)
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
    if (kind === 'markAsUnread') ctx.allInboxesMemory.snapshots.delete('unread')
    if (kind === 'starMessage') ctx.allInboxesMemory.snapshots.delete('starred')
    return true
  }

  async function toggleStarred(id: string, options: MessageTarget = {}): Promise<boolean> {
    const found = findMessage(id, options.mailboxAccountId)
    const wasStarred = !!found?.is_starred
    const done = await flag(wasStarred ? 'unstarMessage' : 'starMessage', id, options)
    // Unstarred in the starred folder, the message has left the list it was opened from.
    if (done && wasStarred && s.currentFolder.value === 'starred') {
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
        for (const folder of COUNTED_ON_DELETE) if (folderMembership(found, folder)) adjustCount(folder, -1)
      } else {
        if (folderMembership(found, 'inbox')) adjustCount('inbox', -1)
        if (kind === 'markAsSpam') {
          if (found.is_unread) adjustCount('unread', -1)
          adjustCount('spam', 1)
        }
      }
    }
    removeCopies(id, accountId)
    if (kind === 'markAsSpam') {
      if (accountId) calls.setInboxSnapshot(accountId, 'spam', null)
      ctx.allInboxesMemory.snapshots.delete('spam')
    }
    status.report(MOVES[kind].done, 'success')
    closeIfSelected(id, accountId)
    return true
  }

  // --- compose ------------------------------------------------------------------------------

  function defaultSendingInbox(): string {
    const list = s.accounts.value
    if (list.length === 0) return ''
    const chosen = s.defaultSendFromMailboxId.value
    const resolved = (chosen && findAccount(chosen) ? chosen : list[0].id) ?? ''
    if (s.mailboxScope.value === 'all') return resolved
    return findAccount(s.activeAccountId.value)?.id ?? resolved
  }

  function sendingInboxOf(message: MailMessage): string {
    return findAccount(message.mailbox_account_id)?.id ?? defaultSendingInbox()
  }

  function openComposer(draft: ComposeDraft) {
    s.isComposing.value = true
    s.showMessageDetail.value = false
    s.currentDraft.value = draft
    void calls.runContactsPipeline().catch(() => undefined)
  }

  function startComposing(to = '', subject = '', body = '') {
    openComposer(newComposeDraft({ to, subject, body, fromAccountId: defaultSendingInbox() }))
  }

  /** The quoted part of a reply or forward, as text (the new draft escapes it in formatting mode). */
  function quoted(heading: string, message: MailMessage, extra: string[] = []): string {
    const lines = [
      '',
      '',
      heading,
      `From: ${message.from}`,
      `Date: ${pager.formatDate(message.date)}`,
      `Subject: ${message.subject}`,
      ...extra,
      '',
      message.body_text,
    ]
    return lines.join('\n')
  }

  function startReply(message: MailMessage, replyAll = false) {
    const original = normalizeMessage(message)
    openComposer(
      newComposeDraft({
        to: pager.getSenderEmail(original.from),
        cc: replyAll ? original.cc : '',
        subject: prefixed('Re: ', original.subject),
        body: quoted('--- Original Message ---', original),
        fromAccountId: sendingInboxOf(original),
      }),
    )
  }

  function startForward(message: MailMessage) {
    const original = normalizeMessage(message)
    openComposer(
      newComposeDraft({
        subject: prefixed('Fwd: ', original.subject),
        body: quoted('--- Forwarded Message ---', original, [`To: ${original.to}`]),
        fromAccountId: sendingInboxOf(original),
      }),
    )
  }

  function updateDraft<K extends keyof ComposeDraft>(field: K, value: ComposeDraft[K]) {
    s.currentDraft.value = { ...s.currentDraft.value, [field]: value }
  }

  function discardDraft() {
    s.isComposing.value = false
    s.currentDraft.value = newComposeDraft()
  }

  function buildRequest(draft: ComposeDraft, subject: string, attachments?: EmailAttachmentUpload[]): SendEmailRequest {
    const request: SendEmailRequest = { to: draft.to, subject, body: draft.body, is_html: draft.isHtml }
    if (draft.cc.trim()) request.cc = draft.cc
    if (draft.bcc.trim()) request.bcc = draft.bcc
    if (attachments && attachments.length > 0) request.attachments = attachments.map((file) => ({ ...file }))
    return request
  }

  function sendingAccount(draft: ComposeDraft): InboxAccount {
    const account = findAccount(draft.fromAccountId.trim() || defaultSendingInbox())
    if (!account) throw new Error(NO_SENDING_INBOX_TEXT)
    return account
  }

  const refreshCountsInBackground = () =>
    void calls.refreshFolderCounts().catch((failure) => console.debug('[EmailStore] Folder counts skipped:', failure))

  const reopenIfShown = (folder: string) => {
    if (s.currentFolder.value !== folder) return
    void calls.openFolder(folder, { force: true }).catch((failure) => console.debug('[EmailStore] Reopening skipped:', failure))
  }

  /**
   * Sends or saves the draft through its inbox; a reply with `success` false
   * is a failure. The status line says which; `done` runs only on success.
   */
  async function deliver(
    kind: 'send' | 'draft',
    request: (draft: ComposeDraft) => SendEmailRequest,
    done: () => void,
  ): Promise<boolean> {
    const draft = s.currentDraft.value
    s.loading.value = true
    try {
      const account = sendingAccount(draft)
      const body = request(draft)
      const reply = await withInboxSession(ctx, account, () => (kind === 'send' ? pager.sendEmail(body) : pager.saveDraft(body)))
      if (reply?.success !== true) throw new Error(NOT_CONFIRMED_TEXT)
      done()
      refreshCountsInBackground()
      reopenIfShown(kind === 'send' ? 'sent' : 'drafts')
      return true
    } catch (failure) {
      failureStatus(kind === 'send' ? 'Failed to send email' : 'Failed to save draft', failure)
      return false
    } finally {
      s.loading.value = false
    }
  }

  async function sendEmail(attachments?: EmailAttachmentUpload[]): Promise<boolean> {
    const draft = s.currentDraft.value
    // Refused before anything is sent.
    const missing = !draft.to.trim() ? 'Recipient email is required' : !draft.subject.trim() ? 'Subject is required' : null
    if (missing) {
      status.report(`Failed to send email: ${missing}`, 'error')
      return false
    }
    const recipients = draftRecipients(draft)
    return deliver(
      'send',
      (held) => buildRequest(held, held.subject, attachments),
      () => {
        calls.mergeSentContacts(recipients)
        discardDraft()
        status.report('Email sent successfully', 'success')
      },
    )
  }

  /** The composer stays open either way. */
  function saveDraft(attachments?: EmailAttachmentUpload[]): Promise<boolean> {
    return deliver(
      'draft',
      (held) => buildRequest(held, held.subject.trim() ? held.subject : '(No subject)', attachments),
      () => status.report('Draft saved', 'success'),
    )
  }

  function toggleSidebar() {
    s.showSidebar.value = !s.showSidebar.value
  }

  return {
    currentMessage,
    selectedMessageKey,
    selectMessage,
    ensureMessageLoaded,
    closeMessage,
    markAsRead: (id: string, options?: MessageTarget) => flag('markAsRead', id, options),
    markAsUnread: (id: string, options?: MessageTarget) => flag('markAsUnread', id, options),
    starMessage: (id: string, options?: MessageTarget) => flag('starMessage', id, options),
    unstarMessage: (id: string, options?: MessageTarget) => flag('unstarMessage', id, options),
    toggleStarred,
    archiveMessage: (id: string, options?: MessageTarget) => move('archiveMessage', id, options),
    markAsSpam: (id: string, options?: MessageTarget) => move('markAsSpam', id, options),
    deleteMessage: (id: string, options?: MessageTarget) => move('deleteMessage', id, options),
    startComposing,
    startReply,
    startForward,
    updateDraft,
    sendEmail,
    saveDraft,
    discardDraft,
    toggleSidebar,
    getSenderName: (from: string) => pager.getSenderName(from),
    getSenderEmail: (from: string) => pager.getSenderEmail(from),
    formatDate: (date: string) => pager.formatDate(date),
  }
}
