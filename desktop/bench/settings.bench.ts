// Keyboard speed of the settings window on the real page over the mail API
// stand-in: from the key press (the event's own time stamp) to the focusin it
// causes. Arrow Right on a tab to the next tab; Enter on the sidebar's
// Settings button, with reduced motion on, to the Account tab of the new
// window. Judged at p95.
import type { Page } from 'playwright-core'
import { withSignedInPage } from './signedInBench'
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
  const storage = { 'accessibility-settings': { schemaVersion: 3, appearanceMode: 'light', reduceMotion: true } }
  return withSignedInPage({ messagesPerFolder: 30, users: ['ada', 'bob', 'cy'], storage }, async (page) => {
    const settingsButton = page.getByRole('button', { name: 'Open general settings' })
    await settingsButton.waitFor()
    await page.waitForFunction(() => !document.querySelector('.app-loading-dialog'))

    const opening: number[] = []
    for (let i = 0; i < RUNS + WARM_UP; i++) {
      await settingsButton.focus()
      const took = await keyToFocus(page, 'Enter', 'account-tab')
      if (i >= WARM_UP) opening.push(took)
      await page.keyboard.press('Escape')
      await page.waitForFunction(() => document.querySelector('.settings-window') === null)
    }

    await settingsButton.focus()
    await keyToFocus(page, 'Enter', 'account-tab')
    const tabs = ['accessibility', 'appearance', 'support', 'guide', 'account']
    const switching: number[] = []
    for (let i = 0; i < RUNS + WARM_UP; i++) {
      const took = await keyToFocus(page, 'ArrowRight', `${tabs[i % tabs.length]}-tab`)
      if (i >= WARM_UP) switching.push(took)
    }
    return [figure('settings-open', opening, BUDGET_MS, 95), figure('settings-tab-switch', switching, BUDGET_MS, 95)]
  })
}
