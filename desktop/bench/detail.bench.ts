// Rendering a large newsletter in chromium: clean it and map its inline
// images and links into the HTML the frame shows, 30 runs after 5
// unmeasured ones. The body is about 300 KB of the usual newsletter kinds
// of markup: a style block, nested layout tables, inline styles, images and
// tracked links.
import { launchBrowser } from '../tests/support/browser'
import { startPageServer } from '../tests/support/pageServer'
import { figure, type Figure } from './stats'

const RUNS = 30
const WARM_UP = 5
const BUDGET_MS = 150
const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg=='

export function newsletter(targetBytes = 300_000): { body_html: string; attachments: { filename: string; mime_type: string; content_id: string }[] } {
  const attachments = Array.from({ length: 12 }, (_, i) => ({ filename: `img${i}.png`, mime_type: 'image/png', content_id: `<img${i}@news.example>` }))
  const parts = [
    '<style>.wrap{width:600px;margin:0 auto}.h{font:700 22px Georgia,serif;color:#222}.p{font:15px/1.6 Arial;color:#444}' +
      '.btn{display:inline-block;padding:10px 18px;background:#0a7;color:#fff;border-radius:4px}</style>',
    '<table class="wrap" role="presentation" cellpadding="0" cellspacing="0">',
  ]
  for (let i = 0; parts.join('').length < targetBytes; i++) {
    parts.push(
      `<tr><td style="padding:24px 16px;border-bottom:1px solid #eee"><table role="presentation" width="100%"><tr>` +
        `<td width="180" valign="top"><img src="cid:img${i % 12}@news.example" width="160" height="120" alt="Story ${i}" style="display:block;border:0"></td>` +
        `<td valign="top"><h2 class="h">Story ${i}: what changed this week</h2>` +
        `<p class="p">Lorem ipsum dolor sit amet, <b>consectetur</b> adipiscing elit, sed do <i>eiusmod</i> tempor incididunt ut labore ` +
        `et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud exercitation ullamco laboris nisi ut aliquip ex ea commodo.</p>` +
        `<a class="btn" href="https://click.news.example/track?u=${i}&amp;id=${i * 7919}" onclick="track(${i})">Read more</a>` +
        `</td></tr></table></td></tr>`,
    )
  }
  parts.push(`</table><img src="${PNG}" width="1" height="1" alt="">`)
  return { body_html: parts.join(''), attachments }
}

export async function run(): Promise<Figure[]> {
  const pages = await startPageServer()
  const browser = await launchBrowser()
  try {
    const { page } = await browser.newPage()
    await page.setViewportSize({ width: 1000, height: 900 })
    await page.goto(`${pages.url}/e2e/render-harness.html`)
    await page.waitForFunction(() => document.documentElement.dataset.renderReady === 'true')
    const mail = newsletter()
    const images = Object.fromEntries(mail.attachments.map((_, i) => [i, `${PNG}#${i}`]))
    const samples = await page.evaluate(
      async ([message, images, runs, warmUp]) => {
        const times: number[] = []
        for (let i = -warmUp; i < runs; i++) {
          const started = performance.now()
          await window.__render.render(message, images)
          if (i >= 0) times.push(performance.now() - started)
        }
        return times
      },
      [mail, images, RUNS, WARM_UP] as const,
    )
    return [figure('detail newsletter render', samples, BUDGET_MS)]
  } finally {
    await browser.close()
    await pages.close()
  }
}
