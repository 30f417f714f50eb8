// The recipient field's text rules: the insertion of a chosen suggestion at
// the address under the caret.
import { describe, expect, it } from 'vitest'
import {
  insertSuggestion,
  listPosition,
  nextActiveIndex,
  recipientIds,
  suggestionStatusText,
} from '@/views/composer/recipientText'

/** The caret is where "|" stands. */
const at = (marked: string) => ({ text: marked.replace('|', ''), caret: marked.indexOf('|') })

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
