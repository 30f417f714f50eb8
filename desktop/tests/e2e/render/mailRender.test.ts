// The mail renderer in chromium: hostile bodies stay inert both in the
// page itself and in the sandboxed frame, friendly ones keep their look,
// inline images map through a real DOM, links go to the opener, and the
// reading settings reach the frame.
import { existsSync } from 'node:fs'
import { resolve } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest'
import { launchBrowser, type TestBrowser } from '../../support/browser'
import { FRIENDLY_MAIL, HOSTILE_MAIL } from '../../support/hostileMail'
import { E2E_OUTPUT, startPageServer, type PageServer } from '../../support/pageServer'

const HARNESS = '/e2e/render-harness.html'
const built = existsSync(resolve(E2E_OUTPUT, 'e2e/render-harness.html'))
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='

let browser: TestBrowser
let server: PageServer
let page: Page

beforeAll(async () => {
  expect(built, 'the harness is not built: run npm run build:e2e').toBe(true)
  browser = await launchBrowser()
  server = await startPageServer()
  ;({ page } = await browser.newPage())
  await page.setViewportSize({ width: 1000, height: 900 })
  await page.goto(server.url + HARNESS)
  await page.waitForFunction(() => document.documentElement.dataset.renderReady === 'true')
})

afterAll(async () => {
  await server?.close()
  await browser?.close()
})

beforeEach(async () => {
  await page.evaluate(() => {
    delete (window as unknown as Record<string, unknown>).__canary
    window.__render.opened.length = 0
  })
})

const frame = () => page.frameLocator('#mail-frame')

describe('hostile mail', () => {
  it.each(HOSTILE_MAIL.map((c) => [c.name, c.html]))('%s is inert', async (_name, html) => {
    expect(await page.evaluate((h) => window.__render.findDangers(window.__render.sanitize(h)), html)).toEqual([])
    await page.evaluate((h) => window.__render.showInPage(h), html)
    await page.evaluate((h) => window.__render.showInFrame({ body_html: h }), html)
    expect(await page.evaluate(() => window.__render.canary())).toBeNull()
    expect(browser.foreignRequests).toEqual([])
  })
})

describe('friendly mail', () => {
  it('keeps formatting, a leading style block, tables, inline styles and images', async () => {
    await page.evaluate((h) => window.__render.showInFrame({ body_html: h }), FRIENDLY_MAIL)
    const body = frame().locator('body')
    await expect.poll(() => body.locator('h1, b, i, u, li, table td, img').count()).toBe(8)
    expect(await body.locator('.lead').evaluate((e) => getComputedStyle(e).color)).toBe('rgb(176, 0, 32)')
    expect(await body.locator('td').evaluate((e) => getComputedStyle(e).color)).toBe('rgb(0, 128, 0)')
    const image = body.locator('img')
    expect(await image.evaluate((e: HTMLImageElement) => [e.naturalWidth, e.loading, e.getAttribute('fetchpriority')])).toEqual([
      1,
      'lazy',
      'low',
    ])
    expect(await body.locator('a').getAttribute('target')).toBeNull()
    // The formatting editor gets the cleaned mail without any of the renderer's own marks.
    const cleaned = await page.evaluate((h) => window.__render.sanitize(h), FRIENDLY_MAIL)
    expect(cleaned).toContain('<img')
    expect(cleaned).not.toContain('data-ostrafen')
  })

  it('maps attachment references that the cleaner itself would drop, unless it would not even keep a copy', async () => {
    const html = await page.evaluate(
      ([png]) =>
        window.__render.render(
          {
            body_html:
              '<img id="a" src="x-attachment-id:ii_77"><img id="b" src="CID:<LOGO%40Example.test>">' +
              // A value that could close an element: no source, so the spare goes to the next image.
              '<img id="g" src="about:blank</style>"><img id="c" src="about:blank">' +
              '<img id="d" src="https://cdn.example.test/hero.png"><img id="e" src="file:///etc/passwd">' +
              // The copy the cleaner keeps for the image step, written by the mail itself.
              '<img id="h" data-ostrafen-original-src="cid:logo@example.test" src="https://cdn.example.test/h.png">' +
              '<a id="f" href="HTTPS://example.test/offer">offer</a>',
            attachments: [
              { filename: 'logo.png', mime_type: 'image/png', content_id: '<logo@example.test>' },
              { filename: 'chart.png', mime_type: 'image/png', content_id: 'ii_77' },
              { filename: 'spare.gif', mime_type: 'image/gif' },
            ],
          },
          { 0: `${png}#logo`, 1: `${png}#chart`, 2: `${png}#spare` },
        ),
      [PNG],
    )
    const found = await page.evaluate((h) => {
      const doc = new DOMParser().parseFromString(h, 'text/html')
      const src = (id: string) => doc.getElementById(id)?.getAttribute('src') ?? null
      const link = doc.getElementById('f')!
      return [src('a'), src('b'), src('g'), src('c'), src('d'), src('e'), src('h'), link.getAttribute('target'), link.getAttribute('rel'), h.includes('data-ostrafen')]
    }, html)
    expect(found).toEqual([
      `${PNG}#chart`,
      `${PNG}#logo`,
      null,
      `${PNG}#spare`,
      'https://cdn.example.test/hero.png',
      null,
      'https://cdn.example.test/h.png',
      '_blank',
      'noopener noreferrer',
      false,
    ])
  })
})

describe('links in the frame', () => {
  it('hands web links to the opener, reports its failure and leaves mailto alone', async () => {
    await page.evaluate(() =>
      window.__render.showInFrame({
        body_html:
          '<p><a id="web" href=" https://example.test/news ">news</a> <a id="deep" href="https://fail.example.test/"><b>broken</b></a>' +
          ' <a id="mail" href="mailto:ada@example.test">mail</a></p>',
      }),
    )
    await frame().locator('#web').click()
    await frame().locator('#deep b').click()
    await frame().locator('#mail').dispatchEvent('click')
    await expect.poll(() => page.evaluate(() => [...window.__render.opened])).toEqual([
      'https://example.test/news',
      'https://fail.example.test/',
      'failure: Could not open that link in your browser.',
    ])
    expect(browser.foreignRequests).toEqual([])
  })
})

describe('reading settings in the frame', () => {
  const showText = (record: Record<string, unknown>, zoom = 1) =>
    page.evaluate(([r, z]) => window.__render.showInFrame({ body_html: '<p id="t" style="font-size: 14px">Reading</p>' }, r, z), [
      record,
      zoom,
    ] as const)
  // On screen: the text's height in the frame's own pixels times the scale at which the page draws the frame's pixels.
  const shownHeight = () =>
    page.evaluate(() => {
      const element = document.querySelector<HTMLIFrameElement>('#mail-frame')!
      const drawnScale = element.getBoundingClientRect().width / element.contentWindow!.innerWidth
      return element.contentDocument!.getElementById('t')!.getBoundingClientRect().height * drawnScale
    })

  it('doubles the text on screen at "double", also inside a zoomed page surface, and applies the other settings', async () => {
    await showText({ fontSize: 'normal' })
    const normal = await shownHeight()
    await showText({ fontSize: 'double' })
    expect((await shownHeight()) / normal).toBeCloseTo(2, 1)
    // The page's own scale surface zooms the frame's box; the frame must not add its scale a second time.
    await showText({ fontSize: 'double' }, 2)
    expect((await shownHeight()) / normal).toBeCloseTo(2, 1)

    await showText({ textSpacing: true, readableFont: true, readingWidth: 'narrow' })
    const styles = await frame()
      .locator('#t')
      .evaluate((e) => {
        const style = getComputedStyle(e)
        return [style.letterSpacing, style.fontFamily.split(',')[0], getComputedStyle(e.ownerDocument.body).maxWidth !== 'none']
      })
    expect(styles).toEqual(['0.28px', '"Atkinson Hyperlegible"', true])
    const policy = await frame().locator('meta[http-equiv="Content-Security-Policy"]').getAttribute('content')
    expect(policy).toBe("default-src 'none'; img-src http: https: data: blob:; style-src 'unsafe-inline'")
  })
})
