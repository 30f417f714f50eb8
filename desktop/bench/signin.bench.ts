// Moving over the provider cards of the sign-in wizard: from an arrow key
// on one card to focus arriving on the next, in chromium on the harness
// page, 60 presses after 10 unmeasured ones. Judged at p95: a keyboard user
// feels the slow presses, not the median.
import { launchBrowser } from '../tests/support/browser'
import { startPageServer } from '../tests/support/pageServer'
import { figure, type Figure } from './stats'

const PRESSES = 60
const WARM_UP = 10
const BUDGET_MS = 50

export async function run(): Promise<Figure[]> {
  const pages = await startPageServer()
  const browser = await launchBrowser()
  try {
    const { page } = await browser.newPage()
    await page.setViewportSize({ width: 1280, height: 900 })
    await page.goto(`${pages.url}/e2e/signin-harness.html`)
    await page.waitForFunction(() => document.documentElement.dataset.signinReady === 'true')
    await page.locator('.login-cta').click()
    await page.locator('.provider-card').first().waitFor()
    await page.locator('.provider-card').first().focus()
    await page.evaluate(() => {
      const samples: number[] = []
      let pressedAt = 0
      document.addEventListener('keydown', (event) => (pressedAt = event.timeStamp), true)
      document.addEventListener('focusin', () => {
        if (pressedAt) samples.push(performance.now() - pressedAt)
        pressedAt = 0
      })
      ;(window as unknown as { __cardMoves: number[] }).__cardMoves = samples
    })
    for (let i = 0; i < WARM_UP + PRESSES; i++) {
      await page.keyboard.press('ArrowRight')
      await page.waitForFunction((n) => (window as unknown as { __cardMoves: number[] }).__cardMoves.length === n, i + 1)
    }
    const samples = await page.evaluate(() => (window as unknown as { __cardMoves: number[] }).__cardMoves)
    return [figure('signin arrow key to next card focused', samples.slice(WARM_UP), BUDGET_MS, 95)]
  } finally {
    await browser.close()
    await pages.close()
  }
}
