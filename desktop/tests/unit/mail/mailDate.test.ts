import { describe, expect, it } from 'vitest'
import { badgeDateText, detailDateText, listDateText, messageTime, parseMailDate, quotedDateText } from '../../../src/mail/mailDate'
import { htmlBodyText, isWebAddress } from '../../../src/mail/render/webText'

const MARCH_4 = Date.UTC(2026, 2, 4, 12)

describe('a message date as the service gives it', () => {
  it.each([
    ['milliseconds', MARCH_4, MARCH_4],
    ['milliseconds as digits', ` ${MARCH_4} `, MARCH_4],
    ['seconds', MARCH_4 / 1000, MARCH_4],
    ['seconds as digits', String(MARCH_4 / 1000), MARCH_4],
    ['the first second', 0, 0],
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

  it('takes the timestamp, else the date; none reads as the oldest', () => {
    expect(messageTime({ timestamp: String(MARCH_4), date: 'Thu, 01 Jan 2026 00:00:00 +0000' })).toBe(MARCH_4)
    expect(messageTime({ timestamp: 'not a date', date: String(MARCH_4 / 1000) })).toBe(MARCH_4)
    expect(messageTime({ timestamp: '', date: '' })).toBe(0)
  })
})

describe('the forms a date is shown in', () => {
  const local = new Date(MARCH_4)

  it.each<[string, unknown]>([
    ['milliseconds as digits', String(MARCH_4)],
    ['seconds as digits', String(MARCH_4 / 1000)],
    ['a header date', 'Wed, 04 Mar 2026 12:00:00 +0000'],
  ])('%s: the same date in every view', (_, value) => {
    expect(quotedDateText(value)).toBe(`${local.toLocaleDateString()} ${local.toLocaleTimeString()}`)
    expect(detailDateText(value, 'en-GB')).toBe(local.toLocaleString('en-GB'))
    expect(badgeDateText({ timestamp: value }, 'en-US')).toBe('Mar 4, 2026')
  })

  it('a value that is no date stands as given', () => {
    expect([quotedDateText('soon'), detailDateText('soon'), badgeDateText({ timestamp: null, date: 'soon' })]).toEqual(['soon', 'soon', 'soon'])
    expect([quotedDateText(''), detailDateText(undefined), listDateText({ timestamp: '' }, MARCH_4)]).toEqual(['', '', ''])
  })

  it('the list: time under a day, weekday under a week, else month and day', () => {
    const hours = (h: number) => ({ timestamp: String(MARCH_4 - h * 3_600_000) })
    expect(listDateText(hours(23.9), MARCH_4, 'en-GB')).toMatch(/^\d{2}:\d{2}$/)
    expect(listDateText(hours(24), MARCH_4, 'en-GB')).toMatch(/^[A-Z][a-z]{2}$/)
    expect(listDateText(hours(167.9), MARCH_4, 'en-GB')).toMatch(/^[A-Z][a-z]{2}$/)
    expect(listDateText(hours(168), MARCH_4, 'en-GB')).toMatch(/^\d{1,2} [A-Z][a-z]{2}$/)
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
