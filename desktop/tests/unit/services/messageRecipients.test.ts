import { describe, expect, it } from 'vitest'
import { hasSeveralRecipients } from '@/services/messageRecipients'

describe('several recipients', () => {
  it.each<[string, Parameters<typeof hasSeveralRecipients>[0], boolean]>([
    ['one address with a trailing comma and blank', { to: 'ada@example.test, ', cc: '' }, false],
    ['one in To, one in Cc', { to: 'ada@example.test', cc: 'ben@example.test' }, true],
    ['two in To', { to: 'ada@example.test,ben@example.test' }, true],
    ['only commas and blanks', { to: ' , ,', cc: ',' }, false],
    ['one in Cc, To missing', { cc: 'ben@example.test' }, false],
    ['fields that are not text', { to: ['a@x', 'b@x'], cc: null }, false],
    ['no message', null, false],
  ])('%s', (_name, message, several) => {
    expect(hasSeveralRecipients(message)).toBe(several)
  })
})
