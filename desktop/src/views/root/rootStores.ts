// What the root view hands to the page services and its start-up: each
// service names what it needs of the stores, and these read it through to
// the store that owns each part.
import type { RefreshableStore } from '../../services/autoRefresh'
import type { ProfileSyncStore } from '../../services/clientProfileSync'
import type { MenuStore } from '../../services/menuActions'
import { useAccountsStore } from '../../stores/accounts'
import { useAllInboxesStore } from '../../stores/allInboxes'
import { useComposeStore } from '../../stores/compose'
import { useMailboxStore } from '../../stores/mailbox'
import { useMessageActionsStore } from '../../stores/messageActions'
import { useProductAccountStore } from '../../stores/productAccount'
import { useStatusStore } from '../../stores/status'
import type { StartupStore } from './startupSequence'

/** What the menu and the page's shortcuts use. */
export function menuStore(): MenuStore {
  const accountsStore = useAccountsStore()
  const allInboxes = useAllInboxesStore()
  const compose = useComposeStore()
  const mailboxStore = useMailboxStore()
  const messageActions = useMessageActionsStore()
  const status = useStatusStore()
  return {
    get isAuthenticated() {
      return accountsStore.isAuthenticated
    },
    get isComposing() {
      return compose.isComposing
    },
    get currentMessage() {
      return messageActions.currentMessage
    },
    get currentFolder() {
      return mailboxStore.currentFolder
    },
    get accounts() {
      return accountsStore.accounts
    },
    showStatus: (text, tone) => status.showStatus(text, tone),
    openFolder: (folder) => mailboxStore.openFolder(folder),
    openAllInboxes: (folder) => allInboxes.openAllInboxes(folder),
    refreshMessages: () => mailboxStore.refreshMessages(),
    startComposing: () => compose.startComposing(),
    startAddInboxFlow: () => accountsStore.startAddInboxFlow(),
    startReply: (message, replyAll) => compose.startReply(message, replyAll),
    startForward: (message) => compose.startForward(message),
    toggleStarred: (id, options) => messageActions.toggleStarred(id, options),
    archiveMessage: (id, options) => messageActions.archiveMessage(id, options),
    markAsSpam: (id, options) => messageActions.markAsSpam(id, options),
    deleteMessage: (id, options) => messageActions.deleteMessage(id, options),
  }
}

/** What the start-up uses. */
export function startupStore(): StartupStore {
  const accountsStore = useAccountsStore()
  const mailboxStore = useMailboxStore()
  const productAccount = useProductAccountStore()
  const status = useStatusStore()
  return {
    get isAuthenticated() {
      return accountsStore.isAuthenticated
    },
    get userEmail() {
      return accountsStore.userEmail
    },
    get accounts() {
      return accountsStore.accounts
    },
    get ostrafenAccount() {
      return productAccount.ostrafenAccount
    },
    hydrateOstrafenAccountState: () => productAccount.hydrateOstrafenAccountState(),
    checkAuthStatus: (options) => accountsStore.checkAuthStatus(options),
    restorePersistedInboxAccounts: () => accountsStore.restorePersistedInboxAccounts(),
    openDefaultMailbox: (options) => mailboxStore.openDefaultMailbox(options),
    preloadStartupMailbox: () => mailboxStore.preloadStartupMailbox(),
    showStatus: (text, tone, durationMs, options) => status.showStatus(text, tone, durationMs, options),
  }
}

/** What the automatic refresh reads and calls. */
export function refreshStore(): RefreshableStore {
  const accountsStore = useAccountsStore()
  const compose = useComposeStore()
  const mailboxStore = useMailboxStore()
  return {
    get isAuthenticated() {
      return accountsStore.isAuthenticated
    },
    get isComposing() {
      return compose.isComposing
    },
    get loading() {
      return mailboxStore.loading
    },
    get refreshing() {
      return mailboxStore.refreshing
    },
    get currentFolder() {
      return mailboxStore.currentFolder
    },
    refreshMessages: () => mailboxStore.refreshMessages(),
    refreshInboxNotifications: () => mailboxStore.refreshInboxNotifications(),
  }
}

/** What the client profile snapshot reads. */
export function profileSyncStore(): ProfileSyncStore {
  const accountsStore = useAccountsStore()
  const mailboxStore = useMailboxStore()
  const productAccount = useProductAccountStore()
  return {
    get isAuthenticated() {
      return accountsStore.isAuthenticated
    },
    get provider() {
      return accountsStore.provider
    },
    get userEmail() {
      return accountsStore.userEmail
    },
    get accounts() {
      return accountsStore.accounts
    },
    get activeAccountId() {
      return accountsStore.activeAccountId
    },
    get mailboxScope() {
      return mailboxStore.mailboxScope
    },
    get defaultMailboxId() {
      return accountsStore.defaultMailboxId
    },
    get defaultSendFromMailboxId() {
      return accountsStore.defaultSendFromMailboxId
    },
    get currentFolder() {
      return mailboxStore.currentFolder
    },
    get showSidebar() {
      return mailboxStore.showSidebar
    },
    get ostrafenAccount() {
      return productAccount.ostrafenAccount
    },
  }
}
