// Page load to identity verified, in the desktop runtime, against a running
// service in its production configuration: median of 9 loads. As in the
// shell, the browser fetches the page (held in memory) and reaches the
// service itself (no request passes through this process), and the time is
// the page's own: from its navigation start to the moment it writes the
// "Reusing sidecar" line.
import { launchBrowser } from '../tests/support/browser'
import { openDesktopSession } from '../tests/support/desktopSession'
import { startPageServer } from '../tests/support/pageServer'
import { startPostwarden } from '../tests/support/realService'
import { figure, type Figure } from './stats'

const RUNS = 9
const BUDGET_MS = 150
const VERIFIED = 'Reusing sidecar already listening on port 8009'

export async function run(): Promise<Figure[]> {
  const service = await startPostwarden({ production: true })
  const pages = await startPageServer({ inMemory: true })
  const browser = await launchBrowser({ direct: { pagePort: pages.port, servicePort: service.port } })
  const samples: number[] = []
  try {
    // One unmeasured load warms the browser's caches of the bundle.
    for (let i = 0; i <= RUNS; i++) {
      const session = await openDesktopSession(browser, { service, productionIdentity: false })
      try {
        // The page writes each diagnostic line to its console before it goes to the shell.
        await session.page.addInitScript((line) => {
          const info = console.info
          console.info = function (...args: unknown[]) {
            if (typeof args[0] === 'string' && args[0].startsWith(line)) {
              ;(window as unknown as { __verifiedAt?: number }).__verifiedAt ??= performance.now()
            }
            return info.apply(this, args)
          }
        }, `[Ostrafen][sidecar-startup] ${VERIFIED}`)
        await session.page.goto(`${pages.url}/`)
        await session.waitForLog([VERIFIED])
        const at = await session.page.evaluate(() => (window as unknown as { __verifiedAt?: number }).__verifiedAt)
        if (typeof at !== 'number') throw new Error('the page did not write the identity line to its console')
        if (i > 0) samples.push(at)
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
