// Attachment records of the composer: type, badge and size texts, and the
// Base64 upload records with their read failures.
import { afterEach, describe, expect, it, vi } from 'vitest'
import {
  ATTACHMENT_READ_TEXT,
  attachmentBadge,
  attachmentMetaText,
  attachmentSizeText,
  attachmentsAddedText,
  createComposeAttachment,
  mimeTypeForFile,
  newComposeAttachmentId,
  readFileAsBase64,
  releaseComposeAttachment,
  toUploadRecord,
  toUploadRecords,
  type ComposeAttachment,
} from '@/services/composeAttachments'

afterEach(() => {
  vi.unstubAllGlobals()
  vi.useRealTimers()
})

describe('the MIME type of a file', () => {
  it.each([
    ['own type with parameters', 'text/plain; charset=UTF-8', 'notes.bin', 'text/plain'],
    ['own type in upper case', 'IMAGE/PNG', 'scan', 'image/png'],
    ['no subtype: by extension, any case', 'image', 'Photo.JPG', 'image/jpeg'],
    ['empty subtype: by extension', 'image/', 'clip.mp4', 'video/mp4'],
    ['only parameters: by extension', ' ; charset=x', 'report.pdf', 'application/pdf'],
    ['recorded audio', '', 'voice.m4a', 'audio/mp4'],
    ['the last full stop decides', '', 'backup.tar.gz', 'application/octet-stream'],
    ['full stop at the end', '', 'notes.', 'application/octet-stream'],
    ['no extension', '', 'README', 'application/octet-stream'],
    ['an extension named like an object property', '', 'x.constructor', 'application/octet-stream'],
    ['unknown type text', 'not a type', 'x.unknown', 'application/octet-stream'],
  ])('%s', (_case, type, name, expected) => {
    expect(mimeTypeForFile(type, name)).toBe(expected)
  })
})

describe('badge, size and meta texts', () => {
  it.each([
    ['audio/mpeg', 'upload', 'Audio'],
    ['audio/webm', 'recording', 'Audio message'],
    ['video/mp4', 'upload', 'Video'],
    ['image/svg+xml', 'upload', 'Image'],
    ['application/pdf', 'upload', 'Document'],
    ['application/vnd.openxmlformats-officedocument.spreadsheetml.sheet', 'upload', 'Document'],
    ['application/msword', 'upload', 'Document'],
    ['text/calendar', 'upload', 'Document'],
    ['application/zip', 'upload', 'Archive'],
    ['application/x-tar', 'upload', 'Archive'],
    ['application/vnd.ms-excel', 'upload', 'File'],
    ['application/octet-stream', 'upload', 'File'],
  ] as const)('%s (%s) is "%s"', (mimeType, source, badge) => {
    expect(attachmentBadge({ mimeType, source })).toBe(badge)
  })

  it.each([
    [0, '0 B'],
    [-4, '0 B'],
    [Number.NaN, '0 B'],
    [undefined, '0 B'],
    [1, '1 B'],
    [1023, '1023 B'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [1024 * 1024, '1 MB'],
    [2.25 * 1024 * 1024, '2.3 MB'],
  ])('%s bytes read %s', (size, text) => {
    expect(attachmentSizeText(size)).toBe(text)
  })

  it('joins size and type, and counts added files', () => {
    expect(attachmentMetaText({ size: 1536, mimeType: 'application/pdf' })).toBe('1.5 KB, application/pdf')
    expect(attachmentsAddedText(1)).toBe('1 attachment added')
    expect(attachmentsAddedText(3)).toBe('3 attachments added')
  })
})

describe('records', () => {
  it('uses a random UUID, else a time-stamped id', () => {
    expect(newComposeAttachmentId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$/)
    vi.stubGlobal('crypto', {})
    vi.useFakeTimers({ now: 1_700_000_000_123 })
    const first = newComposeAttachmentId()
    expect(first).toMatch(/^compose-attachment-1700000000123-[0-9a-z]{8}$/)
    expect(newComposeAttachmentId()).not.toBe(first)
  })

  it('gives audio and video a preview address that is released once', () => {
    const created = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:preview-1')
    const revoked = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => {})
    const audio = createComposeAttachment(new File(['x'], 'memo.webm', { type: '' }))
    const pdf = createComposeAttachment(new File(['%PDF'], 'a.pdf', { type: 'application/pdf' }))
    expect(audio).toMatchObject({ name: 'memo.webm', mimeType: 'audio/webm', size: 1, previewKind: 'audio', previewUrl: 'blob:preview-1', source: 'upload' })
    expect(pdf).toMatchObject({ previewKind: null, previewUrl: null })
    expect(created).toHaveBeenCalledTimes(1)
    releaseComposeAttachment(audio)
    releaseComposeAttachment(audio)
    expect(revoked).toHaveBeenCalledTimes(1)
    expect(audio.previewUrl).toBeNull()
    created.mockRestore()
    revoked.mockRestore()
  })

  it('names a file without a name "attachment"', () => {
    const record = createComposeAttachment(new Blob(['abc']))
    expect(record).toMatchObject({ name: 'attachment', mimeType: 'application/octet-stream', size: 3 })
  })
})

const record = (file: Blob, name: string, mimeType: string): ComposeAttachment => ({
  id: 'a1',
  name,
  mimeType,
  size: file.size,
  file,
  previewUrl: null,
  previewKind: null,
  source: 'upload',
})

describe('upload records', () => {
  it('carries the bytes in standard Base64 with the name and type rules', async () => {
    const file = new File([new Uint8Array([0, 1, 2, 250, 255])], 'scan.png', { type: 'image/png' })
    expect(await toUploadRecord(record(file, 'scan.png', 'image/png'))).toEqual({
      filename: 'scan.png',
      mime_type: 'image/png',
      data: 'AAEC+v8=',
    })
    expect(await toUploadRecord(record(new Blob(['hi']), '', ''))).toEqual({
      filename: 'attachment',
      mime_type: 'application/octet-stream',
      data: 'aGk=',
    })
  })

  /** A reader that answers with a fixed outcome. */
  function fakeReader(outcome: { result?: unknown; error?: { message?: string } | null; throws?: boolean }) {
    return class {
      result: unknown = null
      error: { message?: string } | null = null
      onload: (() => void) | null = null
      onerror: (() => void) | null = null
      onabort: (() => void) | null = null
      readAsDataURL() {
        if (outcome.throws) throw new Error('')
        queueMicrotask(() => {
          if (outcome.error !== undefined) {
            this.error = outcome.error
            this.onerror?.()
          } else {
            this.result = outcome.result
            this.onload?.()
          }
        })
      }
    }
  }

  it.each([
    ['no file reader', undefined, ATTACHMENT_READ_TEXT.noReader],
    ['the reader names its failure', fakeReader({ error: { message: 'NotReadableError: gone' } }), 'NotReadableError: gone'],
    ['the reader fails without a reason', fakeReader({ error: null }), ATTACHMENT_READ_TEXT.readFailed],
    ['the reader refuses to start', fakeReader({ throws: true }), ATTACHMENT_READ_TEXT.readFailed],
    ['no comma in the data address', fakeReader({ result: 'data:text/plain;base64' }), ATTACHMENT_READ_TEXT.undecodable],
    ['a result that is not text', fakeReader({ result: new ArrayBuffer(2) }), ATTACHMENT_READ_TEXT.undecodable],
  ])('%s', async (_case, Reader, text) => {
    vi.stubGlobal('FileReader', Reader)
    await expect(readFileAsBase64(new Blob(['data']))).rejects.toThrow(text)
  })

  it('fails the whole list when one file cannot be read', async () => {
    const good = record(new Blob(['ok']), 'a.txt', 'text/plain')
    const bad = record(new Blob(['x']), 'b.txt', 'text/plain')
    bad.file = { size: 1, type: '' } as Blob
    await expect(toUploadRecords([good, bad])).rejects.toThrow()
    expect(await toUploadRecords([good])).toEqual([{ filename: 'a.txt', mime_type: 'text/plain', data: 'b2s=' }])
  })
})
