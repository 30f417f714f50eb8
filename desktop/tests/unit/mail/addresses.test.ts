// How an address field reads, in every view: the splitter, the check of an
// address, the parser of lists with quoted names, the entry under the caret
// and the rule of several recipients.
import { describe, expect, it } from 'vitest'
import {
  addressTokenAtCursor,
  hasSeveralRecipients,
  isValidEmailAddress,
  parseAddress,
  parseAddressList,
  splitAddressList,
} from '../../../src/mail/addresses'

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

  // One check for the composer's fields, the lists and the sign-in form.
  it.each<[string, boolean]>([
    [' A@B.C ', true],
    ['a@b.c.d', true],
    ['a@b.co', true],
    ['a@b', false],
    ['a@@b.c', false],
    ['a b@c.d', false],
    ['ada@example.test', true],
    [' ada@example.test', true],
    ['', false],
    ['ada@', false],
    ['ada@example', false],
    ['ada@@example.test', false],
    ['@example.test', false],
    ['ada@.example', false],
    ['ada@example.', false],
    ['ada@ex@ample.test', false],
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

describe('the entry under the caret, as the recipient field types it', () => {
  /** The caret is where "|" stands. */
  const at = (marked: string) => ({ text: marked.replace('|', ''), caret: marked.indexOf('|') })

  it.each([
    ['an|', 'an'],
    ['ada@example.test, an|', 'an'],
    ['ada@example.test, an|n@x.test, bob@y.test', 'ann@x.test'],
    ['ada@example.test,|', ''],
    ['ada@example.test, |', ''],
    ['|ada@example.test', 'ada@example.test'],
    ['', ''],
  ])('%j', (marked, token) => {
    const { text, caret } = at(marked)
    expect(addressTokenAtCursor(text, caret).text).toBe(token)
  })

  it('clamps a caret outside the text', () => {
    expect(addressTokenAtCursor('a@b.c, xy', 99)).toEqual({ start: 6, end: 9, text: 'xy' })
    expect(addressTokenAtCursor('xy, a@b.c', -5)).toEqual({ start: 0, end: 2, text: 'xy' })
  })
})

describe('several recipients', () => {
  it.each<[string, Parameters<typeof hasSeveralRecipients>[0], boolean]>([
    ['one address with a trailing comma and blank', { to: 'ada@example.test, ', cc: '' }, false],
    ['one in To, one in Cc', { to: 'ada@example.test', cc: 'ben@example.test' }, true],
    ['two in To', { to: 'ada@example.test,ben@example.test' }, true],
    ['only commas and blanks', { to: ' , ,', cc: ',' }, false],
    ['one in Cc, To missing', { cc: 'ben@example.test' }, false],
    ['fields that are not text', { to: ['a@x', 'b@x'], cc: null }, false],
    ['no message', null, false],
    ['one quoted name with a comma', { to: '"Doe, John" <john@example.com>', cc: '' }, false],
    ['two quoted names with commas', { to: '"Doe, John" <john@example.com>, "Roe, Jane" <jane@example.com>' }, true],
    ['a quoted name with a comma in To, one in Cc', { to: '"Doe, John" <john@example.com>', cc: '"Roe, Jane" <jane@example.com>' }, true],
  ])('%s', (_name, message, several) => {
    expect(hasSeveralRecipients(message)).toBe(several)
  })
})
