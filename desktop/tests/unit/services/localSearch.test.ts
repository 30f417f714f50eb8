import { describe, expect, it } from 'vitest'
import { htmlToSearchText, isHollowMailboxReply, messageMatchesQuery, normalizeSearchQuery } from '../../../src/services/localSearch'

const invoiceMail = {
  subject: 'March',
  from: 'Alice Martin <alice@example.test>',
  snippet: 'see below',
  body_text: '',
  body_html:
    '<html><head><STYLE type="text/css">.refund { color: red }</STYLE></head><body><table><tr><td>Your</td><td>Invoice&nbsp;#42</td></tr></table>' +
    '<script>\nvar refund = "tracking"\n</Script><img src="https://tracker.example/p.gif" onerror="alert(1)"></body></html>',
  to: 'me@example.test',
  cc: '',
  bcc: 'Secret Ledger <ledger@example.test>',
}

describe('messageMatchesQuery', () => {
  it.each<[string, boolean]>([
    ['', true],
    ['   ', true],
    ['alice invoice', true],
    ['alice  INVOICE  #42', true],
    ['alice refund', false],
    ['color', false],
    ['tracker', false],
    ['ledger', true],
    ['march see', true],
    ['invoice ledger alice', true],
    ['nobody', false],
  ])('%j -> %s', (query, expected) => {
    expect(messageMatchesQuery(invoiceMail, normalizeSearchQuery(query))).toBe(expected)
  })

  it('treats missing and odd fields as empty', () => {
    expect(messageMatchesQuery({ subject: null, body_html: undefined, to: 42 } as never, '42')).toBe(true)
    expect(messageMatchesQuery({}, 'x')).toBe(false)
  })

  it('notices a changed HTML body of the same message object', () => {
    const message = { ...invoiceMail }
    expect(messageMatchesQuery(message, 'receipt')).toBe(false)
    message.body_html = '<p>Receipt</p>'
    expect(messageMatchesQuery(message, 'receipt')).toBe(true)
  })
})

describe('htmlToSearchText', () => {
  it('drops styles and scripts, turns tags into blanks and decodes the common entities in order', () => {
    expect(
      htmlToSearchText('<p>Tom&nbsp;&amp;&nbsp;Jerry</p><br/><b>&lt;b&gt;</b> it&#39;s &quot;ok&quot; &amp;lt;\n\n<style>\np{}\n</style><SCRIPT src=x></SCRIPT>End'),
    ).toBe('tom & jerry <b> it\'s "ok" < end')
  })

  it('never touches the page: no element is created for mail HTML', () => {
    const before = document.createElement
    let created = 0
    document.createElement = ((...args: Parameters<typeof before>) => {
      created++
      return before.apply(document, args)
    }) as typeof before
    try {
      htmlToSearchText('<img src=x onerror="window.__ran=1"><iframe src="https://example.test"></iframe>')
    } finally {
      document.createElement = before
    }
    expect(created).toBe(0)
    expect((window as unknown as { __ran?: number }).__ran).toBeUndefined()
  })
})

describe('isHollowMailboxReply', () => {
  const hollow = { messages: [], resultSizeEstimate: 0, nextPageToken: null, labels: [] }
  it.each<[string, unknown, boolean, boolean, boolean]>([
    ['nothing at all, profile and labels asked for', hollow, true, true, true],
    ['only labels asked for', hollow, false, true, false],
    ['only the profile asked for', hollow, true, false, false],
    ['a message', { ...hollow, messages: [{ id: '1' }] }, true, true, false],
    ['an estimate above 0', { ...hollow, resultSizeEstimate: 3 }, true, true, false],
    ['a next-page token', { ...hollow, nextPageToken: 't' }, true, true, false],
    ['a profile', { ...hollow, profile: { emailAddress: 'a@b.test' } }, true, true, false],
    ['labels', { ...hollow, labels: [{ id: 'INBOX' }] }, true, true, false],
    ['no labels list', { messages: [] }, true, true, false],
    ['no reply', null, true, true, false],
  ])('%s -> %s', (_name, reply, expectProfile, expectLabels, expected) => {
    expect(isHollowMailboxReply(reply as never, { expectProfile, expectLabels })).toBe(expected)
  })
})
