// The recipient field's text rules: the address under the caret and the
// insertion of a chosen suggestion.
import { describe, expect, it } from 'vitest'
import {
  addressUnderCaret,
  insertSuggestion,
  listPosition,
  nextActiveIndex,
  recipientIds,
  suggestionStatusText,
} from '@/views/composer/recipientText'

/** The caret is where "|" stands. */
const at = (marked: string) => ({ text: marked.replace('|', ''), caret: marked.indexOf('|') })

describe('address under the caret', () => {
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
    expect(addressUnderCaret(text, caret).token).toBe(token)
  })

  it('clamps a caret outside the text', () => {
    expect(addressUnderCaret('a@b.c, xy', 99)).toEqual({ start: 6, end: 9, token: 'xy' })
    expect(addressUnderCaret('xy, a@b.c', -5)).toEqual({ start: 0, end: 2, token: 'xy' })
  })
})

describe('inserting a suggestion', () => {
  const ann = 'ann@example.test'
  it.each([
    ['alone in the field', 'an|', 'ann@example.test'],
    ['after a complete address and ", "', 'ada@example.test, an|', 'ada@example.test, ann@example.test'],
    ['after a comma with no blank', 'ada@example.test,an|', 'ada@example.test, ann@example.test'],
    ['inside the first of two addresses', 'a|n, bob@example.test', 'ann@example.test, bob@example.test'],
    ['in the middle of three', 'ada@example.test, b|o, cy@example.test', 'ada@example.test, ann@example.test, cy@example.test'],
  ])('%s', (_case, marked, expected) => {
    const { text, caret } = at(marked)
    const result = insertSuggestion(text, caret, ann)
    expect(result.text).toBe(expected)
    expect(result.caret).toBe(expected.indexOf(ann) + ann.length)
  })
})

describe('the list', () => {
  it('counts suggestions, derives ids and places the layer under the field', () => {
    expect([suggestionStatusText(1), suggestionStatusText(0), suggestionStatusText(10)]).toEqual([
      '1 contact suggestion',
      '0 contact suggestions',
      '10 contact suggestions',
    ])
    const ids = recipientIds('compose-cc')
    expect([ids.help, ids.status, ids.listbox, ids.option(3)]).toEqual([
      'compose-cc-recipient-help',
      'compose-cc-recipient-status',
      'compose-cc-listbox',
      'compose-cc-opt-3',
    ])
    expect(listPosition({ bottom: 120.4, left: 30.6, width: 400.5 })).toEqual({
      position: 'fixed',
      top: '124px',
      left: '31px',
      width: '401px',
      zIndex: '10050',
    })
  })

  it.each([
    ['ArrowDown', -1, 0],
    ['ArrowDown', 1, 2],
    ['ArrowDown', 2, 2],
    ['ArrowUp', -1, -1],
    ['ArrowUp', 2, 1],
    ['ArrowUp', 0, 0],
  ] as const)('%s from %i in three goes to %i', (key, active, next) => {
    expect(nextActiveIndex(key, active, 3)).toBe(next)
  })
})
