import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setMailToken } from '../../../src/api/mailApi'
import { downloadAttachment, formatFileSize, safeSaveName } from '../../../src/services/attachmentSave'
import { MailApiStandIn } from '../../support/mailApiStandIn'
import { installFakeShell, uninstallFakeShell } from '../../support/shell'

describe('save names and sizes', () => {
  it.each([
    ['../../.profile', 'profile'],
    ['..\\..\\Windows\\evil.exe', 'evil.exe'],
    ['/etc/cron.d/job', 'job'],
    ['folder/', 'folder'],
    ['re\u0000port\u001b\u009b.pdf', 'report.pdf'],
    ['  ...  ', 'attachment'],
    ['', 'attachment'],
    ['Quarterly report.final.PDF', 'Quarterly report.final.PDF'],
  ])('%j is offered as %j', (name, safe) => {
    expect(safeSaveName(name)).toBe(safe)
  })

  it.each([
    [0, '0 Bytes'],
    [undefined, '0 Bytes'],
    [1023, '1023 Bytes'],
    [1024, '1 KB'],
    [1536, '1.5 KB'],
    [2_097_152, '2 MB'],
    [1.25 * 1024 ** 3, '1.3 GB'],
    [5 * 1024 ** 4, '5120 GB'],
  ])('%s bytes read %s', (size, text) => {
    expect(formatFileSize(size)).toBe(text)
  })
})

describe('downloading an attachment', () => {
  let standIn: MailApiStandIn
  const BYTES = [37, 80, 68, 70, 45, 49]
  const report = { filename: '../../Quarterly.final.PDF', mime_type: 'application/pdf', attachment_index: 3 }

  beforeEach(() => {
    standIn = new MailApiStandIn({ messagesPerFolder: 1 })
    vi.stubGlobal('fetch', standIn.fetch)
    setMailToken(standIn.addSession('ada@example.test').token)
    standIn.addAttachment({ message_id: 'm1', attachment_index: 3, filename: report.filename, mime_type: 'application/pdf', bytes: new Uint8Array(BYTES) })
  })

  afterEach(() => {
    uninstallFakeShell()
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
  })

  it('asks the desktop for a place under a safe name and writes the bytes there', async () => {
    const shell = installFakeShell().reply('plugin:dialog|save', '/home/ada/Quarterly.final.PDF').reply('plugin:fs|write_file', null)
    expect(await downloadAttachment('m1', report, 0, 'sent')).toEqual({ outcome: 'saved', message: 'Downloaded ../../Quarterly.final.PDF.' })
    expect(shell.callsOf('plugin:dialog|save')[0].args).toEqual({
      options: {
        title: 'Save attachment',
        defaultPath: 'Quarterly.final.PDF',
        filters: [{ name: 'Attachment', extensions: ['PDF'] }],
      },
    })
    expect(shell.callsOf('plugin:fs|write_file')[0].args).toEqual({ path: '/home/ada/Quarterly.final.PDF', data: BYTES })
    expect(JSON.parse(standIn.requestsTo('/api/attachments/download')[0].body)).toEqual({
      message_id: 'm1',
      attachment_index: 3,
      filename: '../../Quarterly.final.PDF',
      folder: 'sent',
    })
  })

  it('stays silent when the dialog is cancelled and offers no filter for a name without extension', async () => {
    const shell = installFakeShell().reply('plugin:dialog|save', null)
    expect(await downloadAttachment('m1', { ...report, filename: '../../.profile', attachment_index: 3 }, 0, 'inbox')).toEqual({
      outcome: 'cancelled',
      message: '',
    })
    expect(shell.callsOf('plugin:dialog|save')[0].args.options).toEqual({ title: 'Save attachment', defaultPath: 'profile' })
    expect(shell.callsOf('plugin:fs|write_file')).toEqual([])
  })

  const desktopSaving = (write: unknown = null) =>
    installFakeShell().reply('plugin:dialog|save', '/home/ada/x.pdf').reply('plugin:fs|write_file', write)

  it.each<[string, () => void, string]>([
    [
      'the service',
      () => standIn.script('POST /api/attachments/download', { status: 404, body: { detail: 'Attachment not found' } }),
      'Attachment not found',
    ],
    ['the service without JSON', () => standIn.script('POST /api/attachments/download', { status: 502, body: 'Bad gateway' }), 'HTTP 502: Bad gateway'],
    [
      'the file system',
      () =>
        desktopSaving(() => {
          throw 'forbidden path: /home/ada/x.pdf'
        }),
      'forbidden path: /home/ada/x.pdf',
    ],
  ])('reports a failure of %s with its detail', async (_name, arrange, detail) => {
    desktopSaving()
    arrange()
    expect(await downloadAttachment('m1', report, 0, 'inbox')).toEqual({
      outcome: 'failed',
      message: `Failed to download attachment: ${detail}`,
    })
  })

  it('downloads through a hidden link outside the desktop application', async () => {
    const made = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:local/9')
    const freed = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => undefined)
    const clicked: { href: string; download: string; hidden: boolean; inPage: boolean }[] = []
    vi.spyOn(HTMLAnchorElement.prototype, 'click').mockImplementation(function (this: HTMLAnchorElement) {
      clicked.push({ href: this.getAttribute('href')!, download: this.download, hidden: this.hidden, inPage: document.body.contains(this) })
    })
    expect(await downloadAttachment('m1', report, 0, 'inbox')).toEqual({ outcome: 'saved', message: 'Downloaded ../../Quarterly.final.PDF.' })
    expect(clicked).toEqual([{ href: 'blob:local/9', download: 'Quarterly.final.PDF', hidden: true, inPage: true }])
    const blob = made.mock.calls[0][0] as Blob
    expect([blob.type, [...new Uint8Array(await blob.arrayBuffer())]]).toEqual(['application/pdf', BYTES])
    expect(freed).toHaveBeenCalledWith('blob:local/9')
    expect(document.querySelectorAll('a[download]')).toHaveLength(0)
  })
})
