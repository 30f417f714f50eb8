// What the root view hands to the page services and its start-up: each
// service names what it needs of the stores, and these read it through to
// the store that owns each part.
import type { MenuStore } from '../../services/menuActions'
import { useEmailStore } from '../../stores/email'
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
      return email.ostrafenAccount
    },
    hydrateOstrafenAccountState: () => email.hydrateOstrafenAccountState(),
    checkAuthStatus: (options) => email.checkAuthStatus(options),
    restorePersistedInboxAccounts: () => email.restorePersistedInboxAccounts(),
    openDefaultMailbox: (options) => email.openDefaultMailbox(options),
    preloadStartupMailbox: () => email.preloadStartupMailbox(),
    showStatus: (text, tone, durationMs, options) => status.showStatus(text, tone, durationMs, options),
  }
}
