// One inbox's first page as the per-account routes answer it, whichever
// inbox is held: the inbox's own token first, then its session's mailbox
// route, then a page of its folder. And what a fresh first page tells the
// new-mail notifications.
import { apiRequest } from '../api/mailApi'
import { fetchAccountPage, MISSING_SESSION_TEXT } from '../mail/folderPage'
import type { MailboxBootstrap } from '../mail/pager/mailboxPager'
import type { MailMessage } from '../mail/pager/normalize'
import { errorText } from '../platform/raceWithTimeout'
import { useDesktopNotifications } from '../services/desktopNotifications'
import type { InboxAccount } from '../services/inboxRegistry'
import { isHollowMailboxReply } from '../services/localSearch'
import { PAGE_SIZE } from './shared'

/** An inbox's first page with profile and labels, as the per-account routes answer it. */
export interface AccountMailboxReply {
  session_id?: string | null
  user_email?: string | null
  provider?: string | null
  mailbox: MailboxBootstrap | null
}

const debug = (text: string, failure: unknown) => console.debug(text, errorText(failure))
const finiteNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)

export async function fetchAccountMailbox(
  account: InboxAccount,
  folder: string,
  options: { includeProfile?: boolean; includeLabels?: boolean; maxResults?: number } = {},
): Promise<AccountMailboxReply | null> {
  const includeProfile = !!options.includeProfile
  const includeLabels = !!options.includeLabels
  const maxResults = options.maxResults ?? PAGE_SIZE
  const query = new URLSearchParams({
    folder,
    max_results: String(maxResults),
    include_profile: String(includeProfile),
    include_labels: String(includeLabels),
    include_folder_previews: 'false',
  })
  const hollow = (mailbox: unknown) =>
    isHollowMailboxReply(mailbox as never, { expectProfile: includeProfile, expectLabels: includeLabels })
  let fallback: AccountMailboxReply | null = null
  const consider = (reply: AccountMailboxReply | null | undefined): AccountMailboxReply | null => {
    if (!reply?.mailbox || typeof reply.mailbox !== 'object') return null
    if (!hollow(reply.mailbox)) return reply
    fallback ??= reply
    return null
  }
  const wrapPage = (page: Record<string, unknown>): AccountMailboxReply => {
    const list = Array.isArray(page?.messages) ? page.messages : []
    const estimate = Math.max(finiteNumber(page?.resultSizeEstimate) ? page.resultSizeEstimate : 0, list.length)
    const mailbox: MailboxBootstrap = {
      labels: [],
      messages: list,
      nextPageToken: typeof page?.nextPageToken === 'string' ? page.nextPageToken : null,
      resultSizeEstimate: estimate,
    }
    mailbox.profile = includeProfile
      ? { email: account.userEmail, messages_total: estimate, threads_total: estimate, history_id: account.sessionId ?? null }
      : null
    return { session_id: account.sessionId ?? null, user_email: account.userEmail, provider: account.provider, mailbox }
  }

  if (account.token) {
    try {
      const reply = await apiRequest<AccountMailboxReply>(`/sidecar/auth/bootstrap?include_mailbox=true&${query}`, {
        method: 'POST',
        authToken: account.token,
      })
      const found = consider(reply)
      if (found) return found
    } catch (failure) {
      debug('[EmailStore] Inbox bootstrap skipped:', failure)
    }
  }
  if (account.sessionId) {
    const base = `/sidecar/auth/accounts/${encodeURIComponent(account.sessionId)}`
    try {
      const found = consider(await apiRequest<AccountMailboxReply>(`${base}/mailbox?${query}`))
      if (found) return found
    } catch (failure) {
      debug('[EmailStore] Inbox mailbox route skipped:', failure)
    }
  }
  if (account.sessionId || account.token) {
    // The account's session where it has one, else the unified route with its token.
    try {
      return wrapPage(await fetchAccountPage(account, { folder, maxResults }, [account.sessionId ? 'session' : 'unified']))
    } catch (failure) {
      if (fallback) return fallback
      throw failure
    }
  }
  if (fallback) return fallback
  throw new Error(MISSING_SESSION_TEXT)
}

/** `firstPage` starts at the inbox's newest message: any later page would pass old unread mail off as new. */
export function feedNotificationSnapshot(account: InboxAccount, folder: string, firstPage: readonly MailMessage[]) {
  if (folder !== 'inbox') return
  const messages = firstPage.slice(0, PAGE_SIZE)
  void useDesktopNotifications()
    .syncInboxNotificationSnapshot({ accountId: account.id, accountLabel: account.userEmail || 'this inbox', folder, messages })
    .catch((failure) => debug('[EmailStore] Inbox notification check skipped:', failure))
}
