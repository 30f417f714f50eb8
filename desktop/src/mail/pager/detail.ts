// The message side of the pager, on the same instance's state: full
// messages from the fastest place that has them, spread into every copy;
// background loads of full messages deep in a folder; flag, move and delete
// actions with their local effects; sending; the pools of cached messages.
import { providerApiPrefix } from '../../api/mailApi'
import * as cache from '../mailboxCache'
import {
  DEFAULT_PAGE_SIZE,
  contextFolder,
  contextKey,
  folderContext,
  folderScope,
  plainFolderOf,
  rescopeFolderKey,
  warmupFolderKeys,
  type MailboxContext,
} from './keys'
import type { MailLabel, MailProfile, PageCache, PagerCore } from '../mailboxTypes'
import { getSenderEmail, getSenderName } from '../addresses'
import { quotedDateText } from '../mailDate'
import { debugLine, isMissingRoute } from './failures'
import {
  isFullMessage,
  isInventoryMissing,
  mergeMessage,
  messagesInPageOrder,
  normalizeMessage,
  type MailMessage,
} from './normalize'

export const PREVIEW_ONLY_TEXT = 'Provider returned message preview instead of full content. Please try again.'
const HYDRATION_EVERY = 5
const BATCH = 3

export interface FullMessageOptions {
  /** The context the message belongs to; the shown one by default. */
  context?: MailboxContext
  /** The message becomes the open one. */
  activate?: boolean
  /** A copy whose attachment list is missing counts as not full. */
  attachmentInventory?: boolean
}

/** The request record of sending and of saving a draft. */
export interface SendEmailRequest {
  to: string
  subject: string
  body: string
  cc?: string | null
  bcc?: string | null
  is_html?: boolean
  attachments?: { filename: string; content_base64?: string; mime_type?: string; [key: string]: unknown }[] | null
  [key: string]: unknown
}

export interface SendResult {
  success: boolean
  message_id?: string | null
  thread_id?: string | null
  [key: string]: unknown
}

interface FlagChange {
  path: string
  fields: Partial<Pick<MailMessage, 'is_unread' | 'is_starred'>>
  remove: string[]
  add: string[]
}

const FLAG_CHANGES = {
  markAsRead: { path: 'mark-read', fields: { is_unread: false }, remove: ['UNREAD'], add: [] },
  markAsUnread: { path: 'mark-unread', fields: { is_unread: true }, remove: [], add: ['UNREAD'] },
  starMessage: { path: 'star', fields: { is_starred: true }, remove: [], add: ['STARRED'] },
  unstarMessage: { path: 'unstar', fields: { is_starred: false }, remove: ['STARRED'], add: [] },
} satisfies Record<string, FlagChange>

// --- text helpers ----------------------------------------------------------

export function getMessagePreview(message: Pick<MailMessage, 'body_text' | 'snippet'>, length = 100): string {
  const text = message.body_text || message.snippet || ''
  return text.length > length ? `${text.slice(0, length)}...` : text
}

// --- label and folder rules -----------------------------------------------

const upperLabels = (message: MailMessage) => new Set(message.labels.map((label) => label.toUpperCase()))

function folderFromLabels(message: MailMessage): string | undefined {
  const labels = upperLabels(message)
  if (labels.has('SPAM') || labels.has('JUNK')) return 'spam'
  if (labels.has('TRASH')) return 'trash'
  if (labels.has('DRAFT') || labels.has('DRAFTS')) return 'drafts'
  if (labels.has('SENT')) return 'sent'
  if (labels.has('INBOX')) return 'inbox'
  if (labels.has('STARRED') || message.is_starred) return 'starred'
  if (labels.has('UNREAD') || message.is_unread) return 'unread'
  return undefined
}

/** Whether a changed message still belongs on the pages of `context`. */
export function belongsToContext(message: MailMessage, context: MailboxContext): boolean {
  if (context.type === 'query' && !context.folder) return true
  const labels = upperLabels(message)
  switch (contextFolder(context)) {
    case 'inbox':
      return labels.has('INBOX')
    case 'sent':
      return labels.has('SENT')
    case 'drafts':
      return labels.has('DRAFT') || labels.has('DRAFTS')
    case 'starred':
      return message.is_starred
    case 'unread':
      return message.is_unread
    case 'spam':
      return labels.has('SPAM') || labels.has('JUNK')
    case 'trash':
      return labels.has('TRASH')
    default:
      return true
  }
}

function changeLabels(labels: string[], remove: string[], add: string[]): string[] {
  const set = new Set(labels.map((label) => label.toUpperCase()))
  for (const label of remove) set.delete(label)
  for (const label of add) set.add(label)
  return [...set]
}

const hasBody = (reply: unknown): boolean => {
  if (!reply || typeof reply !== 'object') return false
  const { body_text, body_html } = reply as { body_text?: unknown; body_html?: unknown }
  return `${typeof body_text === 'string' ? body_text : ''}${typeof body_html === 'string' ? body_html : ''}`.trim() !== ''
}

const succeeded = (reply: unknown) => !!reply && typeof reply === 'object' && (reply as { success?: unknown }).success === true

const FOLDER_KEY_OF_SNAPSHOT = /^folder:(.*):pageSize:\d+$/

/** Loads in groups of three, each group waiting for all of it; failures are one debug line each. */
async function inBatches(ids: string[], load: (id: string) => Promise<unknown>, skipped: string, goOn = () => true) {
  for (let i = 0; i < ids.length; i += BATCH) {
    if (!goOn()) return false
    await Promise.all(ids.slice(i, i + BATCH).map((id) => load(id).catch((failure) => debugLine(skipped, failure))))
  }
  return goOn()
}

/**
 * IMAP mailboxes number messages per folder, so an id names a message only
 * together with its folder ("unread" lists the inbox's own). Null where ids
 * are the whole mailbox's.
 */
export function idFolderOf(target: MailboxContext): string | null {
  const prefix = providerApiPrefix()
  if (prefix !== '/imap' && prefix !== '/apple') return null
  const folder = contextFolder(target) ?? 'inbox'
  return folder === 'unread' ? 'inbox' : folder
}

/** The key a full message is cached and joined under. */
export function messageCacheId(id: string, target: MailboxContext): string {
  const folder = idFolderOf(target)
  return folder ? `${folder}/${id}` : id
}

/** The folder a snapshot's ids belong to: the context key's folder, a search's folder, or the inbox. */
function idFolderOfSnapshotKey(key: string): string | null {
  const folderKey = FOLDER_KEY_OF_SNAPSHOT.exec(key)?.[1]
  if (folderKey !== undefined) return idFolderOf(folderContext(folderKey))
  const query = /^query:(?:acct:[^:]*:)?([^:]*):/.exec(key)
  const folder = query && query[1] !== 'all' ? query[1] : undefined
  return idFolderOf({ type: 'query', query: '', maxResults: DEFAULT_PAGE_SIZE, folder })
}

const uniqueIds = (messages: MailMessage[]) => [...new Set(messages.map((m) => m.id).filter(Boolean))]

export type MessageOperations = ReturnType<typeof createMessageOperations>

export function createMessageOperations(core: PagerCore) {
  const detailLoads = new Map<string, Promise<MailMessage>>()
  const finishedHydrations = new Set<string>()
  const runningHydrations = new Set<string>()

  function findShown(id: string, target: MailboxContext = core.context.value): MailMessage | null {
    if (idFolderOf(target) !== idFolderOf(core.context.value)) return null
    for (const list of Object.values(core.pageCache.value)) {
      const found = list.find((message) => message.id === id)
      if (found) return found
    }
    const open = core.currentMessage.value
    return open && open.id === id ? open : null
  }

  // --- full messages ---------------------------------------------------------

  /** A full message laid into every copy that holds its id; the merged copy is the result. */
  function spread(value: unknown, activate: boolean, target: MailboxContext): MailMessage {
    const full: MailMessage = { ...normalizeMessage(value), is_preview: false }
    const id = full.id
    // Where ids repeat across folders and inboxes, only copies of the same
    // folder of the inbox held now are the same message.
    const idFolder = idFolderOf(target)
    const sameMessageSpace = (key: string) =>
      idFolder === null ||
      (idFolderOfSnapshotKey(key) === idFolder && (cache.namespaceOfContextKey(key) ?? cache.defaultNamespace()) === cache.defaultNamespace())
    let merged: MailMessage | null = null
    const replaceIn = (pages: PageCache): PageCache | null => {
      let next: PageCache | null = null
      for (const [page, list] of Object.entries(pages)) {
        if (!list.some((message) => message.id === id)) continue
        next ??= { ...pages }
        next[page] = list.map((message) => {
          if (message.id !== id) return message
          const copy = mergeMessage(full, message)
          merged ??= copy
          return copy
        })
      }
      return next
    }
    const shownPages = sameMessageSpace(contextKey(core.context.value)) ? replaceIn(core.pageCache.value) : null
    if (shownPages) core.pageCache.value = shownPages
    for (const [key, snapshot] of [...core.snapshots]) {
      if (!sameMessageSpace(key)) continue
      const pages = replaceIn(snapshot.pageCache)
      if (pages) core.saveSnapshot(key, { ...snapshot, pageCache: pages, cachedAt: Date.now() })
    }
    const open = core.currentMessage.value
    const openIsThis = open?.id === id && (activate || sameMessageSpace(contextKey(core.context.value)))
    const result: MailMessage = merged ?? (openIsThis ? mergeMessage(full, open) : full)
    if (activate || openIsThis) core.currentMessage.value = result
    if (shownPages) core.saveLive()
    void cache.setMessage(result, messageCacheId(id, target))
    return result
  }

  async function fetchFull(id: string, target: MailboxContext, foreground: boolean): Promise<unknown> {
    const encoded = encodeURIComponent(id)
    const folder = target.type === 'folder' ? plainFolderOf(target.folder) : undefined
    // Without a folder the service reads the inbox: for folder-numbered ids
    // that is another message, unless the folder is the inbox's.
    const idFolder = idFolderOf(target)
    const retryWithoutFolder = idFolder === null || idFolder === 'inbox'
    const ask = async (route: string) => {
      if (folder) {
        try {
          const reply = await core.request<unknown>(`${route}/${encoded}?folder=${encodeURIComponent(folder)}`, {}, foreground)
          if (hasBody(reply) || !retryWithoutFolder) return reply
        } catch (failure) {
          if (!retryWithoutFolder) throw failure
          // asked again without the folder below
        }
      }
      return core.request<unknown>(`${route}/${encoded}`, {}, foreground)
    }
    let reply: unknown = null
    if (core.latches.unified !== 'unavailable' && target.type === 'folder') {
      try {
        reply = await ask('/sidecar/mailbox/messages')
      } catch (failure) {
        if (!isMissingRoute(failure)) throw failure
        core.latches.unified = 'unavailable'
      }
    }
    if (!hasBody(reply)) reply = await ask(`${providerApiPrefix()}/messages`)
    if (!hasBody(reply)) throw new Error(PREVIEW_ONLY_TEXT)
    return reply
  }

  /** The full form of a message: shown pages, the open message, the cache, a running load, then the service. */
  async function loadFullMessage(id: string, options: FullMessageOptions = {}): Promise<MailMessage> {
    const target = options.context ?? core.context.value
    const activate = !!options.activate
    const usable = (message: MailMessage | null): message is MailMessage =>
      isFullMessage(message) && !(options.attachmentInventory && isInventoryMissing(message))

    const found = findShown(id, target)
    if (usable(found)) {
      if (activate) core.currentMessage.value = found
      return found
    }
    if (found && (activate || core.currentMessage.value?.id === id)) core.currentMessage.value = found

    const cacheId = messageCacheId(id, target)
    const stored = await cache.getMessage(cacheId)
    if (stored && usable(normalizeMessage(stored))) return spread(stored, activate, target)

    const running = detailLoads.get(cacheId)
    if (running) {
      const result = await running
      if (activate) core.currentMessage.value = result
      return result
    }
    const load = (async () => spread(await fetchFull(id, target, activate), activate, target))()
    detailLoads.set(cacheId, load)
    try {
      return await load
    } finally {
      if (detailLoads.get(cacheId) === load) detailLoads.delete(cacheId)
    }
  }

  const getMessage = (id: string) => loadFullMessage(id, { activate: true })

  // --- background hydration ----------------------------------------------

  /** Every fifth page loads the full forms of its five pages, three at a time, once per range. */
  function hydrateAfterPageMove(page: number) {
    if (page < HYDRATION_EVERY || page % HYDRATION_EVERY !== 0) return
    const target = core.context.value
    if (target.type === 'folder' && folderScope(target.folder) === 'all') return
    const first = page - HYDRATION_EVERY + 1
    const key = `${core.shownKey()}:hydrate:${first}-${page}`
    if (finishedHydrations.has(key) || runningHydrations.has(key)) return
    const pages = core.pageCache.value
    const lists: MailMessage[] = []
    for (let p = first; p <= page; p++) {
      if (!pages[p]) return
      lists.push(...pages[p])
    }
    const ids = uniqueIds(lists.filter((message) => !isFullMessage(message)))
    runningHydrations.add(key)
    const startedAt = core.generation()
    void inBatches(
      ids,
      (id) => loadFullMessage(id, { context: target }),
      '[Email] Background message hydration skipped:',
      () => startedAt === core.generation() && runningHydrations.has(key),
    ).then((completed) => {
      if (completed) finishedHydrations.add(key)
      runningHydrations.delete(key)
    })
  }

  const needsInventory = (message: MailMessage) => !isFullMessage(message) || isInventoryMissing(message)

  async function hydrateCachedPagesForAttachmentInventory(): Promise<void> {
    const target = core.context.value
    if (target.type === 'folder' && folderScope(target.folder) === 'all') return
    const ids = uniqueIds(messagesInPageOrder(core.pageCache.value).filter(needsInventory))
    await inBatches(
      ids,
      (id) => loadFullMessage(id, { context: target, attachmentInventory: true }),
      '[Email] Attachment inventory hydration skipped:',
    )
  }

  const shownScopeKey = () => {
    const shown = core.context.value
    return shown.type === 'folder' ? shown.folder : 'inbox'
  }

  async function hydrateAttachmentInventoryForFolders(folders: string[], pageLimit?: number): Promise<void> {
    const scope = shownScopeKey()
    const keys = [...new Set(folders.filter(Boolean).map((folder) => rescopeFolderKey(scope, folder)))]
    if (keys.length === 0) return
    const size = core.pageSize.value || DEFAULT_PAGE_SIZE
    for (const key of keys) {
      const target = folderContext(key, size)
      try {
        await core.runBackgroundPaging(target, pageLimit)
      } catch (failure) {
        debugLine('[Email] Background pagination sync skipped for inventory folder:', failure)
      }
      let pages: PageCache
      try {
        pages = (await core.readSnapshot(contextKey(target), size, true)).pageCache
      } catch {
        continue
      }
      await inBatches(
        uniqueIds(messagesInPageOrder(pages).filter(needsInventory)),
        (id) => loadFullMessage(id, { context: target, attachmentInventory: true }),
        '[Email] Attachment inventory hydration skipped:',
      )
    }
  }

  // --- actions ---------------------------------------------------------------

  function folderOfMessage(id: string): string | undefined {
    const folder = contextFolder(core.context.value)
    if (folder) return folder
    const found = findShown(id)
    return found ? folderFromLabels(found) : undefined
  }

  function actionBody(id: string): string {
    const folder = folderOfMessage(id)
    return JSON.stringify(folder ? { message_id: id, folder } : { message_id: id })
  }

  /** Resolves true once the service applied the change, false when it answered `success` false; failures reject. */
  async function flagAction(id: string, change: FlagChange): Promise<boolean> {
    const reply = await core.request<unknown>(
      `${providerApiPrefix()}/messages/${change.path}`,
      { method: 'POST', body: actionBody(id) },
      false,
    )
    if (!succeeded(reply)) return false

    const patch = { ...change.fields, labels: changeLabels(findShown(id)?.labels ?? [], change.remove, change.add) }
    const target = core.context.value
    let changedEntry: MailMessage | null = null
    let leftPages = false
    let next: PageCache | null = null
    for (const [page, list] of Object.entries(core.pageCache.value)) {
      if (!list.some((message) => message.id === id)) continue
      next ??= { ...core.pageCache.value }
      next[page] = list.flatMap((message) => {
        if (message.id !== id) return [message]
        const changed: MailMessage = { ...message, ...patch }
        changedEntry ??= changed
        if (belongsToContext(changed, target)) return [changed]
        leftPages = true
        return []
      })
    }
    if (next) core.pageCache.value = next
    if (leftPages) core.totalMessagesEstimate.value = Math.max(0, core.totalMessagesEstimate.value - 1)
    const open = core.currentMessage.value
    if (open?.id === id) core.currentMessage.value = { ...open, ...patch }
    core.saveLive()
    if (target.type === 'folder') core.queueFolderWarmup(warmupFolderKeys(target.folder), core.pageSize.value)
    const keep = leftPages && core.currentMessage.value?.id === id ? core.currentMessage.value : changedEntry
    if (keep) void cache.setMessage(keep, messageCacheId(id, target))
    return true
  }

  /** Archive, spam or delete; on success every snapshot the message may sit in is dropped. */
  async function moveAction(id: string, kind: 'archive' | 'spam' | 'delete'): Promise<boolean> {
    const prefix = providerApiPrefix()
    let reply: unknown
    if (kind === 'delete') {
      const folder = folderOfMessage(id)
      const query = folder ? `?folder=${encodeURIComponent(folder)}` : ''
      reply = await core.request(`${prefix}/messages/${encodeURIComponent(id)}${query}`, { method: 'DELETE' }, false)
    } else {
      reply = await core.request(`${prefix}/messages/${kind}`, { method: 'POST', body: actionBody(id) }, false)
    }
    if (!succeeded(reply)) return false

    const shownKey = core.shownKey()
    core.dropRuntimeCaches()
    let removed = 0
    const pages: PageCache = {}
    for (const [page, list] of Object.entries(core.pageCache.value)) {
      pages[page] = list.filter((message) => message.id !== id)
      removed += list.length - pages[page].length
    }
    core.pageCache.value = pages
    core.totalMessagesEstimate.value = Math.max(0, core.totalMessagesEstimate.value - removed)
    if (core.currentMessage.value?.id === id) core.currentMessage.value = null
    // The shown context may be an account's, filed under its own namespace:
    // its stale snapshots would bring the message back.
    const cleared = Promise.all([cache.clearMailboxContexts(), cache.clearMailboxContextsOfKey(shownKey)])
    core.saveLive()
    const target = core.context.value
    if (target.type === 'folder') core.queueFolderWarmup(warmupFolderKeys(target.folder), core.pageSize.value)
    await cleared
    return true
  }

  const sendEmail = (request: SendEmailRequest) =>
    core.request<SendResult>(`${providerApiPrefix()}/send`, { method: 'POST', body: JSON.stringify(request) }, false)

  const saveDraft = (request: SendEmailRequest) =>
    core.request<SendResult>(`${providerApiPrefix()}/drafts/save`, { method: 'POST', body: JSON.stringify(request) }, false)

  async function loadProfile(): Promise<MailProfile | null> {
    const profile = await core.request<MailProfile | null>(`${providerApiPrefix()}/profile`, {}, false)
    core.userProfile.value = profile ?? null
    return core.userProfile.value
  }

  async function loadLabels(): Promise<MailLabel[]> {
    const reply = await core.request<{ labels?: MailLabel[] }>(`${providerApiPrefix()}/labels`, {}, false)
    core.labels.value = Array.isArray(reply?.labels) ? reply.labels : []
    return core.labels.value
  }

  // --- pools of cached messages -------------------------------------------

  const poolKey = (message: MailMessage) => `${message.mailbox_account_id ?? ''}\u0000${message.id}`

  function getCachedMessagesForFolders(folders: string[]): MailMessage[] {
    const wanted = new Set(folders.filter(Boolean).map((folder) => rescopeFolderKey(shownScopeKey(), folder)))
    if (wanted.size === 0) return []
    const pool = new Map<string, MailMessage>()
    const collect = (list: MailMessage[], folderKey: string) => {
      const folder = plainFolderOf(folderKey)
      for (const message of list) {
        if (!message.id) continue
        pool.set(poolKey(message), message.mailbox_source_folder ? message : { ...message, mailbox_source_folder: folder })
      }
    }
    const shown = core.context.value
    if (shown.type === 'folder' && wanted.has(shown.folder)) collect(messagesInPageOrder(core.pageCache.value), shown.folder)
    for (const [key, snapshot] of core.snapshots) {
      const folderKey = FOLDER_KEY_OF_SNAPSHOT.exec(key)?.[1]
      if (folderKey !== undefined && wanted.has(folderKey)) collect(messagesInPageOrder(snapshot.pageCache), folderKey)
    }
    return [...pool.values()]
  }

  const getCachedSentDraftMessagesForCorrespondents = () => getCachedMessagesForFolders(['sent', 'drafts'])

  const richness = (message: MailMessage) => message.body_text.length + message.body_html.length + message.snippet.length

  /** Plain-scope snapshots of a folder, the search bridge and the shown pages, the richest copy of each message kept. */
  function getSearchMatchPool(folder: string | null | undefined): MailMessage[] {
    if (!folder) return []
    const prefix = `folder:${plainFolderOf(folder)}:pageSize:`
    const pool = new Map<string, MailMessage>()
    const collect = (list: MailMessage[]) => {
      for (const message of list) {
        if (!message.id) continue
        const key = poolKey(message)
        const held = pool.get(key)
        if (!held) {
          pool.set(key, message)
          continue
        }
        const [richer, poorer] = richness(message) >= richness(held) ? [message, held] : [held, message]
        pool.set(key, {
          ...poorer,
          ...richer,
          body_text: richer.body_text || poorer.body_text,
          body_html: richer.body_html || poorer.body_html,
          snippet: richer.snippet || poorer.snippet,
        })
      }
    }
    for (const [key, snapshot] of core.snapshots) if (key.startsWith(prefix)) collect(messagesInPageOrder(snapshot.pageCache))
    collect(core.searchBridge.value)
    collect(messagesInPageOrder(core.pageCache.value))
    return [...pool.values()]
  }

  return {
    hydrateAfterPageMove,
    forgetRunningHydrations: () => runningHydrations.clear(),
    forgetFinishedHydrations: () => finishedHydrations.clear(),
    /** Finished and running hydrations and detail loads in flight. */
    forgetTransientState() {
      finishedHydrations.clear()
      runningHydrations.clear()
      detailLoads.clear()
    },
    api: {
      getMessage,
      loadFullMessage,
      hydrateCachedPagesForAttachmentInventory,
      hydrateAttachmentInventoryForFolders,
      markAsRead: (id: string) => flagAction(id, FLAG_CHANGES.markAsRead),
      markAsUnread: (id: string) => flagAction(id, FLAG_CHANGES.markAsUnread),
      starMessage: (id: string) => flagAction(id, FLAG_CHANGES.starMessage),
      unstarMessage: (id: string) => flagAction(id, FLAG_CHANGES.unstarMessage),
      archiveMessage: (id: string) => moveAction(id, 'archive'),
      markAsSpam: (id: string) => moveAction(id, 'spam'),
      deleteMessage: (id: string) => moveAction(id, 'delete'),
      sendEmail,
      saveDraft,
      loadProfile,
      loadLabels,
      getCachedMessagesForFolders,
      getCachedSentDraftMessagesForCorrespondents,
      getSearchMatchPool,
      formatDate: quotedDateText,
      getMessagePreview,
      getSenderName,
      getSenderEmail,
    },
  }
}
