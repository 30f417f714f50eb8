import { describe, expect, it } from 'vitest'
import {
  bulkActionsFor,
  bulkDeleteQuestion,
  bulkStatus,
  displayName,
  counterpart,
  folderLabel,
  loadedSummary,
  previewText,
  rowElementIds,
  rowKey,
  rowLabel,
  rowStateText,
  searchSummary,
  selectedRowKey,
  selectionCountText,
  subjectText,
  type RowMessage,
  type SummaryState,
} from '../../../../src/views/inbox/inboxRows'

// Local times, so the expected texts hold in any time zone.
const NOW = new Date(2026, 2, 10, 12, 0).getTime()
const at = (...parts: [number, number, number, number?, number?]) => new Date(...(parts as [number, number, number])).getTime()

function message(change: Partial<RowMessage> = {}): RowMessage {
  return {
    id: 'm1',
    subject: 'Quarterly report',
    from: 'Ada Example <ada@example.test>',
    to: 'me@example.test',
    snippet: 'Numbers attached',
    timestamp: String(new Date(2026, 2, 10, 9, 30).getTime()),
    is_unread: false,
    is_starred: false,
    attachments: [],
    ...change,
  }
}

const ctx = { folder: 'inbox', allInboxes: false, now: NOW, locale: 'en-GB' }

describe('row label', () => {
  it.each<[string, Partial<RowMessage>, Partial<typeof ctx>, string]>([
    ['a read message in the inbox', {}, {}, 'Read message, from Ada Example, subject: Quarterly report, 09:30'],
    [
      'unread, starred, one attachment',
      { is_unread: true, is_starred: true, attachments: [{}] },
      {},
      'Unread message, from Ada Example, subject: Quarterly report, starred, with 1 attachment, 09:30',
    ],
    ['two attachments', { attachments: [{}, {}] }, {}, 'Read message, from Ada Example, subject: Quarterly report, with 2 attachments, 09:30'],
    ['an empty subject', { subject: '' }, {}, 'Read message, from Ada Example, subject: No subject, 09:30'],
    [
      'sent to two bare addresses: named after the first',
      { to: 'bob@example.test, carol@example.test' },
      { folder: 'sent' },
      'Read message, to bob@example.test, subject: Quarterly report, 09:30',
    ],
    ['sent without recipients falls back to the sender', { to: '  ' }, { folder: 'sent' }, 'Read message, to Ada Example, subject: Quarterly report, 09:30'],
    [
      'the inbox of a merged row',
      { mailbox_account_id: 'other:w@example.test', mailbox_account_email: 'w@example.test' },
      { allInboxes: true },
      'Read message, from Ada Example, subject: Quarterly report, account w@example.test, 09:30',
    ],
    ['three days old: the weekday', { timestamp: String(at(2026, 2, 7, 8)) }, {}, 'Read message, from Ada Example, subject: Quarterly report, Sat'],
    ['older than a week: month and day', { timestamp: String(at(2026, 1, 1, 8)) }, {}, 'Read message, from Ada Example, subject: Quarterly report, 1 Feb'],
    ['no time at all', { timestamp: '', date: '' }, {}, 'Read message, from Ada Example, subject: Quarterly report'],
  ])('%s', (_, change, context, expected) => {
    expect(rowLabel(message(change), { ...ctx, ...context })).toBe(expected)
  })
})

describe('names', () => {
  it.each<[string, string, string]>([
    ['"Name <address>"', 'Ada Example <ada@example.test>', 'Ada Example'],
    ['a bare address', 'ada@example.test', 'ada@example.test'],
    ['two bare addresses', 'bob@example.test, carol@example.test', 'bob@example.test'],
    ['a comma-led list keeps the whole text', ', carol@example.test', ', carol@example.test'],
    ['a named list is left to the name rule', 'Bob <bob@example.test>, carol@example.test', 'Bob <bob@example.test>, carol@example.test'],
  ])('%s', (_, from, expected) => {
    expect(displayName(from)).toBe(expected)
  })

  it('subject, preview and folder labels', () => {
    expect([subjectText({ subject: ' ' }), subjectText({ subject: '<b>Hi</b>' })]).toEqual(['(No Subject)', '<b>Hi</b>'])
    expect([previewText({ snippet: '' }), previewText({ snippet: null }), previewText({ snippet: '  hi ' })]).toEqual([
      'No preview available.',
      'No preview available.',
      'hi',
    ])
    expect([folderLabel('inbox', true), folderLabel('sent', false), folderLabel('Work_Stuff', false)]).toEqual([
      'Inbox across all inboxes',
      'Sent',
      'Work_Stuff',
    ])
    expect(counterpart({ from: 'a', to: 'b' }, 'inbox')).toBe('a')
  })
})

describe('row keys and state', () => {
  it('keys merged rows by inbox, and the selection compares in the same form', () => {
    const merged = { id: 'm1', mailbox_account_id: 'other:w@example.test' }
    expect(rowKey(merged)).toBe('other:w@example.test:m1')
    expect(rowKey({ id: 'm1' })).toBe('m1')
    expect(selectedRowKey('m1', null)).toBe(rowKey({ id: 'm1' }))
    expect(selectedRowKey('m1', 'other:w@example.test')).toBe(rowKey(merged))
    expect(selectedRowKey(null, null)).toBe('')
  })

  it('gives element ids that survive blanks in a key', () => {
    expect(rowElementIds('INBOX Archive:7')).toMatchObject({ row: 'message-row-INBOX_Archive:7', state: 'message-INBOX_Archive:7-state' })
  })

  it.each<[boolean, boolean, boolean, string]>([
    [false, false, false, 'Ready to open.'],
    [true, true, true, 'Currently selected. Unread. Starred.'],
    [false, true, false, 'Unread.'],
  ])('selected %s, unread %s, starred %s', (selected, unread, starred, expected) => {
    expect(rowStateText({ is_unread: unread, is_starred: starred }, selected)).toBe(expected)
  })
})

describe('search summary', () => {
  const state = (change: Partial<SummaryState>): SummaryState => ({
    loading: false,
    searchActive: false,
    query: '',
    folderLabel: 'Inbox',
    estimate: 60,
    visibleCount: 25,
    currentPage: 1,
    totalPages: 3,
    ...change,
  })
  it.each<[string, Partial<SummaryState>, string]>([
    ['loading', { loading: true }, 'Loading messages.'],
    ['searching', { loading: true, searchActive: true, query: 'x' }, 'Searching Inbox.'],
    ['plain, one message keeps the plural', { visibleCount: 1 }, '1 messages shown in Inbox.'],
    [
      'a search with one page',
      { searchActive: true, query: '  invoice ', estimate: 1, visibleCount: 1, totalPages: 1 },
      'Showing results for invoice in Inbox. 1 matching message. 1 shown on this page.',
    ],
    [
      'a search with many pages',
      { searchActive: true, query: 'invoice', estimate: 60, currentPage: 2 },
      'Showing results for invoice in Inbox. 60 matching messages. 25 shown on this page. Page 2 of 3.',
    ],
  ])('%s', (_, change, expected) => {
    expect(searchSummary(state(change))).toBe(expected)
  })

  it('a finished load of an empty folder says so', () => {
    expect([loadedSummary(0, 'Spam'), loadedSummary(25, 'Inbox')]).toEqual(['This folder is empty.', '25 messages shown in Inbox.'])
  })
})

describe('bulk texts', () => {
  it.each<[Parameters<typeof bulkStatus>[0], number, string]>([
    ['read', 2, 'Marked 2 messages as read.'],
    ['unread', 1, 'Marked 1 message as unread.'],
    ['archive', 1, 'Archived 1 message.'],
    ['spam', 3, 'Marked 3 messages as spam.'],
    ['delete', 2, 'Deleted 2 messages.'],
  ])('%s of %i', (action, n, expected) => {
    expect(bulkStatus(action, n)).toBe(expected)
  })

  it('counts, the delete question and the buttons a folder offers', () => {
    expect([selectionCountText(1), selectionCountText(4)]).toEqual(['1 message selected', '4 messages selected'])
    expect(bulkDeleteQuestion(1).description).toBe('This will move 1 selected message to trash.')
    expect(bulkActionsFor('inbox')).toEqual(['read', 'unread', 'archive', 'spam', 'delete'])
    expect(bulkActionsFor('spam')).toEqual(['read', 'unread', 'archive', 'delete'])
    expect(bulkActionsFor('trash')).toEqual(['read', 'unread', 'archive'])
  })
})
