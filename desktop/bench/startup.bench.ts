// Page load to identity verified, in the desktop runtime, against a running
// service (identity rewritten to the production shape): median of 9 loads.
import { launchBrowser } from '../tests/support/browser'
import { openDesktopSession } from '../tests/support/desktopSession'
import { startPageServer } from '../tests/support/pageServer'
import { startPostwarden } from '../tests/support/realService'
import { figure, type Figure } from './stats'

const RUNS = 9
const BUDGET_MS = 150

export async function run(): Promise<Figure[]> {
  const service = await startPostwarden()
  const pages = await startPageServer()
  const browser = await launchBrowser()
  const samples: number[] = []
  try {
    // One unmeasured load warms the browser's caches of the bundle.
    for (let i = 0; i <= RUNS; i++) {
      const session = await openDesktopSession(browser, { service, productionIdentity: true })
      try {
        const started = Date.now()
        await session.page.goto(`${pages.url}/`)
        const verified = await session.waitForLog(['Reusing sidecar already listening on port 8009'])
        if (i > 0) samples.push(verified.at - started)
      } finally {
        await session.close()
      }
    }
  } finally {
    await browser.close()
    await pages.close()
    await service.stop()
  }
  return [figure('startup', samples, BUDGET_MS)]
}
