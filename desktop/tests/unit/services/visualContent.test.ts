import { describe, expect, it } from 'vitest'
import { collectVisualSources, detectVisualContent, toWireSource } from '../../../src/services/visualContent'

const words = (n: number) => Array.from({ length: n }, (_, i) => `word${i}`).join(' ')
const picture = (url: string) => `<img src="${url}" width="600" height="300" alt="Offer">`

describe('visual content detector', () => {
  it('offers an image-heavy newsletter of three large pictures and twelve words, with three web sources', () => {
    const verdict = detectVisualContent({
      body_html: `<p>${words(12)}</p>${picture('https://cdn.example/1.png')}${picture('https://cdn.example/2.png')}${picture('HTTPS://cdn.example/3.png')}`,
    })
    expect(verdict.shouldOfferActions).toBe(true)
    expect(verdict.reason).toBe('image_heavy_html')
    expect(verdict.sources.map((s) => [s.sourceId, s.sourceType, s.sourceLabel, s.url])).toEqual([
      ['url:https://cdn.example/1.png', 'external_url', 'https://cdn.example/1.png', 'https://cdn.example/1.png'],
      ['url:https://cdn.example/2.png', 'external_url', 'https://cdn.example/2.png', 'https://cdn.example/2.png'],
      ['url:HTTPS://cdn.example/3.png', 'external_url', 'HTTPS://cdn.example/3.png', 'HTTPS://cdn.example/3.png'],
    ])
  })

  it('skips small logos as sources but counts them as pictures', () => {
    // 22 words in the body: image-heavy only with all four pictures counted
    // (limit 6 x 4 = 24, not 18); the snippet keeps "little text" out of it.
    const logos = ['<img src="https://cdn.example/l1.png" width="48" height="48" alt="Shop Logo">',
      '<img src="https://cdn.example/l2.png" width="32px" alt="facebook icon">',
      '<img src="https://cdn.example/l3.png" height="20" width="20">'].join('')
    const verdict = detectVisualContent({
      body_html: `<p>${words(22)}</p>${logos}${picture('https://cdn.example/hero.png')}`,
      snippet: words(10),
    })
    expect([verdict.shouldOfferActions, verdict.reason]).toEqual([true, 'image_heavy_html'])
    expect(verdict.sources.map((s) => s.sourceId)).toEqual(['url:https://cdn.example/hero.png'])
  })

  it('matches a cid picture to an attachment in other case and with angle brackets, and keeps one source per address', () => {
    const message = {
      body_html:
        '<img src="cid:<CHART%40Mail.Example>"><img src="https://cdn.example/a.png"><img src=" https://cdn.example/a.png ">' +
        '<img src="cid:unknown@x">',
      attachments: [
        { filename: 'notes.pdf', mime_type: 'application/pdf', content_id: '<chart@mail.example>' },
        { filename: '', mime_type: 'image/png', content_id: '<chart@mail.example>', attachment_id: '' },
      ],
    }
    const sources = collectVisualSources(message)
    expect(sources).toEqual([
      { sourceId: 'attachment:1', sourceType: 'attachment', sourceLabel: 'inline image 2', attachmentIndex: 1, mimeType: 'image/png' },
      { sourceId: 'url:https://cdn.example/a.png', sourceType: 'external_url', sourceLabel: 'https://cdn.example/a.png', url: 'https://cdn.example/a.png' },
    ])
    expect(sources.map(toWireSource)).toEqual([
      { sourceId: 'attachment:1', sourceType: 'attachment', sourceLabel: 'inline image 2', attachment_index: 1, mime_type: 'image/png' },
      { sourceId: 'url:https://cdn.example/a.png', sourceType: 'external_url', sourceLabel: 'https://cdn.example/a.png', url: 'https://cdn.example/a.png' },
    ])
  })

  it('lists an inline image attachment when the HTML shows no picture', () => {
    const sources = collectVisualSources({
      body_html: '<p>See the attached scan.</p>',
      attachments: [
        { filename: 'scan.jpg', mime_type: 'image/jpeg', attachment_id: 'att-9', is_inline: true },
        { filename: 'photo.png', mime_type: 'image/png', attachment_id: 'att-10' },
      ],
    })
    expect(sources).toEqual([
      {
        sourceId: 'attachment:att-9',
        sourceType: 'attachment',
        sourceLabel: 'scan.jpg',
        attachmentIndex: 0,
        attachmentId: 'att-9',
        filename: 'scan.jpg',
        mimeType: 'image/jpeg',
      },
    ])
  })

  it('offers link-only text only when there is something to describe', () => {
    const body_text = `Deals: https://a.example/1 https://a.example/2 (https://a.example/3) <https://a.example/4> ${words(10)}`
    const inline = { filename: 'banner.png', mime_type: 'image/png', content_id: 'banner' }
    expect(detectVisualContent({ body_text, attachments: [inline] })).toMatchObject({
      shouldOfferActions: true,
      reason: 'link_only_text',
    })
    expect(detectVisualContent({ body_text })).toEqual({ shouldOfferActions: false, reason: 'readable', sources: [] })
  })

  it('leaves readable mail and no message alone', () => {
    expect(detectVisualContent({ body_html: `<p>${words(40)}</p>${picture('https://cdn.example/p.png')}` })).toMatchObject({
      shouldOfferActions: false,
      reason: 'readable',
    })
    expect(detectVisualContent(null)).toEqual({ shouldOfferActions: false, reason: 'readable', sources: [] })
    expect(collectVisualSources(undefined)).toEqual([])
  })
})
