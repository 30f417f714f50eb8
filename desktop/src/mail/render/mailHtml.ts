// Mail HTML made safe to show: cleaned by DOMPurify, then its inline images
// mapped to the message's attachments and its web links marked to open
// outside. The result goes into the script-less frame of mailFrame.ts.
import createDOMPurify, { type DOMPurify } from 'dompurify'
import {
  attachmentKey,
  attachmentMimeType,
  attachmentRequestBody,
  downloadAttachmentBytes,
  isImageAttachment,
  placedAttachments,
  referenceIndex,
  referenceKey,
  type AttachmentInfo,
} from '../attachments'
import { isWebAddress } from './webText'

/** An attribute the mail may carry to pose as an image's source: never used. */
export const ORIGINAL_SRC_ATTRIBUTE = 'data-ostrafen-original-src'

// Forms would post out of the frame; base, meta and link would redirect
// addresses, refresh the frame or load outside styles.
const FORBID_TAGS = ['form', 'input', 'button', 'select', 'textarea', 'base', 'meta', 'link']

// Set once on the cleaner: parsing the options again on every call costs
// time on large mail. No Trusted Types policy: the page enforces none, and
// asking the browser for each attribute's type was a good part of the walk.
const CLEAN = { FORCE_BODY: true, FORBID_TAGS, RETURN_DOM: true, TRUSTED_TYPES_POLICY: null } as const

function newCleaner(): DOMPurify {
  const made = createDOMPurify(window)
  made.setConfig(CLEAN)
  return made
}

// Rendering reads the image sources the cleaner dropped (attachment
// references such as x-attachment-id:) from its list of removals, rather
// than from a hook run on every node of a large body.
let cleaner: DOMPurify | null = null

// The cleaned body inside the cleaner's own inert document, so rendering
// needs no second parse; null for no HTML.
function cleanBody(html: unknown): Element | null {
  if (typeof html !== 'string' || !html) return null
  cleaner ??= newCleaner()
  return cleaner.sanitize(html, CLEAN)
}

/** The mail's HTML without anything that runs, submits or redirects; "" for none. */
export function sanitizeMailHtml(html: unknown): string {
  return cleanBody(html)?.innerHTML ?? ''
}

/**
 * The image sources the last clean removed, as the mail gave them. A source
 * the cleaner would not have kept even as a copy counts as none.
 */
function droppedImageSources(): Map<Element, string> {
  const dropped = new Map<Element, string>()
  if (!cleaner) return dropped
  for (const entry of cleaner.removed) {
    if (!('from' in entry) || entry.attribute?.name !== 'src' || entry.from.nodeName !== 'IMG') continue
    const value = entry.attribute.value
    if (cleaner.isValidAttribute('img', ORIGINAL_SRC_ATTRIBUTE, value.trim())) dropped.set(entry.from as Element, value)
  }
  return dropped
}

const KEPT_SOURCE = /^(?:https?|data|blob):/i
const ATTACHMENT_REFERENCE = /^(?:cid|x-attachment-id|attachment|file|about):/i

export interface HtmlMessage {
  body_html?: string | null
  attachments?: (AttachmentInfo | null | undefined)[] | null
}

/** Gives the local address of an attachment's bytes. */
export type InlineImageResolver = (attachment: AttachmentInfo, position: number) => Promise<string>

/**
 * The body HTML ready for the frame: cleaned, inline images shown from the
 * attachments, remote images loaded lazily, web links opening outside.
 */
export async function renderMailHtml(message: HtmlMessage, resolveImage: InlineImageResolver): Promise<string> {
  const body = cleanBody(message.body_html)
  if (!body) return ''
  await prepareMailDocument(body, message, resolveImage, droppedImageSources())
  return body.innerHTML
}

/**
 * The steps after cleaning, inside an inert document: images, then links.
 * `droppedSources` are the image sources the cleaner removed.
 */
export async function prepareMailDocument(
  root: ParentNode,
  message: HtmlMessage,
  resolveImage: InlineImageResolver,
  droppedSources: ReadonlyMap<Element, string> = new Map(),
): Promise<void> {
  const attachments = placedAttachments(message.attachments)
  const byReference = referenceIndex(attachments)

  const used = new Set<number>()
  const pending: Promise<void>[] = []
  const images = root.querySelectorAll('img')
  for (const image of images) {
    const original = droppedSources.get(image) ?? image.getAttribute('src')
    // A copy the mail wrote itself is not the mail's source.
    image.removeAttribute(ORIGINAL_SRC_ATTRIBUTE)
    if (original === null) continue
    const source = original.trim()
    // Only web, inline-data and local addresses stay; anything else the mail named is dropped.
    const keepOriginal = () => {
      if (KEPT_SOURCE.test(source)) image.setAttribute('src', source)
      else image.removeAttribute('src')
    }
    let match = byReference.get(referenceKey(source) ?? '')
    if (!match && (!source || ATTACHMENT_REFERENCE.test(source) || !KEPT_SOURCE.test(source))) {
      match = attachments.find((entry) => !used.has(entry.position) && isImageAttachment(entry.attachment))
    }
    if (!match) {
      keepOriginal()
      continue
    }
    used.add(match.position)
    const { attachment, position } = match
    pending.push(
      resolveImage(attachment, position).then(
        (url) => image.setAttribute('src', url),
        (error) => {
          console.warn('Failed to resolve inline image', error)
          keepOriginal()
        },
      ),
    )
  }
  await Promise.all(pending)

  for (const image of images) {
    if (image.hasAttribute('loading')) continue
    image.setAttribute('loading', 'lazy')
    image.setAttribute('decoding', 'async')
    image.setAttribute('fetchpriority', 'low')
  }
  for (const link of root.querySelectorAll('a[href]')) {
    if (!isWebAddress(link.getAttribute('href') ?? '')) continue
    link.setAttribute('target', '_blank')
    link.setAttribute('rel', 'noopener noreferrer')
  }
}

/**
 * Local object URLs of one message's inline images: one download per
 * attachment key, all released together when the message goes away.
 */
export class InlineImageUrls {
  private readonly urls = new Map<string, Promise<string>>()
  private readonly made: string[] = []
  private released = false

  constructor(
    private readonly messageId: string,
    private readonly folder: string,
    private readonly download: typeof downloadAttachmentBytes = downloadAttachmentBytes,
  ) {}

  readonly resolve: InlineImageResolver = (attachment, position) => {
    const key = attachmentKey(attachment, position)
    let url = this.urls.get(key)
    if (!url) {
      url = this.make(attachment, position)
      this.urls.set(key, url)
      // A failed download may be retried by the next rendering.
      url.catch(() => this.urls.delete(key))
    }
    return url
  }

  private async make(attachment: AttachmentInfo, position: number): Promise<string> {
    const bytes = await this.download(attachmentRequestBody(this.messageId, attachment, position, this.folder))
    if (this.released) throw new Error('The message was closed before its image arrived.')
    const url = URL.createObjectURL(new Blob([bytes], { type: attachmentMimeType(attachment) }))
    this.made.push(url)
    return url
  }

  /** Frees every URL made so far; later arrivals are dropped. */
  release(): void {
    this.released = true
    for (const url of this.made.splice(0)) URL.revokeObjectURL(url)
    this.urls.clear()
  }
}
