// What the message detail, the descriptions and the All Files list share
// about one attachment: its key, its kind, its references and its bytes.
import { apiResponse } from '../api/mailApi'

export interface AttachmentInfo {
  filename?: string | null
  mime_type?: string | null
  size?: number | null
  attachment_id?: string | null
  attachment_index?: number | null
  content_id?: string | null
  is_inline?: boolean | null
  content_location?: string | null
}

const IMAGE_NAME = /\.(avif|bmp|gif|heic|heif|jpg|jpeg|png|svg|webp)$/i

const text = (value: unknown): string => (typeof value === 'string' ? value : '')

/** The attachment's id, else its name, type and position: stable within one message. */
export function attachmentKey(attachment: AttachmentInfo, position: number): string {
  const id = text(attachment.attachment_id)
  if (id) return id
  return `${text(attachment.filename)}:${text(attachment.mime_type)}:${position}`
}

export function isImageAttachment(attachment: AttachmentInfo): boolean {
  return text(attachment.mime_type).toLowerCase().startsWith('image/') || IMAGE_NAME.test(text(attachment.filename))
}

/**
 * The form in which a body reference and an attachment's content id,
 * location or name are compared: no scheme, no angle brackets, decoded,
 * lower case. Null for an empty reference.
 */
export function referenceKey(value: unknown): string | null {
  let key = text(value).trim()
  key = key.replace(/^(?:cid|x-attachment-id):/i, '')
  if (key.startsWith('<')) key = key.slice(1)
  if (key.endsWith('>')) key = key.slice(0, -1)
  if (!key) return null
  try {
    return decodeURIComponent(key).toLowerCase()
  } catch {
    return key.toLowerCase()
  }
}

/** An attachment with its position in the message's list. */
export interface PlacedAttachment {
  attachment: AttachmentInfo
  position: number
}

export function placedAttachments(list: unknown): PlacedAttachment[] {
  const out: PlacedAttachment[] = []
  if (!Array.isArray(list)) return out
  list.forEach((attachment, position) => {
    if (attachment && typeof attachment === 'object') out.push({ attachment, position })
  })
  return out
}

/** Attachments by the reference keys of their content id, location and name; the first one keeps a key. */
export function referenceIndex(entries: PlacedAttachment[]): Map<string, PlacedAttachment> {
  const index = new Map<string, PlacedAttachment>()
  for (const entry of entries) {
    for (const reference of [entry.attachment.content_id, entry.attachment.content_location, entry.attachment.filename]) {
      const key = referenceKey(reference)
      if (key !== null && !index.has(key)) index.set(key, entry)
    }
  }
  return index
}

export interface AttachmentRequestBody {
  message_id: string
  attachment_id?: string
  attachment_index: number
  filename: string
  folder: string
}

/** The body of the download and analysis routes; the position stands in for a missing index. */
export function attachmentRequestBody(
  messageId: string,
  attachment: AttachmentInfo,
  position: number,
  folder: string,
): AttachmentRequestBody {
  const body: AttachmentRequestBody = {
    message_id: messageId,
    attachment_index: typeof attachment.attachment_index === 'number' ? attachment.attachment_index : position,
    filename: text(attachment.filename),
    folder,
  }
  const id = text(attachment.attachment_id)
  if (id) body.attachment_id = id
  return body
}

export async function downloadAttachmentBytes(body: AttachmentRequestBody): Promise<ArrayBuffer> {
  const response = await apiResponse('/attachments/download', { method: 'POST', body: JSON.stringify(body) })
  return response.arrayBuffer()
}

export function attachmentMimeType(attachment: AttachmentInfo): string {
  return text(attachment.mime_type) || 'application/octet-stream'
}

/**
 * The text shown for a failed request: the service's `detail` (or a
 * `message`) when the failure ends in a JSON object, else the failure's own text.
 */
export function failureDetail(error: unknown): string {
  const message = error instanceof Error ? error.message : typeof error === 'string' ? error : ''
  if (!message) return 'Request failed.'
  for (let at = message.indexOf('{'); at >= 0; at = message.indexOf('{', at + 1)) {
    let parsed: unknown
    try {
      parsed = JSON.parse(message.slice(at))
    } catch {
      continue
    }
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      const record = parsed as Record<string, unknown>
      for (const field of ['detail', 'message']) {
        const value = record[field]
        if (typeof value === 'string' && value.trim()) return value
      }
    }
    break
  }
  return message
}
