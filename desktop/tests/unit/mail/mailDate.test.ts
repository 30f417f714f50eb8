import { describe, expect, it } from 'vitest'
import { parseMailDate } from '../../../src/mail/mailDate'
import { htmlBodyText, isWebAddress } from '../../../src/mail/render/webText'

const MARCH_4 = Date.UTC(2026, 2, 4, 12)

describe('a message date as the service gives it', () => {
  it.each([
    ['milliseconds', MARCH_4, MARCH_4],
    ['milliseconds as digits', ` ${MARCH_4} `, MARCH_4],
    ['a header date', 'Wed, 04 Mar 2026 12:00:00 +0000', MARCH_4],
    ['an ISO date', '2026-03-04T12:00:00Z', MARCH_4],
    ['nothing', '', null],
    ['blanks', '   ', null],
    ['words', 'not a date', null],
    ['no number', Number.NaN, null],
    ['null', null, null],
    ['an object', { at: MARCH_4 }, null],
  ])('%s', (_, value, time) => {
    expect(parseMailDate(value)?.getTime() ?? null).toBe(time)
  })
})

describe('web links and the words of HTML', () => {
  it.each([
    ['https://a.example/x', true],
    ['  HTTP://a.example ', true],
    ['mailto:bo@example.test', false],
    ['javascript:alert(1)', false],
    ['//a.example/x', false],
    ['cid:part1', false],
    ['', false],
  ])('%j is a web link: %s', (address, web) => {
    expect(isWebAddress(address)).toBe(web)
  })

  it('reads the text of an inert body, never running or loading what it holds', () => {
    const html = '<p>Hello <b>there</b></p><img src="x" onerror="window.__ran = true"><script>window.__ran = true</script>'
    expect(htmlBodyText(html)).toBe('Hello therewindow.__ran = true')
    expect((window as { __ran?: boolean }).__ran).toBeUndefined()
    expect(htmlBodyText('')).toBe('')
  })
})
