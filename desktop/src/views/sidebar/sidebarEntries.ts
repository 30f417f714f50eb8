// The sidebar's entries and the names they are read by: folders with their
// counts and badges, the mailbox's own labels, the avatar and the mailbox
// switcher. Pure, so the names are checked without a page.
import type { SidebarFolderKey } from '../../a11y/accessibilitySettings'
import { providerLabel } from '../../services/providerLabels'
import { FOLDER_LABELS } from '../../stores/shared'

export interface FolderEntry {
  folder: string
  label: string
  icon: string
}

const FOLDER_ICONS: Readonly<Record<string, string>> = {
  inbox: '📥',
  starred: '⭐',
  sent: '📤',
  drafts: '📝',
  unread: '🔴',
  spam: '🚫',
  archive: '🗄️',
  trash: '🗑️',
}

/** The folders the sidebar can show, named as everywhere else in the mailbox. */
export const SIDEBAR_FOLDERS: Readonly<Record<string, FolderEntry>> = Object.freeze(
  Object.fromEntries(Object.entries(FOLDER_ICONS).map(([folder, icon]) => [folder, { folder, label: FOLDER_LABELS[folder], icon }])),
)

/** A folder's name in sidebar texts; unknown keys read with blanks for underscores. */
export function sidebarFolderName(folder: string): string {
  return Object.hasOwn(FOLDER_LABELS, folder) ? FOLDER_LABELS[folder] : folder.replace(/_/g, ' ')
}

export function folderCount(counts: Readonly<Record<string, unknown>> | null | undefined, folder: string): number {
  const value = Number(counts?.[folder])
  return Number.isFinite(value) ? value : 0
}

export interface Badge {
  text: string
  name: string
}

export const inboxButtonName = (count: number): string => (count > 0 ? `Inbox, ${count} unread messages` : 'Inbox')

export const inboxBadge = (count: number): Badge | null => (count > 0 ? { text: String(count), name: `${count} unread messages` } : null)

const COUNTED = new Set(['spam', 'trash'])

export function optionalFolderName(folder: string, count: number): string {
  const label = sidebarFolderName(folder)
  if (folder === 'drafts') return 'Draft messages'
  if (COUNTED.has(folder) && count > 0) return `${label}, ${count} messages`
  return `${label} messages`
}

/**
 * The words a folder button shows. They must stand in its name, which voice
 * control users speak to press it: Drafts, named "Draft messages", shows "Draft".
 */
export const visibleFolderLabel = (folder: string): string => (folder === 'drafts' ? 'Draft' : sidebarFolderName(folder))

/** Spam and Trash show their count only while open. */
export function optionalFolderBadge(folder: string, count: number, active: boolean): Badge | null {
  return COUNTED.has(folder) && active && count > 0 ? { text: String(count), name: `${count} messages` } : null
}

export function visibleOptionalFolders(
  order: readonly SidebarFolderKey[],
  visibility: Readonly<Partial<Record<string, unknown>>>,
): SidebarFolderKey[] {
  return order.filter((folder) => visibility[folder] === true)
}

export interface SidebarLabel {
  id: string
  name: string
  type?: string
}

const SYSTEM_LABEL_IDS = new Set(['INBOX', 'SENT', 'DRAFT', 'SPAM', 'TRASH', 'STARRED', 'UNREAD', 'IMPORTANT'])
export const MAX_SIDEBAR_LABELS = 10

/** The mailbox's own labels, at most ten. */
export function displayLabels(labels: readonly SidebarLabel[] | null | undefined): SidebarLabel[] {
  return (labels ?? []).filter((l) => l.type === 'user' && !SYSTEM_LABEL_IDS.has(l.id)).slice(0, MAX_SIDEBAR_LABELS)
}

export function avatarLetter(allInboxes: boolean, userEmail: string | null | undefined): string {
  if (allInboxes) return 'A'
  return userEmail ? userEmail[0].toUpperCase() : '?'
}

export function allFilesName(allInboxes: boolean, currentFolder: string): string {
  return allInboxes
    ? 'All files. Lists attachments from messages in the combined all-inboxes view.'
    : `All files. Lists attachments from messages in your ${sidebarFolderName(currentFolder)} folder.`
}

export const inboxCountLine = (n: number): string => `Latest messages from ${n} ${n === 1 ? 'inbox' : 'inboxes'}`

export const SWITCHING_LINE = 'Switching...'

export const allInboxesEntry = (connected: number, switching: boolean) => ({
  line: switching ? SWITCHING_LINE : `${connected} connected`,
  name: `All Inboxes. ${switching ? 'Switching now.' : `${connected} connected inboxes.`}`,
})

export const accountEntry = (email: string, provider: string, switching: boolean) => ({
  line: switching ? SWITCHING_LINE : providerLabel(provider),
  name: `${email}. ${switching ? 'Switching now.' : `${providerLabel(provider)} account.`}`,
})

export const HIDDEN_FOLDER_NOTICE = 'That folder was hidden from the sidebar. Inbox is now open.'
