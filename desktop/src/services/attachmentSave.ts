// Downloading an attachment to the user's disk, from the message detail and
// from the All Files list: the native save dialog in the desktop
// application, a browser download otherwise.
import { isDesktopRuntime } from '../platform/bridge'
import { loadHostPlugin } from '../platform/hostPlugins'
import {
  attachmentMimeType,
  attachmentRequestBody,
  downloadAttachmentBytes,
  failureDetail,
  type AttachmentInfo,
} from '../mail/attachments'

/** "0 Bytes", then steps of 1024 with one decimal, a trailing ".0" dropped. */
export function formatFileSize(size: unknown): string {
  const bytes = Number(size)
  if (!Number.isFinite(bytes) || bytes <= 0) return '0 Bytes'
  const units = ['Bytes', 'KB', 'MB', 'GB']
  const step = Math.min(units.length - 1, Math.max(0, Math.floor(Math.log(bytes) / Math.log(1024))))
  return `${(bytes / 1024 ** step).toFixed(1).replace(/\.0$/, '')} ${units[step]}`
}

/**
 * A file name safe to offer as the dialog's default path: the mail names
 * it, so no folders ("../../.profile"), no control characters, no hidden
 * file.
 */
export function safeSaveName(filename: unknown): string {
  const segments = (typeof filename === 'string' ? filename : '').split(/[/\\]+/).filter((part) => part.trim())
  const name = (segments.at(-1) ?? '')
    .replace(/[\u0000-\u001f\u007f-\u009f]/g, '')
    .trim()
    .replace(/^\.+/, '')
    .trim()
  return name || 'attachment'
}

export type SaveOutcome = 'saved' | 'cancelled'

/** Saves bytes under the attachment's (safe) name; a cancelled dialog is 'cancelled'. */
export async function saveAttachmentBytes(attachment: AttachmentInfo, bytes: ArrayBuffer | Uint8Array): Promise<SaveOutcome> {
  const name = safeSaveName(attachment.filename)
  const data = bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes)
  if (isDesktopRuntime()) {
    const dialog = await loadHostPlugin('dialog')
    const dot = name.lastIndexOf('.')
    const extension = dot >= 0 ? name.slice(dot + 1) : ''
    const path = await dialog.save({
      title: 'Save attachment',
      defaultPath: name,
      filters: extension ? [{ name: 'Attachment', extensions: [extension] }] : undefined,
    })
    if (!path) return 'cancelled'
    const fs = await loadHostPlugin('fs')
    await fs.writeFile(path, data)
    return 'saved'
  }
  const url = URL.createObjectURL(new Blob([data as Uint8Array<ArrayBuffer>], { type: attachmentMimeType(attachment) }))
  try {
    const link = document.createElement('a')
    link.href = url
    link.download = name
    link.hidden = true
    document.body.appendChild(link)
    link.click()
    link.remove()
  } finally {
    URL.revokeObjectURL(url)
  }
  return 'saved'
}

export interface DownloadResult {
  outcome: SaveOutcome | 'failed'
  /** The status and announcement text; empty for a cancelled dialog. */
  message: string
}

/** Fetches an attachment's bytes and saves them; never throws. */
export async function downloadAttachment(
  messageId: string,
  attachment: AttachmentInfo,
  position: number,
  folder: string,
): Promise<DownloadResult> {
  try {
    const bytes = await downloadAttachmentBytes(attachmentRequestBody(messageId, attachment, position, folder))
    const outcome = await saveAttachmentBytes(attachment, bytes)
    if (outcome === 'cancelled') return { outcome, message: '' }
    return { outcome, message: `Downloaded ${attachment.filename || 'attachment'}.` }
  } catch (error) {
    return { outcome: 'failed', message: `Failed to download attachment: ${failureDetail(error)}` }
  }
}

/** Says on the status line how a download ended; a cancelled save dialog says nothing. */
export function showDownloadResult(result: DownloadResult, showStatus: (text: string, tone: 'success' | 'error') => void): void {
  if (result.outcome === 'saved') showStatus(result.message, 'success')
  else if (result.outcome === 'failed') showStatus(result.message, 'error')
}
