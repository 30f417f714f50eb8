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

  it('finds a term joined across a removed style element, and never one inside a tag or script', () => {
    const message = { body_html: 'invo<style>p{}</style>ice <a href="https://refund.example">here</a><script>refund()</script>' }
    expect(messageMatchesQuery(message, 'invoice')).toBe(true)
    expect(messageMatchesQuery(message, 'refund')).toBe(false)
    expect(messageMatchesQuery(message, 'here')).toBe(true)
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

  // The plain sequence of steps; the module does the same work in fewer passes.
  const stepByStep = (html: string) =>
    html
      .replace(/<style[\s\S]*?<\/style>/gi, '')
      .replace(/<script[\s\S]*?<\/script>/gi, '')
      .replace(/<[^>]*>/g, ' ')
      .replace(/&nbsp;/g, ' ')
      .replace(/&amp;/g, '&')
      .replace(/&lt;/g, '<')
      .replace(/&gt;/g, '>')
      .replace(/&#39;/g, "'")
      .replace(/&quot;/g, '"')
      .replace(/\s+/g, ' ')
      .trim()
      .toLowerCase()

  it.each([
    '<STYLE>a{}</style>b<Script type=x>c</SCRIPT>d',
    '<style>never closed <b>bold</b>',
    '<script>x<style></script>y</style>z',
    '<style>a</style><script>b</style></script>c<style>',
    'ab<style>x</style>cd &amp;lt; &amp;amp;lt; &amp;nbsp; &NBSP; &LT; a&nbsp;&nbsp;b\u00a0\t\nc',
    'İstanbul <STYLE>x</STYLE> Straße <b title="&nbsp;">ok</b> &#39;&quot;&amp;quot;',
    'x < y > z <a <b>>c',
  ])('reads %j as the step-by-step algorithm does', (html) => {
    expect(htmlToSearchText(html)).toBe(stepByStep(html))
  })

  it('matches HTML terms exactly as searching the step-by-step text would', () => {
    // Nasty fragments glued at random: tags, entities in both cases, styles, scripts, stray brackets.
    const pieces = ['<b>', '</b>', '<a href="x&amp;y">', '&amp;', '&nbsp;', '&NBSP;', '&lt;', '&amp;lt;', '&amp;nbsp;',
      '<style>s</style>', '<STYLE>', '</style>', '<script>k</script>', 'invoice', 'Invoice', 'nbsp', 'amp', 'lt;', ' ',
      '\n', 'x', '>', '<', ';', 'q', '&#39;', '&quot;', 'İ', '"']
    const terms = ['invoice', 'nbsp', 'amp', 'lt;', 'x', 'q', 'xinvoice', 'invoicex', 'b', 'href', 's', 'k', 'p;', ';x',
      '&', "'", 'amp;lt;', 'a', '<', 'x&y', '"', 'nbsp;x', 'i̇']
    let seed = 1
    const next = () => (seed = (seed * 1_103_515_245 + 12_345) % 2 ** 31) / 2 ** 31
    for (let round = 0; round < 400; round++) {
      const html = Array.from({ length: 4 + Math.floor(next() * 12) }, () => pieces[Math.floor(next() * pieces.length)]).join('')
      const text = stepByStep(html)
      for (const term of terms) {
        expect(messageMatchesQuery({ body_html: html }, term), `${JSON.stringify(term)} in ${JSON.stringify(html)}`).toBe(text.includes(term))
      }
    }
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
