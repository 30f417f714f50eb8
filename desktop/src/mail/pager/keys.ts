// Folder keys, mailbox contexts and the keys their pages and snapshots are
// kept under. A scoped folder key is a plain folder ("inbox"), "all:<folder>"
// (All Inboxes) or "acct:<percent-encoded account id>:<folder>".

import { STANDARD_FOLDERS } from '../folders'

export const DEFAULT_PAGE_SIZE = 25

export type FolderScope = 'plain' | 'all' | 'account'

export interface FolderContext {
  type: 'folder'
  /** Scoped folder key. */
  folder: string
  maxResults: number
}

export interface QueryContext {
  type: 'query'
  query: string
  maxResults: number
  /** Plain folder the search runs in, or none for the whole mailbox. */
  folder?: string
  /** Account key of the inbox searched, when the search runs in one (its results are that inbox's alone). */
  account?: string
}

export type MailboxContext = FolderContext | QueryContext

const ACCOUNT_KEY = /^acct:([^:]*):(.+)$/

export function folderScope(key: string): FolderScope {
  if (key.startsWith('all:')) return 'all'
  const match = ACCOUNT_KEY.exec(key)
  return match && !match[2].includes(':') ? 'account' : 'plain'
}

/** The last part of a scoped key. */
export function plainFolderOf(key: string): string {
  const at = key.lastIndexOf(':')
  return at < 0 ? key : key.slice(at + 1)
}

/** The same scope (and account) as `key`, on another folder. */
export function rescopeFolderKey(key: string, folder: string): string {
  const plain = plainFolderOf(folder)
  switch (folderScope(key)) {
    case 'all':
      return `all:${plain}`
    case 'account':
      return `acct:${ACCOUNT_KEY.exec(key)![1]}:${plain}`
    default:
      return plain
  }
}

/** The account folder key of an inbox id ("yahoo:a@x.org") and a folder. */
export function accountFolderKey(accountId: string, folder: string): string {
  return `acct:${encodeURIComponent(accountId)}:${folder}`
}

/** The key itself, then the standard folders in its scope, without repeats. */
export function warmupFolderKeys(key: string): string[] {
  return [...new Set([key, ...STANDARD_FOLDERS.map((folder) => rescopeFolderKey(key, folder))])]
}

export function folderContext(folder: string, maxResults = DEFAULT_PAGE_SIZE): FolderContext {
  return { type: 'folder', folder, maxResults }
}

/** A search in `folder`; a folder of one inbox keeps that inbox with the search. */
export function queryContext(query: string, maxResults = DEFAULT_PAGE_SIZE, folder?: string): QueryContext {
  const context: QueryContext = { type: 'query', query, maxResults }
  if (!folder) return context
  context.folder = plainFolderOf(folder)
  if (folderScope(folder) === 'account') context.account = ACCOUNT_KEY.exec(folder)![1]
  return context
}

export function contextKey(context: MailboxContext): string {
  if (context.type === 'folder') return `folder:${context.folder}:pageSize:${context.maxResults}`
  // Two inboxes' searches for the same words are two result lists.
  const inbox = context.account !== undefined ? `acct:${context.account}:` : ''
  return `query:${inbox}${context.folder || 'all'}:${context.query}:pageSize:${context.maxResults}`
}

export function pageKey(contextKeyText: string, page: number): string {
  return `${contextKeyText}:page:${page}`
}

/** Which inbox a context shows: "acct:<account key>", "all" for All Inboxes, else empty. */
export function contextInbox(context: MailboxContext): string {
  if (context.type === 'query') return context.account !== undefined ? `acct:${context.account}` : ''
  switch (folderScope(context.folder)) {
    case 'all':
      return 'all'
    case 'account':
      return `acct:${ACCOUNT_KEY.exec(context.folder)![1]}`
    default:
      return ''
  }
}

/** The plain folder a context reads: the folder's, or a search's folder when it has one. */
export function contextFolder(context: MailboxContext): string | undefined {
  return context.type === 'folder' ? plainFolderOf(context.folder) : context.folder
}
