// The renderer's own steps. The cleaner itself runs in chromium
// (tests/e2e/render): happy-dom's DOM is not one DOMPurify can work on.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setMailToken } from '../../../src/api/mailApi'
import { InlineImageUrls, prepareMailDocument, type HtmlMessage } from '../../../src/mail/render/mailHtml'
import { renderMailText } from '../../../src/mail/render/mailText'
import { applyFrameReadingStyles, buildMailFrameDocument, frameReadingStyles } from '../../../src/mail/render/mailFrame'
import { defaultAccessibilitySettings } from '../../../src/a11y/accessibilitySettings'
import { MailApiStandIn } from '../../support/mailApiStandIn'

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('plain text body', () => {
  const html = (text: string) => {
    const box = document.createElement('div')
    box.appendChild(renderMailText(text))
    return box
  }

  it.each([
    [
      'a link followed by markup ends before the quote',
      'See https://a.example/x"><img src=x onerror=alert(1)> now',
      'See <a href="https://a.example/x" target="_blank" rel="noopener noreferrer">https://a.example/x</a>"&gt;&lt;img src=x onerror=alert(1)&gt; now',
    ],
    ['a script line stays text', '<script>alert(1)</script>', '&lt;script&gt;alert(1)&lt;/script&gt;'],
    ['line breaks with and without a carriage return', 'one\r\ntwo\nhttp://b.example', 'one<br>two<br><a href="http://b.example" target="_blank" rel="noopener noreferrer">http://b.example</a>'],
    ['entities are not decoded', 'a &amp; b &lt;i&gt;', 'a &amp;amp; b &amp;lt;i&amp;gt;'],
  ])('%s', (_name, text, expected) => {
    const box = html(text)
    expect(box.innerHTML).toBe(expected)
    expect(box.querySelectorAll('img, script, i')).toHaveLength(0)
  })
})

describe('inline images and links of a cleaned body', () => {
  const PNG = (name: string) => `blob:local/${name}`
  const message: HtmlMessage = {
    attachments: [
      { filename: 'logo.png', mime_type: 'image/png', content_id: '<Logo@Example.test>' },
      { filename: 'chart.png', mime_type: 'image/png', content_id: 'ii_77' },
      { filename: 'notes.pdf', mime_type: 'application/pdf' },
      { filename: 'spare.gif', mime_type: 'image/gif' },
      { filename: 'odd.png', mime_type: 'image/png', content_id: '<Odd%ZZ@X>' },
      { filename: 'broken.png', mime_type: 'image/png', content_location: 'https://mail.example/broken.png' },
      { filename: 'EXTRA.JPG' },
    ],
  }

  async function prepare(body: string, fail: string[] = []) {
    const doc = new DOMParser().parseFromString(body, 'text/html')
    const asked: string[] = []
    await prepareMailDocument(doc, message, async (attachment) => {
      asked.push(String(attachment.filename))
      if (fail.includes(String(attachment.filename))) throw new Error('HTTP 500: {"detail":"gone"}')
      return PNG(String(attachment.filename))
    })
    const src = (id: string) => doc.getElementById(id)?.getAttribute('src') ?? null
    return { doc, asked, src }
  }

  it('maps references to attachments and gives unnamed images the unused image attachments in order', async () => {
    const { src, asked } = await prepare(
      '<img id="cid" src=" CID:<LOGO%40example.test> ">' +
        '<img id="xid" src="x-attachment-id:ii_77">' +
        '<img id="odd" src="cid:ODD%zz@x">' +
        '<img id="about" src="about:blank">' +
        '<img id="empty" src="">' +
        '<img id="none">' +
        '<img id="remote" src="https://cdn.example.test/hero.png">' +
        '<img id="script" src="javascript:alert(1)">',
    )
    expect([src('cid'), src('xid'), src('odd'), src('about'), src('empty'), src('none'), src('remote'), src('script')]).toEqual([
      PNG('logo.png'),
      PNG('chart.png'),
      PNG('odd.png'),
      PNG('spare.gif'),
      PNG('broken.png'),
      null,
      'https://cdn.example.test/hero.png',
      PNG('EXTRA.JPG'),
    ])
    expect(asked).toHaveLength(6)
  })

  it('keeps a web source when its attachment fails, and drops any other source', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const { src } = await prepare(
      '<img id="web" src="https://mail.example/broken.png"><img id="cid" src="cid:logo@example.test">',
      ['broken.png', 'logo.png'],
    )
    expect([src('web'), src('cid')]).toEqual(['https://mail.example/broken.png', null])
    expect(warn).toHaveBeenCalledWith('Failed to resolve inline image', expect.any(Error))
  })

  it('loads images lazily unless the mail chose, and opens only web links outside', async () => {
    const { doc } = await prepare(
      '<img id="a" src="https://x.example/a.png"><img id="b" loading="eager" src="https://x.example/b.png">' +
        '<a id="web" href=" HTTPS://x.example/ ">w</a><a id="mail" href="mailto:a@x.example">m</a><a id="rel" href="/page">r</a>',
    )
    const attrs = (id: string, ...names: string[]) => names.map((n) => doc.getElementById(id)!.getAttribute(n))
    expect(attrs('a', 'loading', 'decoding', 'fetchpriority')).toEqual(['lazy', 'async', 'low'])
    expect(attrs('b', 'loading', 'decoding', 'fetchpriority')).toEqual(['eager', null, null])
    expect(attrs('web', 'target', 'rel')).toEqual(['_blank', 'noopener noreferrer'])
    expect([...attrs('mail', 'target', 'rel'), ...attrs('rel', 'target')]).toEqual([null, null, null])
  })
})

describe('inline image addresses', () => {
  let standIn: MailApiStandIn

  beforeEach(() => {
    standIn = new MailApiStandIn({ messagesPerFolder: 1 })
    vi.stubGlobal('fetch', standIn.fetch)
    setMailToken(standIn.addSession('ada@example.test').token)
    standIn.addAttachment({ message_id: 'm1', attachment_index: 0, filename: 'a.png', mime_type: 'image/png', bytes: new Uint8Array([1, 2, 3]) })
  })

  it('downloads each attachment once, as the service expects it, and frees every address on release', async () => {
    const made = vi.spyOn(URL, 'createObjectURL').mockReturnValue('blob:local/1')
    const freed = vi.spyOn(URL, 'revokeObjectURL').mockImplementation(() => undefined)
    const urls = new InlineImageUrls('m1', 'inbox')
    const attachment = { filename: 'a.png', mime_type: 'image/png', attachment_id: '' }
    expect(await Promise.all([urls.resolve(attachment, 0), urls.resolve(attachment, 0)])).toEqual(['blob:local/1', 'blob:local/1'])
    const downloads = standIn.requestsTo('/api/attachments/download')
    expect(downloads.map((r) => JSON.parse(r.body))).toEqual([{ message_id: 'm1', attachment_index: 0, filename: 'a.png', folder: 'inbox' }])
    const blob = made.mock.calls[0][0] as Blob
    expect([blob.type, [...new Uint8Array(await blob.arrayBuffer())]]).toEqual(['image/png', [1, 2, 3]])

    urls.release()
    expect(freed).toHaveBeenCalledWith('blob:local/1')
    await expect(urls.resolve(attachment, 0)).rejects.toThrow('closed')
  })
})

describe('frame document', () => {
  const record = defaultAccessibilitySettings()

  it('carries the content policy and the reading settings', () => {
    const html = buildMailFrameDocument('<p>Hi</p>', { ...record, fontSize: 'double', screenReaderMode: true })
    expect(html).toContain(
      `<meta http-equiv="Content-Security-Policy" content="default-src 'none'; img-src http: https: data: blob:; style-src 'unsafe-inline'">`,
    )
    expect(html).toContain('<meta name="referrer" content="no-referrer">')
    expect(html).toContain('zoom: 2 !important;')
    expect(html).toContain('outline: 4px solid #1f6feb')
    expect(html.endsWith('<body dir="auto"><p>Hi</p></body></html>')).toBe(true)
  })

  it.each([
    ['only what the frame does not inherit', { fontSize: 'double' as const }, 2, 'zoom: 1 !important;'],
    ['the narrow reading width', { readingWidth: 'narrow' as const }, 1, 'max-width: 70ch'],
    ['the readable font on every element', { readableFont: true }, 1, 'body, body * { font-family: "Atkinson Hyperlegible"'],
    ['the light high-contrast focus colour in any theme', { appearanceMode: 'dark' as const, highContrast: true }, 1, 'solid #1d4ed8'],
  ])('applies %s', (_name, change, inherited, expected) => {
    expect(frameReadingStyles({ ...record, ...change }, inherited)).toContain(expected)
  })

  it('re-applies the settings in place of the old ones', () => {
    const doc = new DOMParser().parseFromString(buildMailFrameDocument('<p>Hi</p>', record), 'text/html')
    applyFrameReadingStyles(doc, { ...record, textSpacing: true })
    const styles = doc.querySelectorAll('style')
    expect(styles).toHaveLength(1)
    expect(styles[0].textContent).toContain('letter-spacing: 0.02em')
  })
})
