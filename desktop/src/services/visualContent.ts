// Whether a loaded message is mostly pictures or links, and which of its
// pictures can be described. Pure: no state, no request, no change.
import { isImageAttachment, placedAttachments, referenceIndex, referenceKey, type AttachmentInfo } from '../mail/attachments'
import { isWebAddress, parseInertHtml } from '../mail/render/webText'

export type VisualSourceType = 'external_url' | 'attachment'
export type VisualReason = 'readable' | 'image_heavy_html' | 'link_only_text' | 'visual_body_without_text'

export interface VisualSource {
  sourceId: string
  sourceType: VisualSourceType
  sourceLabel: string
  url?: string
  attachmentIndex?: number
  attachmentId?: string
  filename?: string
  mimeType?: string
}

export interface VisualContentVerdict {
  shouldOfferActions: boolean
  reason: VisualReason
  sources: VisualSource[]
}

export interface VisualMessage {
  body_html?: string | null
  body_text?: string | null
  snippet?: string | null
  attachments?: (AttachmentInfo | null | undefined)[] | null
}

/** One source as the analysis route takes it. */
export interface MessageVisualSource {
  sourceId: string
  sourceType: VisualSourceType
  sourceLabel: string
  url?: string
  attachment_id?: string
  attachment_index?: number
  filename?: string
  mime_type?: string
}

const URL_PATTERN = /https?:\/\/[^\s)>"']+/gi
const WORD_PATTERN = /[\p{L}\p{N}][\p{L}\p{N}'-]*/gu
const ICON_WORDS = /icon|logo|avatar/

const text = (value: unknown): string => (typeof value === 'string' ? value : '')

function readableWords(value: string): number {
  return value.replace(URL_PATTERN, ' ').toLowerCase().match(WORD_PATTERN)?.length ?? 0
}

function urlCount(value: string): number {
  return value.match(URL_PATTERN)?.length ?? 0
}

function firstNumber(value: string | null): number | null {
  const digits = value?.match(/\d+/)
  return digits ? Number(digits[0]) : null
}

function isSmallIcon(image: Element): boolean {
  const width = firstNumber(image.getAttribute('width'))
  const height = firstNumber(image.getAttribute('height'))
  const small = (size: number | null) => size !== null && size <= 64
  if (small(width) && small(height)) return true
  return (small(width) || small(height)) && ICON_WORDS.test((image.getAttribute('alt') ?? '').trim().toLowerCase())
}

function attachmentSource(attachment: AttachmentInfo, position: number): VisualSource {
  const id = text(attachment.attachment_id)
  const filename = text(attachment.filename)
  const mimeType = text(attachment.mime_type)
  const source: VisualSource = {
    sourceId: `attachment:${id || position}`,
    sourceType: 'attachment',
    sourceLabel: filename || `inline image ${position + 1}`,
    attachmentIndex: position,
  }
  if (id) source.attachmentId = id
  if (filename) source.filename = filename
  if (mimeType) source.mimeType = mimeType
  return source
}

function collectFrom(message: VisualMessage, doc: Document | null): VisualSource[] {
  const images = placedAttachments(message.attachments).filter((entry) => isImageAttachment(entry.attachment))
  const index = referenceIndex(images)

  const sources: VisualSource[] = []
  const seen = new Set<string>()
  const add = (source: VisualSource) => {
    if (seen.has(source.sourceId)) return
    seen.add(source.sourceId)
    sources.push(source)
  }

  for (const image of doc ? Array.from(doc.querySelectorAll('img[src]')) : []) {
    if (isSmallIcon(image)) continue
    const address = (image.getAttribute('src') ?? '').trim()
    if (!address) continue
    if (isWebAddress(address)) {
      add({ sourceId: `url:${address}`, sourceType: 'external_url', sourceLabel: address, url: address })
      continue
    }
    const entry = index.get(referenceKey(address) ?? '')
    if (entry) add(attachmentSource(entry.attachment, entry.position))
  }

  if (sources.length === 0) {
    for (const { attachment, position } of images) {
      if (attachment.is_inline === true || text(attachment.content_id) || text(attachment.content_location)) {
        add(attachmentSource(attachment, position))
      }
    }
  }
  return sources
}

export function collectVisualSources(message: VisualMessage | null | undefined): VisualSource[] {
  if (!message) return []
  return collectFrom(message, parseInertHtml(text(message.body_html)))
}

export function detectVisualContent(message: VisualMessage | null | undefined): VisualContentVerdict {
  if (!message) return { shouldOfferActions: false, reason: 'readable', sources: [] }
  const html = text(message.body_html)
  const plain = text(message.body_text)
  const doc = parseInertHtml(html)
  const sources = collectFrom(message, doc)

  const htmlText = doc ? (doc.body?.textContent ?? '') : html.replace(/<[^>]*>/g, ' ')
  const imgTags = html.match(/<img\b/gi)?.length ?? 0
  const words = readableWords([plain, htmlText, text(message.snippet)].join(' '))
  const plainUrls = urlCount(plain)
  const plainWords = readableWords(plain)
  const htmlWords = readableWords(htmlText)
  const visualCount = Math.max(sources.length, imgTags)

  const linkOnlyText = plainUrls >= 3 && plainWords <= Math.max(3 * plainUrls, 28)
  const imageHeavyHtml = imgTags >= 1 && htmlWords <= Math.max(18, 6 * imgTags)
  const imageWithLittleText = imgTags >= 1 && words <= 24
  const manyVisuals = visualCount >= 2 && (linkOnlyText || plainUrls >= 5) && words <= 260

  const offer =
    sources.length > 0 && (imageHeavyHtml || imageWithLittleText || (linkOnlyText && words <= 180) || manyVisuals)
  if (!offer) return { shouldOfferActions: false, reason: 'readable', sources }
  const reason: VisualReason = imageHeavyHtml ? 'image_heavy_html' : linkOnlyText ? 'link_only_text' : 'visual_body_without_text'
  return { shouldOfferActions: true, reason, sources }
}

export function toWireSource(source: VisualSource): MessageVisualSource {
  const wire: MessageVisualSource = {
    sourceId: source.sourceId,
    sourceType: source.sourceType,
    sourceLabel: source.sourceLabel,
  }
  if (source.sourceType === 'external_url') {
    wire.url = source.url
    return wire
  }
  wire.attachment_id = source.attachmentId
  wire.attachment_index = source.attachmentIndex
  wire.filename = source.filename
  wire.mime_type = source.mimeType
  return wire
}
