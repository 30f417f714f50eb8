// The settings views' rules that hold without a page: when the account forms
// may be sent, how a typed colour is kept, what Reset to Defaults writes and
// in which order, and the sentences the Account tab speaks.
import type { AccessibilitySettingKey, AccessibilitySettingsRecord } from '../../a11y/accessibilitySettings'
import { normalizeHexColor } from '../../a11y/accessibilitySettings'
import { ALL_INBOXES_ID } from '../../services/inboxRegistry'
import { isLongEnoughPassword } from '../account/accountForms'

const normalizedEmail = (value: string | null | undefined) => String(value ?? '').trim().toLowerCase()

/** A new address that differs from the current one (letter case aside) and the password to confirm it. */
export function emailChangeReady(input: { newEmail: string; currentEmail: string | null | undefined; password: string }): boolean {
  const next = normalizedEmail(input.newEmail)
  return next !== '' && next.includes('@') && next !== normalizedEmail(input.currentEmail) && input.password !== ''
}

/** The current password, a new one of at least 8 characters and the same again. */
export function passwordChangeReady(input: { currentPassword: string; newPassword: string; confirmation: string }): boolean {
  return input.currentPassword !== '' && isLongEnoughPassword(input.newPassword) && input.confirmation === input.newPassword
}

/**
 * A typed colour as it is kept: "#rrggbb" in lower case, six digits without
 * the sign get it; anything else goes back to the stored colour. `changed`
 * tells whether the kept value differs from the stored one and must be written.
 */
export function committedColour(pending: string, stored: string): { value: string; changed: boolean } {
  const value = normalizeHexColor(pending, stored)
  return { value, changed: value !== stored.toLowerCase() }
}

type Write = { [K in AccessibilitySettingKey]: [K, AccessibilitySettingsRecord[K]] }[AccessibilitySettingKey]

/** What Reset to Defaults writes, in order. Light, not the first-run dark; the dark-mode schedule stays. */
export const ACCESSIBILITY_RESET_WRITES: readonly Write[] = [
  ['solVista', false],
  ['appearanceMode', 'light'],
  ['autoDarkMode', false],
  ['highContrast', false],
  ['fontSize', 'normal'],
  ['readableFont', false],
  ['textSpacing', false],
  ['readingWidth', 'default'],
  ['reduceMotion', false],
  ['soundEnabled', true],
  ['screenReaderMode', false],
  ['alwaysPreferPlainText', false],
  ['defaultComposeMode', 'plainText'],
  ['autoReadMessage', false],
  ['speechRate', 'normal'],
  ['windowScreenshotShortcutEnabled', false],
  ['windowScreenshotShortcut', 'Alt + Shift + S'],
  ['windowScreenshotCopyToClipboard', true],
  ['windowScreenshotFeedbackMode', 'spoken'],
  ['screenshotSaveDirectory', ''],
]

export const ACCESSIBILITY_RESET_DONE = 'Accessibility settings reset to defaults'

export interface ResetOperations {
  updateSetting<K extends AccessibilitySettingKey>(key: K, value: AccessibilitySettingsRecord[K], options: { announce: false }): void
  resetAppearanceSettings(options: { announce: false }): void
  resetSidebarFolderVisibility(options: { announce: false }): void
  resetSidebarFolderOrder(options: { announce: false }): void
  setCheckboxSize(size: 'small', options: { announce: false }): void
  announceToScreenReader(text: string): void
  playSuccessSound(): void
}

/** Every write silent, then one announcement and the success cue. */
export function resetAccessibilityToDefaults(ops: ResetOperations): void {
  for (const [key, value] of ACCESSIBILITY_RESET_WRITES) ops.updateSetting(key, value as never, { announce: false })
  ops.resetAppearanceSettings({ announce: false })
  ops.resetSidebarFolderVisibility({ announce: false })
  ops.resetSidebarFolderOrder({ announce: false })
  ops.setCheckboxSize('small', { announce: false })
  ops.announceToScreenReader(ACCESSIBILITY_RESET_DONE)
  ops.playSuccessSound()
}

// ------------------------------------------------------------ account texts

interface NamedAccount {
  id: string
  userEmail: string
}

export function defaultMailboxMessage(choice: string, accounts: readonly NamedAccount[]): string {
  if (choice === ALL_INBOXES_ID) return 'Default mailbox set to All Inboxes.'
  const account = accounts.find((a) => a.id === choice)
  return `Default mailbox set to ${account?.userEmail ?? 'the selected inbox'}.`
}

export function defaultSenderMessage(choice: string, accounts: readonly NamedAccount[]): string {
  const account = accounts.find((a) => a.id === choice)
  return account ? `Default send-from mailbox set to ${account.userEmail}.` : 'Default send-from mailbox updated.'
}

export function autoRefreshSwitchName(minutes: number): string {
  return `Auto-refresh messages every ${minutes} minute${minutes > 1 ? 's' : ''}`
}
