// Cost of writing the settings onto the root element in a real browser:
// `applyAccessibilityStyles` per call, alternating looks so every call
// changes classes and colours, median of 50.
import { launchBrowser } from '../tests/support/browser'
import { startPageServer } from '../tests/support/pageServer'
import { figure, type Figure } from './stats'

const RUNS = 50
const BUDGET_MS = 2

export async function run(): Promise<Figure[]> {
  const pages = await startPageServer()
  const browser = await launchBrowser()
  try {
    const { page } = await browser.newPage()
    await page.goto(`${pages.url}/e2e/theme-gallery.html`)
    await page.waitForFunction(() => document.documentElement.dataset.galleryReady === 'true')
    const samples = await page.evaluate((runs) => {
      const { settings, applyAccessibilityStyles } = window.__gallery
      const modes = ['light', 'warm', 'dark'] as const
      const times: number[] = []
      // Ten unmeasured calls warm the code paths.
      for (let i = -10; i < runs; i++) {
        const record = settings.value
        record.appearanceMode = modes[(i + 30) % 3]
        record.highContrast = i % 2 === 0
        record.fontSize = i % 4 === 0 ? 'double' : 'normal'
        const started = performance.now()
        applyAccessibilityStyles()
        const took = performance.now() - started
        if (i >= 0) times.push(took)
      }
      return times
    }, RUNS)
    return [figure('look', samples, BUDGET_MS)]
  } finally {
    await browser.close()
    await pages.close()
  }
}
