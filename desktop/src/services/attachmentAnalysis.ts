// AI descriptions of attached images and PDFs, and of the visual sections
// of image-heavy mail: one request per attachment, answers kept in local
// storage so the same attachment is never described twice.
import { reactive } from 'vue'
import { apiRequest } from '../api/mailApi'
import { announceToScreenReader, type Politeness } from '../a11y/useAccessibility'
import { attachmentKey, attachmentRequestBody, failureDetail, type AttachmentInfo } from '../mail/attachments'
import { toWireSource, type VisualContentVerdict, type VisualSource } from './visualContent'

export const ATTACHMENT_AI_CACHE_PREFIX = 'ostrafen-attachment-ai:v1:'
const CACHE_VERSION = 1

const PDF_TYPES = ['application/pdf', 'application/x-pdf', 'application/acrobat', 'applications/vnd.pdf', 'text/pdf']

export const ANALYSIS_TEXT = {
  noMessage: 'No message is selected.',
  noSources: 'Ostrafen could not find any visual sections to analyze in this email.',
  noItems: 'Ostrafen could not analyze the visual sections of this email.',
  attachmentRefused: 'Attachment AI unavailable',
  emailRefused: 'Email AI unavailable',
  cachedAttachment: 'Cached result from a previous attachment analysis.',
  cachedVisuals: 'Ostrafen reused cached or saved analysis where possible.',
} as const

export type AnalysisTab = 'overview' | 'transcript'

export interface AnalysisResult {
  filename: string
  mimeType: string
  cacheHit: boolean
  supported: boolean
  description: string
  summary: string
  transcript: string
}

export interface PanelState {
  tab: AnalysisTab
  loading: boolean
  error: string
  visible: boolean
}

export interface CombinedResult {
  description: string
  summary: string
  transcript: string
  analyzedCount: number
  warning: string
  usedCache: boolean
}

export interface VisualItem extends Partial<AnalysisResult> {
  sourceId?: string
  sourceType?: string
  sourceLabel?: string
}

export interface AnalysedMessage {
  id?: string | null
  mailbox_account_id?: string | null
  attachments?: (AttachmentInfo | null | undefined)[] | null
}

export interface AlertOptions {
  title: string
  description: string
  confirmLabel: string
  priority: 'info'
}

const text = (value: unknown): string => (typeof value === 'string' ? value : '')

export function isAnalysableAttachment(attachment: AttachmentInfo): boolean {
  const type = text(attachment.mime_type).toLowerCase()
  return PDF_TYPES.includes(type) || type.startsWith('image/')
}

/** Positions of the attachments that the image-heavy help describes instead. */
export function coveredAttachmentPositions(verdict: VisualContentVerdict): Set<number> {
  const covered = new Set<number>()
  if (!verdict.shouldOfferActions) return covered
  for (const source of verdict.sources) {
    if (source.sourceType === 'attachment' && typeof source.attachmentIndex === 'number') covered.add(source.attachmentIndex)
  }
  return covered
}

/** Whether an attachment row gets its own Summary and Transcript buttons. */
export function offersDescription(attachment: AttachmentInfo, position: number, verdict: VisualContentVerdict): boolean {
  return isAnalysableAttachment(attachment) && !coveredAttachmentPositions(verdict).has(position)
}

export function imageHeavyNote(verdict: VisualContentVerdict): string {
  const n = verdict.sources.length
  if (n === 0) return 'Ostrafen can summarize visual sections when an email body is mostly images.'
  const sections = `${n} visual section${n === 1 ? '' : 's'}`
  switch (verdict.reason) {
    case 'image_heavy_html':
      return `This email looks image-heavy. Ostrafen found ${sections} it can summarize or transcribe.`
    case 'link_only_text':
      return `The text version mostly contains links. Ostrafen found ${sections} it can read through AI.`
    case 'visual_body_without_text':
      return `This message has very little readable text. Ostrafen found ${sections} it can interpret for you.`
    default:
      return `Ostrafen found ${sections} it can interpret for you.`
  }
}

export function attachmentStatusLine(result: AnalysisResult): string {
  return result.cacheHit ? ANALYSIS_TEXT.cachedAttachment : ''
}

export function combinedStatusLine(result: CombinedResult): string {
  const n = result.analyzedCount
  const count = `${n} visual section${n === 1 ? '' : 's'} analyzed.`
  return result.usedCache ? `${ANALYSIS_TEXT.cachedVisuals} ${count}` : count
}

function readResult(value: Partial<AnalysisResult> | null | undefined): AnalysisResult {
  return {
    filename: text(value?.filename),
    mimeType: text(value?.mimeType),
    cacheHit: Boolean(value?.cacheHit),
    supported: value?.supported !== false,
    description: text(value?.description),
    summary: text(value?.summary),
    transcript: text(value?.transcript),
  }
}

export function combineVisualItems(items: VisualItem[], warnings: string[]): CombinedResult {
  const combine = (field: 'description' | 'summary' | 'transcript') => {
    const texts = items
      .map((item, index) => ({ k: index + 1, text: text(item[field]).trim() }))
      .filter((entry) => entry.text)
    if (texts.length === 1) return texts[0].text
    return texts.map((entry) => `Visual section ${entry.k}\n${entry.text}`).join('\n\n')
  }
  let warning = ''
  if (warnings.length > 1) warning = `${warnings.length} visual sections could not be analyzed. ${warnings[0]}`
  else if (warnings.length === 1) warning = warnings[0]
  return {
    description: combine('description'),
    summary: combine('summary'),
    transcript: combine('transcript'),
    analyzedCount: items.length,
    warning,
    usedCache: items.some((item) => Boolean(item.cacheHit)),
  }
}

// ------------------------------------------------------------- local cache

interface CacheEntry {
  v: number
  filename: string
  mimeType: string
  description: string
  summary: string
  transcript: string
  serverCacheHit: boolean
  savedAt: number
}

/** Entries of two inboxes with equal message ids are kept apart by the account. */
export function analysisCacheKey(message: AnalysedMessage, key: string, accountId?: string | null): string {
  const account = text(message.mailbox_account_id) || text(accountId)
  const id = text(message.id)
  return `${ATTACHMENT_AI_CACHE_PREFIX}${account ? `${account}:` : ''}${id}:${key}`
}

function defaultStorage(): Storage | null {
  try {
    return typeof window === 'undefined' ? null : window.localStorage
  } catch {
    return null
  }
}

export function readCachedAnalysis(storage: Storage | null, key: string): AnalysisResult | null {
  try {
    const raw = storage?.getItem(key)
    if (!raw) return null
    const entry = JSON.parse(raw) as Partial<CacheEntry> | null
    if (!entry || typeof entry !== 'object' || entry.v !== CACHE_VERSION) return null
    const result = readResult(entry)
    if (!result.description && !result.summary && !result.transcript) return null
    return { ...result, cacheHit: true, supported: true }
  } catch {
    return null
  }
}

/** Stored keys of description entries, oldest first (unknown age counts as oldest). */
function entriesByAge(storage: Storage): string[] {
  const entries: { key: string; savedAt: number }[] = []
  for (let i = 0; i < storage.length; i++) {
    const key = storage.key(i)
    if (!key?.startsWith(ATTACHMENT_AI_CACHE_PREFIX)) continue
    let savedAt = 0
    try {
      const value = Number((JSON.parse(storage.getItem(key) ?? '') as Partial<CacheEntry>)?.savedAt)
      if (Number.isFinite(value)) savedAt = value
    } catch {
      // An unreadable entry is the first to go.
    }
    entries.push({ key, savedAt })
  }
  return entries.sort((a, b) => a.savedAt - b.savedAt).map((entry) => entry.key)
}

/**
 * Stores a description. When storage is full, the older half of the
 * description entries make room (settings and other keys are never
 * touched) and the write is tried once more; any failure is silent.
 */
export function writeCachedAnalysis(storage: Storage | null, key: string, result: AnalysisResult, now = Date.now()): void {
  if (!storage) return
  const entry: CacheEntry = {
    v: CACHE_VERSION,
    filename: result.filename,
    mimeType: result.mimeType,
    description: result.description,
    summary: result.summary,
    transcript: result.transcript,
    serverCacheHit: result.cacheHit,
    savedAt: now,
  }
  const value = JSON.stringify(entry)
  try {
    storage.setItem(key, value)
    return
  } catch {
    // Full (or refused): make room below.
  }
  try {
    const old = entriesByAge(storage).filter((k) => k !== key)
    if (old.length === 0) return
    for (const k of old.slice(0, Math.max(1, Math.ceil(old.length / 2)))) storage.removeItem(k)
    storage.setItem(key, value)
  } catch {
    // Still no room: the description is simply not kept.
  }
}

// ------------------------------------------------------------- the panels

export interface AnalysisDeps {
  message: () => AnalysedMessage | null | undefined
  folder: () => string
  /** The inbox the displayed message belongs to when it does not say so itself. */
  accountId?: () => string | null | undefined
  alert: (options: AlertOptions) => unknown
  announce?: (text: string, politeness?: Politeness) => void
  request?: <T>(endpoint: string, init: { method: string; body: string }) => Promise<T>
  storage?: () => Storage | null
  now?: () => number
}

function newPanel(): PanelState {
  return { tab: 'overview', loading: false, error: '', visible: false }
}

const readyText = (tab: AnalysisTab, name: string) => `${tab === 'overview' ? 'Summary' : 'Transcript'} ready for ${name}.`

/** The description state of the displayed message, for the detail view to show. */
export function createAttachmentAnalysis(deps: AnalysisDeps) {
  const request = deps.request ?? ((endpoint, init) => apiRequest(endpoint, init))
  const announce = deps.announce ?? announceToScreenReader
  const storage = () => (deps.storage ?? defaultStorage)()
  const now = () => (deps.now ?? Date.now)()

  const state = reactive({
    panels: {} as Record<string, PanelState>,
    results: {} as Record<string, AnalysisResult>,
    imageHeavy: { ...newPanel(), result: null as CombinedResult | null },
  })
  const running = new Set<string>()
  // Answers that arrive after another message was opened are not shown.
  let generation = 0

  const cacheKey = (message: AnalysedMessage, key: string) => analysisCacheKey(message, key, deps.accountId?.())

  /** The panel's error text; a refusal of the service also raises an alert. */
  function failed(error: unknown, refusalTitle: string): string {
    const detail = failureDetail(error)
    if (/HTTP 403|HTTP 429/.test(error instanceof Error ? error.message : String(error))) {
      deps.alert({ title: refusalTitle, description: detail, confirmLabel: 'Close', priority: 'info' })
    }
    return detail
  }

  function panel(key: string): PanelState {
    state.panels[key] ??= newPanel()
    return state.panels[key]
  }

  function reset(): void {
    generation += 1
    running.clear()
    state.panels = {}
    state.results = {}
    state.imageHeavy = { ...newPanel(), result: null }
  }

  async function pressAttachment(attachment: AttachmentInfo, position: number, tab: AnalysisTab): Promise<void> {
    const key = attachmentKey(attachment, position)
    const view = panel(key)
    view.visible = true
    view.tab = tab
    if (state.results[key] || running.has(key)) return

    const started = generation
    running.add(key)
    view.loading = true
    view.error = ''
    try {
      const message = deps.message()
      if (!message) throw new Error(ANALYSIS_TEXT.noMessage)
      const storageKey = cacheKey(message, key)
      let result = readCachedAnalysis(storage(), storageKey)
      if (!result) {
        const body = attachmentRequestBody(text(message.id), attachment, position, deps.folder())
        result = readResult(await request<Partial<AnalysisResult>>('/attachments/analyze', { method: 'POST', body: JSON.stringify(body) }))
        writeCachedAnalysis(storage(), storageKey, result, now())
      }
      if (started !== generation) return
      state.results[key] = result
      announce(readyText(tab, text(attachment.filename) || 'attachment'))
    } catch (error) {
      if (started !== generation) return
      view.error = failed(error, ANALYSIS_TEXT.attachmentRefused)
    } finally {
      if (started === generation) {
        running.delete(key)
        view.loading = false
      }
    }
  }

  async function pressImageHeavy(tab: AnalysisTab, sources: VisualSource[]): Promise<void> {
    const help = state.imageHeavy
    help.visible = true
    help.tab = tab
    if (help.result || help.loading) return
    if (sources.length === 0) {
      help.error = ANALYSIS_TEXT.noSources
      return
    }

    const started = generation
    help.loading = true
    help.error = ''
    try {
      const message = deps.message()
      if (!message) throw new Error(ANALYSIS_TEXT.noMessage)
      const reply = await request<{ items?: VisualItem[]; warnings?: string[] }>('/messages/analyze-visuals', {
        method: 'POST',
        body: JSON.stringify({ message_id: text(message.id), folder: deps.folder(), sources: sources.map(toWireSource) }),
      })
      const items = Array.isArray(reply?.items) ? reply.items : []
      if (items.length === 0) throw new Error(ANALYSIS_TEXT.noItems)
      const attachments = Array.isArray(message.attachments) ? message.attachments : []
      for (const item of items) {
        if (item.sourceType !== 'attachment') continue
        const source = sources.find((s) => s.sourceType === 'attachment' && s.sourceId === item.sourceId)
        const attachment = source?.attachmentIndex !== undefined ? attachments[source.attachmentIndex] : null
        if (!source || !attachment) continue
        const key = attachmentKey(attachment, source.attachmentIndex!)
        const result = readResult(item)
        writeCachedAnalysis(storage(), cacheKey(message, key), result, now())
        if (started === generation) state.results[key] = result
      }
      if (started !== generation) return
      const warnings = Array.isArray(reply?.warnings) ? reply.warnings.filter((w) => typeof w === 'string') : []
      help.result = combineVisualItems(items, warnings)
      announce(readyText(tab, 'this email'))
    } catch (error) {
      if (started !== generation) return
      help.error = failed(error, ANALYSIS_TEXT.emailRefused)
    } finally {
      if (started === generation) help.loading = false
    }
  }

  return { state, pressAttachment, pressImageHeavy, reset }
}

export type AttachmentAnalysis = ReturnType<typeof createAttachmentAnalysis>
