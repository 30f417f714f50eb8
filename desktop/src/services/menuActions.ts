// Every item of the native menu ends here: the shell turns a click into the
// event "ostrafen:menu-action" with the item's id, and the page carries it
// out through the modules that own the state. The menu itself never acts.
// The page's own shortcuts run the same commands (globalKeys.ts).

import { settings, type AppearanceMode } from '../a11y/accessibilitySettings'
import { announceToScreenReader, updateAppearancePreference, updateSetting } from '../a11y/useAccessibility'
import { ALL_INBOXES_OPENING, folderOpening } from '../mail/folders'
import { getSenderName, hasSeveralRecipients } from '../mail/addresses'
import type { MailMessage } from '../mail/pager/normalize'
import { useAppUpdater } from './appUpdater'
import { dispatchComposerCommand, type ComposerCommand } from './composerCommands'
import { deleteQuestion, deletesPermanently } from './deleteQuestion'
import { confirmAction } from './dialog'
import { setCheckboxSize, setHideSidebarLabels, setStreamlinedMode, useMailboxViewPreferences } from './mailboxViewPreferences'
import { openSettingsWindow, type SettingsTab } from './openSettings'
import { layerRefusal, type LayerRequest } from './pageIsolation'
import { showShortcutHelp } from './shortcutHelp'
import type { StatusTone } from './statusLine'
import { toggleRecordingFromMenu } from './supportRecording'
import { takeWindowScreenshot } from './windowScreenshot'

export const MENU_ACTION_EVENT = 'ostrafen:menu-action'

export interface MessageTarget {
  mailboxAccountId?: string | null
}

/** What the menu and the page's shortcuts use of the mail store. */
export interface MenuStore {
  readonly isAuthenticated: boolean
  readonly isComposing: boolean
  readonly currentMessage: MailMessage | null
  readonly currentFolder: string
  readonly accounts: readonly unknown[]
  showStatus(text: string, tone?: StatusTone): void
  openFolder(folder: string): Promise<unknown>
  openAllInboxes(folder?: string): Promise<unknown>
  refreshMessages(): Promise<unknown>
  startComposing(): void
  startAddInboxFlow(): Promise<unknown>
  startReply(message: MailMessage, replyAll?: boolean): void
  startForward(message: MailMessage): void
  toggleStarred(id: string, options?: MessageTarget): Promise<unknown>
  archiveMessage(id: string, options?: MessageTarget): Promise<unknown>
  markAsSpam(id: string, options?: MessageTarget): Promise<unknown>
  deleteMessage(id: string, options?: MessageTarget): Promise<unknown>
}

export interface MenuContext {
  store: MenuStore
  /** Focuses the message detail, the list or the main region, after the next render. */
  focusMainRegion(): unknown
}

export const COMPOSER_GUARD_TEXT = 'Open a new message first to use composer actions.'
export const MESSAGE_GUARD_TEXT = 'Select a message first.'
export const REPLY_ALL_REFUSAL = 'Reply All is only available when a message has multiple recipients.'
export const ALL_INBOXES_REFUSAL = 'Connect more than one inbox to use All Inboxes.'

export const REFRESH_ANNOUNCEMENT = 'Refreshing messages'
export const COMPOSE_ANNOUNCEMENT = 'Opening compose email'

// --------------------------------------------------- save without composer

// The menu's Ctrl+S takes the key before the page does. With no composer
// open, the message list (while shown) stars its focused row with it, as the
// same key does in a browser; the handler says whether it took the key.
let listSaveHandler: (() => boolean) | null = null

/** Registers the message list's handler; the result unregisters it. */
export function registerListSaveHandler(handler: () => boolean): () => void {
  listSaveHandler = handler
  return () => {
    if (listSaveHandler === handler) listSaveHandler = null
  }
}

// ----------------------------------------------------------------- guards

function mailboxGuard(ctx: MenuContext, refusal: string): boolean {
  if (ctx.store.isAuthenticated) return true
  ctx.store.showStatus(refusal, 'info')
  return false
}

function composerCommand(ctx: MenuContext, command: ComposerCommand): void {
  if (!ctx.store.isComposing) {
    ctx.store.showStatus(COMPOSER_GUARD_TEXT, 'info')
    return
  }
  dispatchComposerCommand(command)
}

function withMessage(ctx: MenuContext, act: (message: MailMessage) => unknown): unknown {
  const message = ctx.store.currentMessage
  if (!message) {
    ctx.store.showStatus(MESSAGE_GUARD_TEXT, 'info')
    return undefined
  }
  return act(message)
}

/** An open layer that does not admit `request` says why, and nothing opens. */
export function refusedByLayer(store: Pick<MenuStore, 'showStatus'>, request: LayerRequest): boolean {
  const reason = layerRefusal(request)
  if (reason) store.showStatus(reason, 'info')
  return reason !== null
}

const targetOf = (message: MailMessage): MessageTarget => ({ mailboxAccountId: message.mailbox_account_id ?? null })

// --------------------------------------------------------------- actions

/** Announces and opens a folder; the menu waits for it and then focuses the main region. */
export async function openFolderFromMenu(ctx: MenuContext, folder: string): Promise<void> {
  announceToScreenReader(folderOpening(folder))
  try {
    await ctx.store.openFolder(folder)
    await ctx.focusMainRegion()
  } catch (error) {
    console.warn(`[Ostrafen] Failed to open ${folder} from the menu:`, error)
  }
}

async function openAllInboxesFromMenu(ctx: MenuContext): Promise<void> {
  if (ctx.store.accounts.length <= 1) {
    ctx.store.showStatus(ALL_INBOXES_REFUSAL, 'info')
    return
  }
  announceToScreenReader(ALL_INBOXES_OPENING)
  try {
    await ctx.store.openAllInboxes('inbox')
    await ctx.focusMainRegion()
  } catch (error) {
    console.warn('[Ostrafen] Failed to open all inboxes from the menu:', error)
  }
}

function settingsFromMenu(ctx: MenuContext, refusal: string, tab: SettingsTab): void {
  if (mailboxGuard(ctx, refusal) && !refusedByLayer(ctx.store, 'settings')) openSettingsWindow(tab)
}

function folderFromMenu(ctx: MenuContext, folder: string): Promise<void> | undefined {
  if (!mailboxGuard(ctx, `Connect an inbox before opening ${folder}.`)) return undefined
  return openFolderFromMenu(ctx, folder)
}

function setAppearanceMode(mode: AppearanceMode): void {
  if (settings.value.autoDarkMode) updateSetting('autoDarkMode', false)
  updateSetting('appearanceMode', mode)
}

type BooleanSettingKey =
  | 'solVista'
  | 'screenReaderMode'
  | 'alwaysPreferPlainText'
  | 'highContrast'
  | 'reduceMotion'
  | 'readableFont'
  | 'textSpacing'
  | 'soundEnabled'
  | 'autoDarkMode'

const flip = (key: BooleanSettingKey) => () => updateSetting(key, !settings.value[key])
const flipAppearance = (key: 'largerControls' | 'strongerBorders' | 'reduceTransparency') => () =>
  updateAppearancePreference(key, !settings.value.appearance[key])

async function checkForUpdatesFromMenu(ctx: MenuContext): Promise<void> {
  const updater = useAppUpdater()
  await updater.checkForUpdates()
  const message = updater.message.value
  if (!message) return
  const status = updater.status.value
  announceToScreenReader(message, status === 'error' ? 'assertive' : 'polite')
  if (!ctx.store.isAuthenticated) return
  ctx.store.showStatus(message, status === 'error' ? 'error' : status === 'available' ? 'success' : 'info')
  if ((status === 'available' || status === 'ready-to-restart') && !layerRefusal('settings')) openSettingsWindow('account')
}

async function deleteAfterConfirmation(ctx: MenuContext, message: MailMessage): Promise<void> {
  // Unlike the list's "d" and the detail's button, the menu item would delete
  // at once; it asks the same question they ask.
  const sender = getSenderName(message.from ?? '').trim() || 'an unknown sender'
  const confirmed = await confirmAction(deleteQuestion(`from ${sender}`, deletesPermanently(message, ctx.store.currentFolder)))
  if (confirmed) await ctx.store.deleteMessage(message.id, targetOf(message))
}

const ACTIONS = {
  'app.open-settings': (c) => settingsFromMenu(c, 'Connect an inbox before opening Settings.', 'account'),
  'app.open-accessibility-settings': (c) =>
    settingsFromMenu(c, 'Connect an inbox before opening Accessibility Settings.', 'accessibility'),
  'app.open-appearance-settings': (c) =>
    settingsFromMenu(c, 'Connect an inbox before opening Appearance Settings.', 'appearance'),
  'app.check-for-updates': (c) => checkForUpdatesFromMenu(c),
  'file.new-message': (c) => {
    if (!mailboxGuard(c, 'Connect an inbox before composing a message.') || refusedByLayer(c.store, 'composer')) return
    announceToScreenReader(COMPOSE_ANNOUNCEMENT)
    c.store.startComposing()
  },
  'file.add-inbox': (c) => (refusedByLayer(c.store, 'add-inbox') ? undefined : c.store.startAddInboxFlow()),
  'file.save-draft': (c) => {
    if (!c.store.isComposing && listSaveHandler?.()) return
    composerCommand(c, 'save')
  },
  'file.send-message': (c) => composerCommand(c, 'send'),
  'file.close-composer': (c) => composerCommand(c, 'close'),
  'file.refresh': (c) => {
    if (!mailboxGuard(c, 'Connect an inbox before refreshing messages.')) return
    announceToScreenReader(REFRESH_ANNOUNCEMENT)
    // The store reports a failed refresh on its status line.
    c.store.refreshMessages().catch(() => undefined)
  },
  'view.folder-inbox': (c) => folderFromMenu(c, 'inbox'),
  'view.folder-sent': (c) => folderFromMenu(c, 'sent'),
  'view.folder-drafts': (c) => folderFromMenu(c, 'drafts'),
  'view.folder-starred': (c) => folderFromMenu(c, 'starred'),
  'view.folder-all-inboxes': (c) =>
    mailboxGuard(c, 'Connect an inbox before opening All Inboxes.') ? openAllInboxesFromMenu(c) : undefined,
  'view.toggle-streamlined-mode': () => setStreamlinedMode(!useMailboxViewPreferences().preferences.streamlinedMode),
  'view.toggle-hide-sidebar-labels': () =>
    setHideSidebarLabels(!useMailboxViewPreferences().preferences.hideSidebarLabels),
  'view.toggle-large-inbox-checkboxes': () =>
    setCheckboxSize(useMailboxViewPreferences().preferences.checkboxSize === 'large' ? 'small' : 'large'),
  'tools.toggle-support-recording': () => toggleRecordingFromMenu(),
  'tools.take-window-screenshot': () => takeWindowScreenshot({ respectToggle: true, announceDisabled: true }),
  'message.reply': (c) => withMessage(c, (m) => refusedByLayer(c.store, 'composer') || c.store.startReply(m, false)),
  'message.reply-all': (c) =>
    withMessage(c, (m) => {
      if (!hasSeveralRecipients(m)) {
        c.store.showStatus(REPLY_ALL_REFUSAL, 'info')
        return
      }
      if (!refusedByLayer(c.store, 'composer')) c.store.startReply(m, true)
    }),
  'message.forward': (c) => withMessage(c, (m) => refusedByLayer(c.store, 'composer') || c.store.startForward(m)),
  'message.toggle-star': (c) => withMessage(c, (m) => c.store.toggleStarred(m.id, targetOf(m))),
  'message.archive': (c) => withMessage(c, (m) => c.store.archiveMessage(m.id, targetOf(m))),
  'message.mark-spam': (c) => withMessage(c, (m) => c.store.markAsSpam(m.id, targetOf(m))),
  'message.delete': (c) => withMessage(c, (m) => deleteAfterConfirmation(c, m)),
  'accessibility.toggle-solvista': flip('solVista'),
  'accessibility.toggle-screen-reader-mode': flip('screenReaderMode'),
  'accessibility.toggle-read-messages-plain-text': flip('alwaysPreferPlainText'),
  'accessibility.toggle-new-compose-plain-text': () =>
    updateSetting('defaultComposeMode', settings.value.defaultComposeMode === 'plainText' ? 'formatting' : 'plainText'),
  'accessibility.toggle-high-contrast': flip('highContrast'),
  'accessibility.toggle-reduce-motion': flip('reduceMotion'),
  'accessibility.toggle-readable-font': flip('readableFont'),
  'accessibility.toggle-text-spacing': flip('textSpacing'),
  'accessibility.toggle-sound-effects': flip('soundEnabled'),
  'accessibility.toggle-auto-dark-mode': flip('autoDarkMode'),
  'accessibility.toggle-larger-controls': flipAppearance('largerControls'),
  'accessibility.toggle-stronger-borders': flipAppearance('strongerBorders'),
  'accessibility.toggle-reduce-transparency': flipAppearance('reduceTransparency'),
  'appearance.set-light': () => setAppearanceMode('light'),
  'appearance.set-warm': () => setAppearanceMode('warm'),
  'appearance.set-dark': () => setAppearanceMode('dark'),
  'help.show-keyboard-shortcuts': (c) => (refusedByLayer(c.store, 'shortcut-help') ? undefined : showShortcutHelp()),
  'help.open-guide': (c) => settingsFromMenu(c, 'Connect an inbox before opening the Ostrafen guide.', 'guide'),
} satisfies Record<string, (ctx: MenuContext) => unknown>

/** The id of a menu item, and of the command it runs. */
export type MenuActionId = keyof typeof ACTIONS

export const isMenuActionId = (id: unknown): id is MenuActionId =>
  typeof id === 'string' && Object.prototype.hasOwnProperty.call(ACTIONS, id)

/** Runs a menu item's command, for the menu or a key; resolves when it is done and never fails. */
export async function runMenuCommand(id: MenuActionId, ctx: MenuContext): Promise<void> {
  try {
    await ACTIONS[id](ctx)
  } catch (error) {
    console.warn(`[Ostrafen] Menu action ${id} failed:`, error)
  }
}

/**
 * Carries out the menu action of an "ostrafen:menu-action" payload. A payload
 * without a string `action`, and ids the page does not know, change nothing.
 * Resolves when the action is done (actions are not serialised).
 */
export async function runMenuAction(payload: unknown, ctx: MenuContext): Promise<void> {
  const action = payload !== null && typeof payload === 'object' ? (payload as { action?: unknown }).action : undefined
  if (isMenuActionId(action)) await runMenuCommand(action, ctx)
}
