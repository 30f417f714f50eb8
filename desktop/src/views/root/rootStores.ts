// What the root view hands to the page services and its start-up: each
// service names what it needs of the stores, and these read it through to
// the store that owns each part.
import type { RefreshableStore } from '../../services/autoRefresh'
import type { ProfileSyncStore } from '../../services/clientProfileSync'
import type { MenuStore } from '../../services/menuActions'
import { useEmailStore } from '../../stores/email'
import { useProductAccountStore } from '../../stores/productAccount'
import { useStatusStore } from '../../stores/status'
import type { StartupStore } from './startupSequence'

/** What the menu and the page's shortcuts use. */
export function menuStore(): MenuStore {
  const email = useEmailStore()
  const status = useStatusStore()
  return {
    get isAuthenticated() {
      return email.isAuthenticated
    },
    get isComposing() {
      return email.isComposing
    },
    get currentMessage() {
      return email.currentMessage
    },
    get currentFolder() {
      return email.currentFolder
    },
    get accounts() {
      return email.accounts
    },
    showStatus: (text, tone) => status.showStatus(text, tone),
    openFolder: (folder) => email.openFolder(folder),
    openAllInboxes: (folder) => email.openAllInboxes(folder),
    refreshMessages: () => email.refreshMessages(),
    startComposing: () => email.startComposing(),
    startAddInboxFlow: () => email.startAddInboxFlow(),
    startReply: (message, replyAll) => email.startReply(message, replyAll),
    startForward: (message) => email.startForward(message),
    toggleStarred: (id, options) => email.toggleStarred(id, options),
    archiveMessage: (id, options) => email.archiveMessage(id, options),
    markAsSpam: (id, options) => email.markAsSpam(id, options),
    deleteMessage: (id, options) => email.deleteMessage(id, options),
  }
}

/** What the start-up uses. */
export function startupStore(): StartupStore {
  const email = useEmailStore()
  const productAccount = useProductAccountStore()
  const status = useStatusStore()
  return {
    get isAuthenticated() {
      return email.isAuthenticated
    },
    get userEmail() {
      return email.userEmail
    },
    get accounts() {
      return email.accounts
    },
    get ostrafenAccount() {
      return productAccount.ostrafenAccount
    },
    hydrateOstrafenAccountState: () => productAccount.hydrateOstrafenAccountState(),
    checkAuthStatus: (options) => email.checkAuthStatus(options),
    restorePersistedInboxAccounts: () => email.restorePersistedInboxAccounts(),
    openDefaultMailbox: (options) => email.openDefaultMailbox(options),
    preloadStartupMailbox: () => email.preloadStartupMailbox(),
    showStatus: (text, tone, durationMs, options) => status.showStatus(text, tone, durationMs, options),
  }
}

/** What the automatic refresh reads and calls. */
export function refreshStore(): RefreshableStore {
  const email = useEmailStore()
  return {
    get isAuthenticated() {
      return email.isAuthenticated
    },
    get isComposing() {
      return email.isComposing
    },
    get loading() {
      return email.loading
    },
    get refreshing() {
      return email.refreshing
    },
    get currentFolder() {
      return email.currentFolder
    },
    refreshMessages: () => email.refreshMessages(),
    refreshInboxNotifications: () => email.refreshInboxNotifications(),
  }
}

/** What the client profile snapshot reads. */
export function profileSyncStore(): ProfileSyncStore {
  const email = useEmailStore()
  const productAccount = useProductAccountStore()
  return {
    get isAuthenticated() {
      return email.isAuthenticated
    },
    get provider() {
      return email.provider
    },
    get userEmail() {
      return email.userEmail
    },
    get accounts() {
      return email.accounts
    },
    get activeAccountId() {
      return email.activeAccountId
    },
    get mailboxScope() {
      return email.mailboxScope
    },
    get defaultMailboxId() {
      return email.defaultMailboxId
    },
    get defaultSendFromMailboxId() {
      return email.defaultSendFromMailboxId
    },
    get currentFolder() {
      return email.currentFolder
    },
    get showSidebar() {
      return email.showSidebar
    },
    get ostrafenAccount() {
      return productAccount.ostrafenAccount
    },
  }
}
