// The shapes the mailbox pager and the mailbox cache both hold: one message
// as every view reads it, a page as the service sends it, and the snapshot
// of a shown folder or search, and the pager's internals its message side
// shares. Types only, so the modules share them without importing each other.
import type { Ref, ShallowRef } from 'vue'
import type { ApiInit } from '../api/mailApi'
import type { MailboxContext } from './pager/keys'

export interface AttachmentInfo {
  filename: string
  mime_type: string
  size: number
  attachment_id?: string
  attachment_index?: number
  content_id?: string
  is_inline?: boolean
  content_location?: string
}

export interface CalendarInvite {
  ics_text: string
  method?: string
  summary_hint?: string
}

export interface MailMessage {
  id: string
  thread_id: string
  subject: string
  from: string
  to: string
  cc: string
  bcc: string
  date: string
  timestamp: string
  body_text: string
  body_html: string
  snippet: string
  labels: string[]
  attachments: AttachmentInfo[]
  size_estimate: number
  is_unread: boolean
  is_starred: boolean
  is_important: boolean
  is_preview: boolean
  calendar_invites?: CalendarInvite[]
  attachment_count?: number
  /** Set in merged views so that actions reach the right inbox. */
  mailbox_account_id?: string
  mailbox_account_email?: string
  mailbox_account_provider?: string
  /** The folder a pooled copy was collected under. */
  mailbox_source_folder?: string
}

/** A page of a folder or search as the service sends it. */
export interface MessagePage {
  messages?: unknown[]
  nextPageToken?: string | null
  resultSizeEstimate?: number
  [key: string]: unknown
}

export interface MailProfile {
  email?: string
  [key: string]: unknown
}

export interface MailLabel {
  id: string
  name: string
  type?: string
  [key: string]: unknown
}

/** Page number (decimal text) to its messages. */
export type PageCache = Record<string, MailMessage[]>
/** Page number (decimal text) to the token that starts it; page 1 is null unless started at a token. */
export type PageStartTokens = Record<string, string | null>

export interface MailboxSnapshot {
  cachedAt: number
  profile: MailProfile | null
  labels: MailLabel[]
  pageSize: number
  currentPage: number
  knownLastPage: number | null
  resultSizeEstimate: number
  pageCache: PageCache
  pageStartTokens: PageStartTokens
}

export interface PagingSummary {
  pagesLoaded: number
  messageCount: number
  hasMore: boolean
  resultSizeEstimate: number
}

export type RouteLatch = 'unknown' | 'available' | 'unavailable'
/** Whether the unified and bootstrap routes of the service exist. */
export interface RouteLatches {
  unified: RouteLatch
  bootstrap: RouteLatch
}

/** Internals shared with the message side of the pager (same instance). */
export interface PagerCore {
  userProfile: ShallowRef<MailProfile | null>
  labels: ShallowRef<MailLabel[]>
  currentMessage: ShallowRef<MailMessage | null>
  context: ShallowRef<MailboxContext>
  pageSize: Ref<number>
  pageCache: ShallowRef<PageCache>
  totalMessagesEstimate: Ref<number>
  searchBridge: ShallowRef<MailMessage[]>
  snapshots: Map<string, MailboxSnapshot>
  latches: RouteLatches
  shownKey(): string
  generation(): number
  request<T>(endpoint: string, init: ApiInit, foreground: boolean): Promise<T>
  saveLive(): void
  saveSnapshot(key: string, snapshot: MailboxSnapshot): void
  snapshotsChanged(): void
  readSnapshot(key: string, pageSize: number, allowStale: boolean): Promise<MailboxSnapshot>
  runBackgroundPaging(context: MailboxContext, limit?: number): Promise<PagingSummary>
  queueFolderWarmup(folderKeys: string[], pageSize: number): void
  /** Empties memory snapshots and pending writes, aborts loads, stops timers; stored snapshots stay. */
  dropRuntimeCaches(): void
}
