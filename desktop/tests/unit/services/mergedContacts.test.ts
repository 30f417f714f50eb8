import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { clearMergedContacts, mergeContactSuggestions, readMergedContacts, writeMergedContacts } from '../../../src/services/mergedContacts'

const KEY = 'ostrafen_merged_sent_contacts_v1'

beforeEach(() => localStorage.clear())
afterEach(() => vi.unstubAllGlobals())

describe('stored suggestions', () => {
  it('reads cleaned entries and drops the ones the filter now refuses', () => {
    localStorage.setItem(
      KEY,
      JSON.stringify([
        { email: '  Alice@Example.test ', displayName: ' Alice ' },
        { email: 'newsletter@example.test', displayName: '' },
        { email: 'bob@example.test' },
        { email: 'no-at-sign', displayName: 'X' },
        { email: 42 },
        'carol@example.test',
        null,
      ]),
    )
    expect(readMergedContacts()).toEqual([
      { email: 'alice@example.test', displayName: 'Alice' },
      { email: 'bob@example.test', displayName: '' },
    ])
  })

  it.each([['not JSON', '[{'], ['not a list', '{"email":"a@b.test"}']])('reads %s as nothing', (_name, text) => {
    localStorage.setItem(KEY, text)
    expect(readMergedContacts()).toEqual([])
  })

  it('writes and clears the list, ignoring a storage that refuses', () => {
    writeMergedContacts([{ email: 'a@example.test', displayName: 'A' }])
    expect(readMergedContacts()).toEqual([{ email: 'a@example.test', displayName: 'A' }])
    clearMergedContacts()
    expect(localStorage.getItem(KEY)).toBeNull()
    vi.stubGlobal('localStorage', {
      setItem: () => {
        throw new DOMException('quota', 'QuotaExceededError')
      },
      removeItem: () => {
        throw new DOMException('denied', 'SecurityError')
      },
    })
    expect(() => writeMergedContacts([])).not.toThrow()
    expect(() => clearMergedContacts()).not.toThrow()
  })
})

describe('mergeContactSuggestions', () => {
  it('folds collected recipients in: longer names win, empty names never replace, refused ones stay out', () => {
    const merged = [
      { email: 'bob@example.test', displayName: 'Bob' },
      { email: 'ALICE@example.test', displayName: '' },
      { email: 'carol@example.test', displayName: 'Carol Smith' },
      { email: 'no-reply@example.test', displayName: 'Shop' },
      { email: 'bob@example.test', displayName: 'Robert' },
    ]
    const collected = [
      { email: ' Bob@Example.test ', display_name: 'Bob Builder' },
      { email: 'alice@example.test', display_name: ' Alice ' },
      { email: 'carol@example.test', display_name: '' },
      { email: 'carol@example.test', display_name: 'Cy' },
      { email: 'dave@example.test', display_name: '' },
      { email: 'mailer-daemon@example.test', display_name: '' },
      { email: 'nobody', display_name: 'x' },
    ]
    expect(mergeContactSuggestions(merged, collected)).toEqual([
      { email: 'alice@example.test', displayName: 'Alice' },
      { email: 'bob@example.test', displayName: 'Bob Builder' },
      { email: 'carol@example.test', displayName: 'Carol Smith' },
      { email: 'dave@example.test', displayName: '' },
    ])
  })
})
