// Keyboard speed of the settings window in a real browser: from the key
// press (the event's own time stamp) to the focusin it causes. Arrow Right on
// a tab to the next tab; Enter on the Settings button, with reduced motion
// on, to the Account tab of the new window. Judged at p95.
import type { Page } from 'playwright-core'
import { launchBrowser } from '../tests/support/browser'
import { startPageServer } from '../tests/support/pageServer'
import { figure, type Figure } from './stats'

const RUNS = 40
const WARM_UP = 5
const BUDGET_MS = 50

/** Presses `key` and answers the time from its keydown to the next focusin on `targetId`. */
async function keyToFocus(page: Page, key: string, targetId: string): Promise<number> {
  await page.evaluate((target) => {
    const w = window as unknown as { __keyAt?: number; __focusAt?: Promise<number> }
    w.__focusAt = new Promise<number>((done) => {
      const onFocus = (event: FocusEvent) => {
        if ((event.target as HTMLElement).id !== target) return
        document.removeEventListener('focusin', onFocus, true)
        done(performance.now())
      }
      document.addEventListener('focusin', onFocus, true)
    })
    document.addEventListener('keydown', (event) => (w.__keyAt = event.timeStamp), { capture: true, once: true })
  }, targetId)
  await page.keyboard.press(key)
  return page.evaluate(async () => {
    const w = window as unknown as { __keyAt: number; __focusAt: Promise<number> }
    return (await w.__focusAt) - w.__keyAt
  })
}

export async function run(): Promise<Figure[]> {
  const pages = await startPageServer()
  const browser = await launchBrowser()
  try {
    const { page } = await browser.newPage()
    await page.setViewportSize({ width: 1280, height: 900 })
    await page.goto(`${pages.url}/e2e/settings-harness.html`)
    const inboxes = ['ada', 'bob', 'cy'].map((name) => ({
      id: `other:${name}@example.test`,
      userEmail: `${name}@example.test`,
      provider: 'other',
      token: `token-${name}`,
      sessionId: `session-${name}`,
    }))
    const product = { token: 'product-token', sessionId: 'product-session', expiresAt: null, account: { email: 'ada@example.test' } }
    await page.evaluate(
      (scenario) => {
        localStorage.setItem('settings-harness', scenario)
        localStorage.setItem('accessibility-settings', JSON.stringify({ schemaVersion: 3, appearanceMode: 'light', reduceMotion: true }))
      },
      JSON.stringify({ inboxes, product }),
    )
    await page.reload()
    await page.waitForFunction(() => document.documentElement.dataset.settingsReady === 'true')

    const opening: number[] = []
    for (let i = 0; i < RUNS + WARM_UP; i++) {
      await page.locator('#open-settings').focus()
      const took = await keyToFocus(page, 'Enter', 'account-tab')
      if (i >= WARM_UP) opening.push(took)
      await page.keyboard.press('Escape')
      await page.waitForFunction(() => document.querySelector('.settings-window') === null)
    }

    await page.locator('#open-settings').focus()
    await keyToFocus(page, 'Enter', 'account-tab')
    const tabs = ['accessibility', 'appearance', 'support', 'guide', 'account']
    const switching: number[] = []
    for (let i = 0; i < RUNS + WARM_UP; i++) {
      const took = await keyToFocus(page, 'ArrowRight', `${tabs[i % tabs.length]}-tab`)
      if (i >= WARM_UP) switching.push(took)
    }
    return [figure('settings-open', opening, BUDGET_MS, 95), figure('settings-tab-switch', switching, BUDGET_MS, 95)]
  } finally {
    await browser.close()
    await pages.close()
  }
}
