import { describe, expect, it } from 'vitest'
import { collectSentRecipients, sentRecipientHeaders } from '../../../src/services/addressList'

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
