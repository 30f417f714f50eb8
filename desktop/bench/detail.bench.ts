// Rendering a large newsletter in chromium: clean it and map its inline
// images and links into the HTML the frame shows, 30 runs after 5
// unmeasured ones (the body is about 300 KB of the usual newsletter kinds
// of markup: a style block, nested layout tables, inline styles, images and
// tracked links); and opening a message by keyboard until its heading has
// focus.
import { launchBrowser, type TestBrowser } from '../tests/support/browser'
import { startPageServer } from '../tests/support/pageServer'
import { withSignedInPage } from './signedInBench'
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

const OPEN_RUNS = 40
const OPEN_ROWS = 5

/**
 * Enter on a message row until the opened message's heading has focus, the
 * message already held in full (opened once before): 40 presses over five
 * rows, each followed by Back.
 */
async function openTimes(browser: TestBrowser): Promise<number[]> {
  return withSignedInPage({ messagesPerFolder: 30, path: '/e2e/inbox-harness.html', browser }, async (page) => {
    await page.waitForFunction(() => window.__inbox?.stores.accounts.isAuthenticated && !window.__inbox.stores.mailbox.startupPreloading && document.querySelectorAll('[role="row"]').length > 0)
    await page.evaluate(() => {
      const log: number[] = []
      let pressed = 0
      document.addEventListener('keydown', (event) => void (event.key === 'Enter' && (pressed = performance.now())), { capture: true })
      // The root view focuses the detail panel on the way: only the heading ends a press.
      document.addEventListener('focusin', (event) => {
        if ((event.target as HTMLElement).id !== 'message-detail-heading' || !pressed) return
        log.push(performance.now() - pressed)
        pressed = 0
      })
      ;(window as unknown as { __openTimes: number[] }).__openTimes = log
    })
    const row = (n: number) => page.locator('[role="row"]').nth(n)
    const openAndBack = async (n: number) => {
      await row(n).focus()
      await page.keyboard.press('Enter')
      await page.waitForFunction(() => document.activeElement?.id === 'message-detail-heading')
      // The full message is in before the next press: only the opening is timed.
      await page.waitForFunction(() => !window.__inbox.stores.mailbox.loading && window.__inbox.stores.messageActions.currentMessage?.is_preview === false)
      await page.getByRole('button', { name: 'Back to message list' }).click()
      await page.waitForFunction(() => document.activeElement?.getAttribute('role') === 'row')
    }
    for (let n = 0; n < OPEN_ROWS; n++) await openAndBack(n)
    await page.evaluate(() => ((window as unknown as { __openTimes: number[] }).__openTimes.length = 0))
    for (let i = 0; i < OPEN_RUNS; i++) await openAndBack(i % OPEN_ROWS)
    const times = await page.evaluate(() => (window as unknown as { __openTimes: number[] }).__openTimes)
    if (times.length !== OPEN_RUNS) throw new Error(`${times.length} of ${OPEN_RUNS} presses focused the heading`)
    return times
  })
}

export async function run(): Promise<Figure[]> {
  const pages = await startPageServer()
  const browser = await launchBrowser()
  try {
    const opening = await openTimes(browser)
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
    return [figure('detail newsletter render', samples, BUDGET_MS, 95), figure('detail Enter to heading focus', opening, 50, 95)]
  } finally {
    await browser.close()
    await pages.close()
  }
}
