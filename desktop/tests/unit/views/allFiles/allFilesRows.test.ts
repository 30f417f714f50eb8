import { describe, expect, it } from 'vitest'
import {
  attachmentListLabel,
  attachmentPage,
  attachmentRowId,
  attachmentRowLabel,
  attachmentSearchSummary,
  buildAttachmentRows,
  isOutgoing,
  personName,
  sortAttachmentRows,
  type FileMessage,
  type RowContext,
} from '../../../../src/views/allFiles/allFilesRows'

// A small stand-in of the address-list parser: "Name <address>" or a bare address.
const parseAddressList = (text: string) =>
  text
    .split(',')
    .map((entry) => entry.trim())
    .filter((entry) => entry.includes('@'))
    .map((entry) => {
      const named = entry.match(/^(.*)<([^>]+)>$/)
      return named
        ? { email: named[2].trim().toLowerCase(), displayName: named[1].trim().replace(/^"|"$/g, '') || null }
        : { email: entry.toLowerCase(), displayName: null }
    })

const senderEmail = (from: string) => (from.match(/<([^>]+)>/)?.[1] ?? from).trim()

function context(change: Partial<RowContext> = {}): RowContext {
  return {
    currentFolder: 'inbox',
    userEmail: 'Me@Example.test',
    accounts: [{ id: 'imap:work@example.test', userEmail: 'work@example.test' }],
    getSenderEmail: senderEmail,
    getSenderName: (from) => from.replace(/<.*>/, '').trim(),
    parseAddressList,
    ...change,
  }
}

let next = 0
function message(change: Partial<FileMessage> = {}, files: { filename: string; size?: number; mime_type?: string }[] = []): FileMessage {
  next += 1
  return {
    id: `m${next}`,
    subject: `Subject ${next}`,
    from: 'Carol <carol@example.test>',
    to: 'me@example.test',
    timestamp: Date.UTC(2026, 0, next),
    attachments: files.map((f) => ({ mime_type: 'application/pdf', ...f })),
    ...change,
  }
}

describe('outgoing mail', () => {
  it.each<[string, Partial<FileMessage>, Partial<RowContext>, boolean]>([
    ['from the inbox owner, in the inbox', { from: 'Me <ME@example.test>' }, {}, true],
    ['from someone else', {}, {}, false],
    ['from the merged inbox it came from', { from: 'work@example.test', mailbox_account_id: 'imap:work@example.test' }, {}, true],
    ['labelled as sent', { labels: ['sent'] }, {}, true],
    ['a draft by label', { labels: ['DRAFT'] }, {}, true],
    ['fetched from the drafts folder', { mailbox_source_folder: 'Drafts' }, {}, true],
    ['shown in the sent folder', {}, { currentFolder: 'sent' }, true],
  ])('%s', (_name, change, ctx, outgoing) => {
    expect(isOutgoing(message(change), context(ctx))).toBe(outgoing)
  })

  it('lists own mail in the inbox under "Sent only" and the rest under "Received only"', () => {
    const own = message({ from: 'me@example.test' }, [{ filename: 'mine.pdf' }])
    const theirs = message({}, [{ filename: 'theirs.pdf' }])
    const names = (filter: 'sent_only' | 'received_only') =>
      buildAttachmentRows([own, theirs], { filter }, context()).map((row) => row.attachment.filename)
    expect([names('sent_only'), names('received_only')]).toEqual([['mine.pdf'], ['theirs.pdf']])
  })

  it.each<[string, Partial<FileMessage>, string]>([
    ['the first recipient by name', { from: 'me@example.test', to: '  ', cc: '"Dan D." <dan@example.test>, eve@example.test' }, 'Dan D.'],
    ['a recipient without a name by address', { from: 'me@example.test', to: 'Fay@Example.test' }, 'fay@example.test'],
    ['an unknown recipient', { from: 'me@example.test', to: '', cc: null, bcc: '' }, 'Unknown recipient'],
    ['the sender', {}, 'Carol'],
    ['a sender the parser cannot read', { from: 'Mailer Daemon' }, 'Mailer Daemon'],
    ['an unknown sender', { from: '' }, 'Unknown sender'],
  ])('names %s', (_name, change, name) => {
    expect(personName(message(change), context())).toBe(name)
  })
})

describe('search and order', () => {
  it('keeps only files whose name, type, subject, people or preview hold every word', () => {
    const rows = buildAttachmentRows(
      [
        message({ subject: 'Budget for March', snippet: 'final numbers' }, [{ filename: 'plan.xlsx' }, { filename: 'notes.txt' }]),
        message({ subject: 'Budget draft' }, [{ filename: 'draft.pdf' }]),
        message({ subject: 'Trip', from: 'March Hare <hare@example.test>' }, [{ filename: 'budget.pdf' }]),
      ],
      { filter: 'all', search: '  MARCH   budget ' },
      context(),
    )
    expect(rows.map((row) => row.attachment.filename)).toEqual(['plan.xlsx', 'notes.txt', 'budget.pdf'])
  })

  it('puts the largest file first and keeps equal sizes in ascending name order', () => {
    const rows = buildAttachmentRows(
      [message({}, [{ filename: 'b.pdf', size: 500 }, { filename: 'small.pdf', size: 10 }]), message({}, [{ filename: 'A.pdf', size: 500 }, { filename: 'big.pdf', size: 9000 }, { filename: 'none.pdf' }])],
      { filter: 'all' },
      context(),
    )
    const order = (key: 'size' | 'name', direction: 'asc' | 'desc') =>
      sortAttachmentRows(rows, key, direction, context()).map((row) => row.attachment.filename)
    expect(order('size', 'desc')).toEqual(['big.pdf', 'A.pdf', 'b.pdf', 'small.pdf', 'none.pdf'])
    expect(order('size', 'asc')).toEqual(['none.pdf', 'small.pdf', 'A.pdf', 'b.pdf', 'big.pdf'])
  })

  it('compares names at base strength, keeping equal names in their order', () => {
    const rows = buildAttachmentRows(
      [message({}, [{ filename: 'résumé.pdf' }, { filename: 'Zeta.pdf' }, { filename: 'RESUME.pdf' }, { filename: 'alpha.pdf' }])],
      { filter: 'all' },
      context(),
    )
    expect(sortAttachmentRows(rows, 'name', 'asc', context()).map((row) => row.attachment.filename)).toEqual([
      'alpha.pdf',
      'résumé.pdf',
      'RESUME.pdf',
      'Zeta.pdf',
    ])
  })

  it('orders by date with unreadable dates as the oldest', () => {
    const rows = buildAttachmentRows(
      [
        message({ timestamp: null, date: 'not a date' }, [{ filename: 'bad.pdf' }]),
        message({ timestamp: null, date: 'Tue, 03 Mar 2026 10:00:00 +0000' }, [{ filename: 'march.pdf' }]),
        message({ timestamp: Date.UTC(2026, 5, 1) }, [{ filename: 'june.pdf' }]),
      ],
      { filter: 'all' },
      context(),
    )
    expect(sortAttachmentRows(rows, 'date', 'desc', context()).map((row) => row.attachment.filename)).toEqual(['june.pdf', 'march.pdf', 'bad.pdf'])
  })
})

describe('pages', () => {
  const rows = Array.from({ length: 30 }, (_, i) => i)

  it.each<[string, number, unknown, number, number, number[]]>([
    ['a page past the end is the last one', 5, 25, 2, 2, [25, 26, 27, 28, 29]],
    ['a page before the first is the first', -1, 25, 1, 2, [0, 1, 2, 3, 4]],
    ['an unusable size counts 25', 2, 0, 2, 2, [25, 26, 27, 28, 29]],
    ['a fractional size counts at least 1', 3, 0.4, 3, 30, [2]],
  ])('%s', (_name, page, size, shown, count, first) => {
    const result = attachmentPage(rows, page, size as number)
    expect([result.page, result.pageCount, result.rows.slice(0, 5)]).toEqual([shown, count, first])
  })

  it('has one page for no rows', () => {
    expect(attachmentPage([], 4, 25)).toEqual({ page: 1, pageCount: 1, rows: [] })
  })
})

describe('texts', () => {
  it('turns every character outside letters, digits, "_" and "-" of the key into "_"', () => {
    const [row] = buildAttachmentRows(
      [message({ id: 'AAM<x>=', mailbox_account_id: 'gmail:ada@example.test' }, [{ filename: 'Q1 report: final.pdf' }])],
      { filter: 'all' },
      context(),
    )
    expect(row.key).toBe('gmail:ada@example.test:AAM<x>=:0:Q1 report: final.pdf')
    expect(attachmentRowId(row.key)).toBe('all-files-row-gmail_ada_example_test_AAM_x___0_Q1_report__final_pdf')
  })

  it('speaks a row with its person, date, subject, inbox, size and type', () => {
    const [row, unnamed] = buildAttachmentRows(
      [
        message({ from: 'me@example.test', to: 'Bob <bob@example.test>', subject: 'Plans', timestamp: Date.UTC(2026, 2, 4, 12), mailbox_account_email: 'me@example.test' }, [
          { filename: 'plan.pdf', size: 1536 },
        ]),
        message({ subject: '', timestamp: null, date: null }, [{ filename: '', mime_type: '' }]),
      ],
      { filter: 'all' },
      context(),
    )
    expect(attachmentRowLabel(row, context(), 'en-US')).toBe(
      'plan.pdf. To: Bob. Date Mar 4, 2026. Subject: Plans. Mailbox account: me@example.test. Size 1.5 KB, type application/pdf.',
    )
    expect(attachmentRowLabel(unnamed, context(), 'en-US')).toBe(
      'Unnamed attachment. From: Carol. Date unknown date. Subject: (No Subject). Size 0 Bytes, type unknown file type.',
    )
  })

  it('labels the list and its summary by count, place and page', () => {
    expect(attachmentListLabel(1, 'Inbox', 1, 1)).toBe(
      'Attachment list: 1 file from messages in Inbox. Use arrow keys to move between attachments. Go to email opens the message; Download saves the file.',
    )
    expect(attachmentListLabel(30, null, 2, 2)).toBe(
      'Attachment list: 30 files from messages across all inboxes. Showing page 2 of 2. Use arrow keys to move between attachments. Go to email opens the message; Download saves the file.',
    )
    expect(attachmentSearchSummary({ loading: true, count: 0, folderLabel: 'Sent', page: 1, pageCount: 1 })).toBe('Loading attachments.')
    expect(attachmentSearchSummary({ loading: true, count: 1, folderLabel: 'Sent', page: 1, pageCount: 1 })).toBe('1 attachment in Sent.')
    expect(attachmentSearchSummary({ loading: false, count: 26, folderLabel: 'Sent', page: 2, pageCount: 2 })).toBe(
      '26 attachments in Sent. Page 2 of 2.',
    )
  })
})
