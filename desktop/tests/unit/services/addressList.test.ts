import { describe, expect, it } from 'vitest'
import {
  addressTokenAtCursor,
  collectSentRecipients,
  isValidEmailAddress,
  parseAddress,
  parseAddressList,
  sentRecipientHeaders,
  splitAddressList,
} from '../../../src/services/addressList'

describe('splitting and parsing', () => {
  it.each<[string, string[]]>([
    ['"Martin, Alice" <Alice@Example.test>, bob@example.test', ['"Martin, Alice" <Alice@Example.test>', ' bob@example.test']],
    ['a@b.test,', ['a@b.test', '']],
    ['', ['']],
    ['"unclosed, quote', ['"unclosed, quote']],
  ])('splits %j', (text, entries) => {
    expect(splitAddressList(text)).toEqual(entries)
  })

  it.each<[string, unknown]>([
    ['"Martin, Alice" <Alice@Example.test>', { email: 'alice@example.test', displayName: 'Martin, Alice' }],
    ['  Bob  < BOB@example.test >', { email: 'bob@example.test', displayName: 'Bob' }],
    ['"" <c@example.test>', { email: 'c@example.test' }],
    ['<d@example.test>', { email: 'd@example.test' }],
    ['E@Example.Test', { email: 'e@example.test' }],
    ['Bob <not an address>', null],
    ['bob@localhost', null],
    ['two words@example.test', null],
    ['   ', null],
  ])('parses %j', (entry, parsed) => {
    expect(parseAddress(entry)).toEqual(parsed)
  })

  it('keeps each address once with its first name, in order', () => {
    expect(parseAddressList('"Martin, Alice" <alice@example.test>, bob@example.test, ALICE@example.test, Al <Alice@Example.test>, junk')).toEqual([
      { email: 'alice@example.test', displayName: 'Martin, Alice' },
      { email: 'bob@example.test' },
    ])
  })

  it.each<[string, boolean]>([
    [' A@B.C ', true],
    ['a@b.c.d', true],
    ['a@b', false],
    ['a@@b.c', false],
    ['a b@c.d', false],
  ])('%j is valid: %s', (text, valid) => {
    expect(isValidEmailAddress(text)).toBe(valid)
  })
})

describe('addressTokenAtCursor', () => {
  const text = 'ann@x.test,  bob@y.test ,cy@z.test'
  it.each<[number, { start: number; end: number; text: string }]>([
    [15, { start: 11, end: 24, text: 'bob@y.test' }],
    [11, { start: 11, end: 24, text: 'bob@y.test' }],
    [10, { start: 0, end: 10, text: 'ann@x.test' }],
    [0, { start: 0, end: 10, text: 'ann@x.test' }],
    [-5, { start: 0, end: 10, text: 'ann@x.test' }],
    [999, { start: 25, end: 34, text: 'cy@z.test' }],
  ])('caret %i', (caret, token) => {
    expect(addressTokenAtCursor(text, caret)).toEqual(token)
  })

  it('ignores quotes and handles a leading comma', () => {
    expect(addressTokenAtCursor('"A, B" <a@b.test>', 2)).toEqual({ start: 0, end: 2, text: '"A' })
    expect(addressTokenAtCursor(',x', 0)).toEqual({ start: 0, end: 0, text: '' })
  })
})

describe('recipients of sent mail', () => {
  it.each<[string[], string[]]>([
    [['SENT'], ['to', 'cc']],
    [['sent', 'IMPORTANT'], ['to', 'cc']],
    [['DRAFT'], ['to', 'cc']],
    [['Drafts'], ['to', 'cc']],
    [['SENT', 'TRASH'], []],
    [['DRAFT', 'spam'], []],
    [['INBOX'], []],
  ])('labels %j give %j', (labels, fields) => {
    const message = { labels, to: 'to', cc: 'cc', bcc: 'bcc' }
    expect(sentRecipientHeaders(message)).toEqual(fields)
  })

  it('collects accepted people once, in order of first appearance, never from Bcc', () => {
    const messages = [
      { labels: ['SENT'], to: '"Martin, Alice" <alice@example.test>, no-reply@shop.test', cc: '  ', bcc: 'hidden@example.test' },
      { labels: ['SENT', 'TRASH'], to: 'gone@example.test' },
      { labels: ['DRAFT'], to: 'Bob <bob@example.test>, ALICE@example.test', cc: 'Team <team@lists.example.test>' },
      { labels: ['INBOX'], to: 'inbox@example.test' },
    ]
    expect(collectSentRecipients(messages)).toEqual([
      { email: 'alice@example.test', display_name: 'Martin, Alice' },
      { email: 'bob@example.test', display_name: 'Bob' },
      { email: 'team@lists.example.test', display_name: 'Team' },
    ])
  })
})
