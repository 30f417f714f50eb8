// The mailbox's folders, one table for every view: their keys in order, what
// each is called and shown with, what is said when the menu or a shortcut
// opens one, and how a folder outside the table is named. Plain data: any
// layer may read it.

interface Folder {
  key: string
  label: string
  icon: string
  /** Said when the menu or a shortcut opens the folder. */
  opening?: string
}

const FOLDERS = [
  { key: 'inbox', label: 'Inbox', icon: '📥', opening: 'Switching to inbox' },
  { key: 'sent', label: 'Sent', icon: '📤', opening: 'Switching to sent messages' },
  { key: 'drafts', label: 'Drafts', icon: '📝', opening: 'Switching to drafts' },
  { key: 'starred', label: 'Starred', icon: '⭐', opening: 'Switching to starred messages' },
  { key: 'unread', label: 'Unread', icon: '🔴' },
  { key: 'spam', label: 'Spam', icon: '🚫' },
  { key: 'archive', label: 'Archive', icon: '🗄️' },
  { key: 'trash', label: 'Trash', icon: '🗑️' },
] as const satisfies readonly Folder[]

export type StandardFolder = (typeof FOLDERS)[number]['key']

/** The standard folders in their order. */
export const STANDARD_FOLDERS: readonly StandardFolder[] = FOLDERS.map((folder) => folder.key)

/** "all" stands for All Inboxes where a folder is named. */
export const ALL_INBOXES_LABEL = 'All Inboxes'
export const ALL_INBOXES_OPENING = 'Switching to all inboxes'

const byKey = new Map<string, Folder>(FOLDERS.map((folder) => [folder.key, folder]))

/** The folder's name; a key outside the table is shown with its first letter in upper case. */
export function folderLabel(key: string): string {
  if (key === 'all') return ALL_INBOXES_LABEL
  return byKey.get(key)?.label ?? (key ? key[0].toUpperCase() + key.slice(1) : key)
}

/** The sidebar's icon of a standard folder; empty for any other key. */
export const folderIcon = (key: string): string => byKey.get(key)?.icon ?? ''

/** What is said when the menu or a shortcut opens the folder; empty for a folder they do not open. */
export const folderOpening = (key: string): string => byKey.get(key)?.opening ?? ''
