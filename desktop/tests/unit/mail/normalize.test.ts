import { describe, expect, it } from 'vitest'
import {
  contextKey,
  folderScope,
  queryContext,
  rescopeFolderKey,
  warmupFolderKeys,
} from '../../../src/mail/pager/keys'
import { mergeMessage, normalizeMessage } from '../../../src/mail/pager/normalize'

const invite = 'BEGIN:VCALENDAR\nBEGIN:VEVENT\nSUMMARY:Standup\nEND:VEVENT\nEND:VCALENDAR'

describe('normalised messages', () => {
  it('gives every field its type and default', () => {
    const message = normalizeMessage({
      id: 'm1',
      threadId: 't1',
      subject: '   ',
      date: 'Sun, 01 Mar 2026 09:00:00 +0000',
      timestamp: 1772355600,
      labelIds: ['INBOX', '', null, 7],
      attachments: [{ filename: 'a.pdf', size: '12', attachment_index: 0, is_inline: 'no' }],
      calendar_invites: [{ ics_text: invite, method: 'REQUEST' }, { ics_text: 'BEGIN:VTODO' }, { method: 'CANCEL' }],
      is_unread: 'yes',
      mailbox_account_id: 'gmail:a@x.test',
    })
    expect(message).toEqual({
      id: 'm1',
      thread_id: 't1',
      subject: '(No Subject)',
      from: '',
      to: '',
      cc: '',
      bcc: '',
      date: 'Sun, 01 Mar 2026 09:00:00 +0000',
      timestamp: 'Sun, 01 Mar 2026 09:00:00 +0000',
      body_text: '',
      body_html: '',
      snippet: '',
      labels: ['INBOX', '7'],
      attachments: [{ filename: 'a.pdf', mime_type: '', size: 0, attachment_index: 0 }],
      size_estimate: 0,
      is_unread: false,
      is_starred: false,
      is_important: false,
      is_preview: true,
      calendar_invites: [{ ics_text: invite, method: 'REQUEST' }],
      mailbox_account_id: 'gmail:a@x.test',
    })
    expect(normalizeMessage({ id: 'm2', subject: ' Hi ', body_html: '<p>x</p>' })).toMatchObject({
      thread_id: 'm2',
      subject: ' Hi ',
      is_preview: false,
      labels: [],
    })
  })

  const full = normalizeMessage({
    id: 'm1',
    to: 'me@x.test',
    body_text: 'Full body',
    labels: ['INBOX', 'UNREAD'],
    attachments: [{ filename: 'a.pdf' }],
    calendar_invites: [{ ics_text: invite }],
    is_unread: true,
  })

  it.each([
    ['a later preview keeps the full body and recipients', { id: 'm1', subject: 'New', is_unread: false }, {
      subject: 'New',
      to: 'me@x.test',
      body_text: 'Full body',
      is_preview: false,
      is_unread: false,
      labels: ['INBOX', 'UNREAD'],
    }],
    ['empty texts and lists count as missing', { id: 'm1', body_text: '', attachments: [], calendar_invites: [], labels: ['INBOX'] }, {
      body_text: 'Full body',
      attachments: [{ filename: 'a.pdf', mime_type: '', size: 0 }],
      calendar_invites: [{ ics_text: invite }],
      labels: ['INBOX'],
      is_preview: false,
    }],
    ['a full copy replaces the body', { id: 'm1', body_text: 'Edited', labelIds: ['SENT'] }, {
      body_text: 'Edited',
      labels: ['SENT'],
      is_preview: false,
    }],
  ])('merging: %s', (_name, fresh, expected) => {
    expect(mergeMessage(fresh, full)).toMatchObject(expected)
  })

  it('merging a preview over a preview stays a preview', () => {
    expect(mergeMessage({ id: 'p' }, normalizeMessage({ id: 'p', snippet: 's' }))).toMatchObject({ is_preview: true, snippet: 's' })
  })
})

describe('folder keys', () => {
  it.each([
    ['inbox', 'plain', 'sent'],
    ['all:inbox', 'all', 'all:sent'],
    ['acct:gmail%3Aa%40x.test:inbox', 'account', 'acct:gmail%3Aa%40x.test:sent'],
    ['acct:a:b:inbox', 'plain', 'sent'],
  ])('%s is in the %s scope and re-scopes to %s', (key, scope, sent) => {
    expect(folderScope(key)).toBe(scope)
    expect(rescopeFolderKey(key, 'sent')).toBe(sent)
  })

  it('warms the folder first, then the standard folders of its scope once each', () => {
    expect(warmupFolderKeys('acct:k:unread')).toEqual([
      'acct:k:unread',
      'acct:k:inbox',
      'acct:k:sent',
      'acct:k:drafts',
      'acct:k:starred',
      'acct:k:spam',
      'acct:k:archive',
      'acct:k:trash',
    ])
  })

  it('keys a search by its inbox and plain folder, or "all"', () => {
    expect(contextKey(queryContext('from:ada', 25, 'acct:k:sent'))).toBe('query:acct:k:sent:from:ada:pageSize:25')
    expect(contextKey(queryContext('from:ada', 25, 'acct:j:sent'))).toBe('query:acct:j:sent:from:ada:pageSize:25')
    expect(contextKey(queryContext('from:ada', 25, 'sent'))).toBe('query:sent:from:ada:pageSize:25')
    expect(contextKey(queryContext('from:ada', 10))).toBe('query:all:from:ada:pageSize:10')
  })
})
