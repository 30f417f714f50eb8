// Keyboard to focus in the root view, in chromium, signed in through the real
// start-up: F1 pressed until focus is in the shortcut help's filter, and
// Escape pressed until focus is back where it was, 50 runs each, judged at p95.
import { AccountServiceFake } from '../tests/support/accountServiceFake'
import { launchBrowser } from '../tests/support/browser'
import { MailApiStandIn } from '../tests/support/mailApiStandIn'
import { startPageServer } from '../tests/support/pageServer'
import { rootReady, ROOT_HARNESS, seedSavedMailbox, signedIn } from '../tests/support/rootPage'
import { figure, type Figure } from './stats'

const RUNS = 50
const WARM_UP = 5
const BUDGET_MS = 50

export async function run(): Promise<Figure[]> {
  const standIn = new MailApiStandIn({ messagesPerFolder: 5 })
  const mail = await standIn.listen()
  const accounts = new AccountServiceFake()
  const accountService = await accounts.listen()
  const pages = await startPageServer({ backend: mail.url })
  const browser = await launchBrowser()
  try {
    const { page } = await browser.newPage({ accountService: () => accountService.url })
    await seedSavedMailbox(page, { standIn, accounts }, { owner: 'owner@example.test', mailbox: 'me@example.test' })
    await page.goto(pages.url + ROOT_HARNESS)
    await rootReady(page)
    await signedIn(page)
    // From the key press as the page receives it to the focus change it causes.
    await page.evaluate(() => {
      const probe = { pressedAt: 0, focusedAt: 0, focusedId: '' }
      ;(window as unknown as { __focusProbe: typeof probe }).__focusProbe = probe
      window.addEventListener('keydown', () => (probe.pressedAt = performance.now()), { capture: true })
      document.addEventListener('focusin', (event) => {
        probe.focusedAt = performance.now()
        probe.focusedId = (event.target as HTMLElement).id
      })
    })
    const lastFocus = () =>
      page.evaluate(() => {
        const probe = (window as unknown as { __focusProbe: { pressedAt: number; focusedAt: number } }).__focusProbe
        return probe.focusedAt - probe.pressedAt
      })
    const openHelp: number[] = []
    const closeHelp: number[] = []
    for (let i = -WARM_UP; i < RUNS; i++) {
      await page.locator('#main-content').focus()
      await page.keyboard.press('F1')
      await page.waitForFunction(() => document.activeElement?.id === 'accessible-dialog-search')
      const opened = await lastFocus()
      await page.keyboard.press('Escape')
      await page.waitForFunction(() => document.activeElement?.id === 'main-content' && !document.querySelector('.accessible-dialog'))
      const closed = await lastFocus()
      if (i >= 0) {
        openHelp.push(opened)
        closeHelp.push(closed)
      }
    }
    return [
      figure('focus F1 to help filter', openHelp, BUDGET_MS, 95),
      figure('focus Escape to returned focus', closeHelp, BUDGET_MS, 95),
    ]
  } finally {
    await browser.close()
    await pages.close()
    await mail.close()
    await accountService.close()
  }
}
