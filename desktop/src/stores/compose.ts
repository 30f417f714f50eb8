// The composer's draft, and sending and saving it through its inbox. A
// reply or forward quotes its message as text; the draft goes out under the
// sending inbox's session, held for the request alone.
import { defineStore } from 'pinia'
import { ref } from 'vue'
import type { SendEmailRequest } from '../mail/pager/detail'
import { normalizeMessage, type MailMessage } from '../mail/pager/normalize'
import { parseAddressList } from '../mail/addresses'
import type { CollectedRecipient } from '../services/addressList'
import type { EmailAttachmentUpload } from '../services/composeAttachments'
import type { InboxAccount } from '../services/inboxRegistry'
import { useAccountsStore } from './accounts'
import { useContactsStore } from './contacts'
import { useMailboxStore } from './mailbox'
import { NOT_CONFIRMED_TEXT, useMessageActionsStore } from './messageActions'
import { newComposeDraft, readErrorDetail, type ComposeDraft } from './shared'
import { useStatusStore } from './status'

const NO_SENDING_INBOX_TEXT = 'Choose a mailbox to send from.'

const prefixed = (prefix: string, subject: string) => (subject.startsWith(prefix) ? subject : `${prefix}${subject}`)

/** Recipients of the three address fields as the correspondent store takes them. */
export function draftRecipients(draft: Pick<ComposeDraft, 'to' | 'cc' | 'bcc'>): CollectedRecipient[] {
  return [draft.to, draft.cc, draft.bcc].flatMap((field) =>
    parseAddressList(field ?? '').map(({ email, displayName }) => ({ email, display_name: displayName ?? '' })),
  )
}

export const useComposeStore = defineStore('compose', () => {
  const s = {
    /** The composer is open. */
    isComposing: ref(false),
    currentDraft: ref<ComposeDraft>(newComposeDraft()),
  }
  const accountsStore = useAccountsStore()
  const contacts = useContactsStore()
  const mailboxStore = useMailboxStore()
  const messageActions = useMessageActionsStore()
  const status = useStatusStore()

  const findAccount = (id: string | null | undefined): InboxAccount | undefined => accountsStore.findAccount(id)
  const failureStatus = (what: string, failure: unknown) => status.report(`${what}: ${readErrorDetail(failure)}`, 'error')

  function defaultSendingInbox(): string {
    const list = accountsStore.accounts
    if (list.length === 0) return ''
    const chosen = accountsStore.defaultSendFromMailboxId
    const resolved = (chosen && findAccount(chosen) ? chosen : list[0].id) ?? ''
    if (mailboxStore.mailboxScope === 'all') return resolved
    return findAccount(accountsStore.activeAccountId)?.id ?? resolved
  }

  function sendingInboxOf(message: MailMessage): string {
    return findAccount(message.mailbox_account_id)?.id ?? defaultSendingInbox()
  }

  function openComposer(draft: ComposeDraft) {
    s.isComposing.value = true
    messageActions.hideMessageDetail()
    s.currentDraft.value = draft
    void contacts.runContactsPipeline().catch(() => undefined)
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
      `Date: ${mailboxStore.pager.formatDate(message.date)}`,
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
        to: mailboxStore.pager.getSenderEmail(original.from),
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

  const reopenIfShown = (folder: string) => {
    if (mailboxStore.currentFolder !== folder) return
    void mailboxStore.openFolder(folder, { force: true }).catch((failure) => console.debug('[EmailStore] Reopening skipped:', failure))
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
    mailboxStore.loading = true
    try {
      const account = sendingAccount(draft)
      const body = request(draft)
      const { pager } = mailboxStore
      const reply = await accountsStore.withInboxSession(account, () => (kind === 'send' ? pager.sendEmail(body) : pager.saveDraft(body)))
      if (reply?.success !== true) throw new Error(NOT_CONFIRMED_TEXT)
      done()
      mailboxStore.refreshCountsInBackground()
      reopenIfShown(kind === 'send' ? 'sent' : 'drafts')
      return true
    } catch (failure) {
      failureStatus(kind === 'send' ? 'Failed to send email' : 'Failed to save draft', failure)
      return false
    } finally {
      mailboxStore.loading = false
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
        contacts.mergeSentContacts(recipients)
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

  return {
    ...s,
    startComposing,
    startReply,
    startForward,
    updateDraft,
    sendEmail,
    saveDraft,
    discardDraft,
  }
})

export type ComposeStore = ReturnType<typeof useComposeStore>
