// Files the user attaches while composing: their records, the texts the
// composer shows for them, and the Base64 upload records the mail service
// takes when the draft is sent or saved.

export type ComposeAttachmentSource = 'upload' | 'recording'
export type PreviewKind = 'audio' | 'video'

export interface ComposeAttachment {
  id: string
  name: string
  mimeType: string
  size: number
  file: Blob
  previewUrl: string | null
  previewKind: PreviewKind | null
  source: ComposeAttachmentSource
}

/** One attachment of a send or draft request, as the service reads it. */
export interface EmailAttachmentUpload {
  filename: string
  mime_type: string
  /** The file's bytes in standard Base64. */
  data: string
}

export const ATTACHMENT_READ_TEXT = {
  noReader: 'This device cannot read attachments yet.',
  readFailed: 'Could not read the selected attachment.',
  undecodable: 'Could not decode the selected attachment.',
} as const

export const DEFAULT_MIME_TYPE = 'application/octet-stream'

const MIME_BY_EXTENSION: Readonly<Record<string, string>> = Object.freeze({
  aac: 'audio/aac',
  avi: 'video/x-msvideo',
  csv: 'text/csv',
  doc: 'application/msword',
  docx: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
  gif: 'image/gif',
  heic: 'image/heic',
  heif: 'image/heif',
  ics: 'text/calendar',
  jpeg: 'image/jpeg',
  jpg: 'image/jpeg',
  json: 'application/json',
  m4a: 'audio/mp4',
  mov: 'video/quicktime',
  mp3: 'audio/mpeg',
  mp4: 'video/mp4',
  oga: 'audio/ogg',
  ogg: 'audio/ogg',
  pdf: 'application/pdf',
  png: 'image/png',
  ppt: 'application/vnd.ms-powerpoint',
  pptx: 'application/vnd.openxmlformats-officedocument.presentationml.presentation',
  rtf: 'application/rtf',
  svg: 'image/svg+xml',
  tar: 'application/x-tar',
  txt: 'text/plain',
  wav: 'audio/wav',
  webm: 'audio/webm',
  webp: 'image/webp',
  xls: 'application/vnd.ms-excel',
  xlsx: 'application/vnd.openxmlformats-officedocument.spreadsheetml.sheet',
  xml: 'application/xml',
  zip: 'application/zip',
})

const TYPE_FORM = /^[^\s/]+\/[^\s/]+$/

/** Lower case, parameters dropped; "" unless it reads type/subtype. */
export function normalizeMimeType(type: unknown): string {
  if (typeof type !== 'string') return ''
  const bare = type.split(';', 1)[0]!.trim().toLowerCase()
  return TYPE_FORM.test(bare) ? bare : ''
}

/** The text after the last full stop, lower case; null without one or when it ends the name. */
export function fileExtension(name: unknown): string | null {
  if (typeof name !== 'string') return null
  const dot = name.lastIndexOf('.')
  if (dot < 0 || dot === name.length - 1) return null
  return name.slice(dot + 1).toLowerCase()
}

/** The file's own type when usable, else the type its name suggests, else octet-stream. */
export function mimeTypeForFile(type: unknown, name: unknown): string {
  const own = normalizeMimeType(type)
  if (own) return own
  const extension = fileExtension(name)
  return (extension !== null && Object.hasOwn(MIME_BY_EXTENSION, extension) && MIME_BY_EXTENSION[extension]) || DEFAULT_MIME_TYPE
}

export function previewKindFor(mimeType: string): PreviewKind | null {
  if (mimeType.startsWith('audio/')) return 'audio'
  if (mimeType.startsWith('video/')) return 'video'
  return null
}

export function newComposeAttachmentId(): string {
  const uuid = globalThis.crypto?.randomUUID
  if (typeof uuid === 'function') return uuid.call(globalThis.crypto)
  const random = Math.random().toString(36).slice(2).padEnd(8, '0').slice(0, 8)
  return `compose-attachment-${Date.now()}-${random}`
}

function fileName(file: Blob): string {
  const name = (file as Partial<File>).name
  return typeof name === 'string' && name ? name : 'attachment'
}

/** A record for a chosen file or the recorded message; audio and video get a preview address. */
export function createComposeAttachment(file: Blob, source: ComposeAttachmentSource = 'upload'): ComposeAttachment {
  const name = fileName(file)
  const mimeType = mimeTypeForFile(file.type, name)
  const previewKind = previewKindFor(mimeType)
  let previewUrl: string | null = null
  if (previewKind && typeof URL.createObjectURL === 'function') {
    try {
      previewUrl = URL.createObjectURL(file)
    } catch {
      previewUrl = null
    }
  }
  const size = Number.isFinite(file.size) && file.size > 0 ? file.size : 0
  return { id: newComposeAttachmentId(), name, mimeType, size, file, previewUrl, previewKind, source }
}

/** Frees the preview address; the record must not play afterwards. */
export function releaseComposeAttachment(attachment: ComposeAttachment): void {
  if (!attachment.previewUrl) return
  try {
    URL.revokeObjectURL(attachment.previewUrl)
  } catch {
    // Already gone with its document.
  }
  attachment.previewUrl = null
}

export function attachmentBadge(attachment: Pick<ComposeAttachment, 'mimeType' | 'source'>): string {
  if (attachment.source === 'recording') return 'Audio message'
  const type = attachment.mimeType.toLowerCase()
  if (type.startsWith('audio/')) return 'Audio'
  if (type.startsWith('video/')) return 'Video'
  if (type.startsWith('image/')) return 'Image'
  if (type.startsWith('text/') || ['pdf', 'spreadsheet', 'presentation', 'word'].some((part) => type.includes(part))) {
    return 'Document'
  }
  if (type.includes('zip') || type.includes('tar')) return 'Archive'
  return 'File'
}

const oneDecimal = (value: number) => String(Math.round(value * 10) / 10)

/** "0 B", "512 B", "1 KB", "1.5 KB", "2.3 MB". */
export function attachmentSizeText(size: unknown): string {
  const bytes = typeof size === 'number' ? size : Number.NaN
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 B'
  if (bytes < 1024) return `${Math.round(bytes)} B`
  if (bytes < 1024 * 1024) return `${oneDecimal(bytes / 1024)} KB`
  return `${oneDecimal(bytes / (1024 * 1024))} MB`
}

export function attachmentMetaText(attachment: Pick<ComposeAttachment, 'size' | 'mimeType'>): string {
  return `${attachmentSizeText(attachment.size)}, ${attachment.mimeType}`
}

export function attachmentsAddedText(count: number): string {
  return `${count} ${count === 1 ? 'attachment' : 'attachments'} added`
}

function readerErrorText(reader: FileReader): string {
  const message = reader.error?.message
  return typeof message === 'string' && message ? message : ATTACHMENT_READ_TEXT.readFailed
}

/** The file's bytes in standard Base64, read as a data address. */
export function readFileAsBase64(file: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    if (typeof FileReader !== 'function') {
      reject(new Error(ATTACHMENT_READ_TEXT.noReader))
      return
    }
    const reader = new FileReader()
    reader.onerror = () => reject(new Error(readerErrorText(reader)))
    reader.onabort = () => reject(new Error(ATTACHMENT_READ_TEXT.readFailed))
    reader.onload = () => {
      const result = reader.result
      if (typeof result !== 'string') {
        reject(new Error(ATTACHMENT_READ_TEXT.undecodable))
        return
      }
      const comma = result.indexOf(',')
      if (comma >= 0) resolve(result.slice(comma + 1))
      else reject(new Error(ATTACHMENT_READ_TEXT.undecodable))
    }
    try {
      reader.readAsDataURL(file)
    } catch (error) {
      reject(error instanceof Error && error.message ? error : new Error(ATTACHMENT_READ_TEXT.readFailed))
    }
  })
}

export async function toUploadRecord(attachment: ComposeAttachment): Promise<EmailAttachmentUpload> {
  const filename = attachment.name || 'attachment'
  return {
    filename,
    mime_type: mimeTypeForFile(attachment.mimeType, filename),
    data: await readFileAsBase64(attachment.file),
  }
}

/** All records encoded in parallel; the first failure rejects. */
export function toUploadRecords(attachments: readonly ComposeAttachment[]): Promise<EmailAttachmentUpload[]> {
  return Promise.all(attachments.map(toUploadRecord))
}
