// Keyboard speed of the composer on the real page over the mail API stand-in,
// from the key press (the event's own time stamp): Control+N in the message
// list to the focusin on the To field, and ArrowDown in an open suggestion
// list to the field's new aria-activedescendant. Judged at p95.
import type { Page } from 'playwright-core'
import { withSignedInPage } from './signedInBench'
import { figure, type Figure } from './stats'

const RUNS = 40
const WARM_UP = 5
const BUDGET_MS = 50

const CONTACTS = Array.from({ length: 10 }, (_, i) => ({ email: `andy${i}@example.test`, displayName: `Andy Person ${i}` }))

/** Arms a watcher, presses `key` and answers the time from its keydown to what the watcher saw. */
async function keyTo(page: Page, key: string, watch: 'focus-to' | 'active-option'): Promise<number> {
  await page.evaluate((kind) => {
    const w = window as unknown as { __keyAt?: number; __seenAt?: Promise<number> }
    w.__seenAt = new Promise<number>((done) => {
      if (kind === 'focus-to') {
        const onFocus = (event: FocusEvent) => {
          if ((event.target as HTMLElement).id !== 'compose-to') return
          document.removeEventListener('focusin', onFocus, true)
          done(performance.now())
        }
        document.addEventListener('focusin', onFocus, true)
        return
      }
      const field = document.getElementById('compose-to')!
      const observer = new MutationObserver(() => {
        observer.disconnect()
        done(performance.now())
      })
      observer.observe(field, { attributes: true, attributeFilter: ['aria-activedescendant'] })
    })
    document.addEventListener('keydown', (event) => (w.__keyAt = event.timeStamp), { capture: true, once: true })
  }, watch)
  await page.keyboard.press(key)
  return page.evaluate(async () => {
    const w = window as unknown as { __keyAt: number; __seenAt: Promise<number> }
    return (await w.__seenAt) - w.__keyAt
  })
}

export async function run(): Promise<Figure[]> {
  return withSignedInPage({ messagesPerFolder: 30, storage: { ostrafen_merged_sent_contacts_v1: CONTACTS } }, async (page) => {
    const list = page.locator('#message-list-region')
    await page.locator('[role="row"]').first().waitFor()
    await page.waitForFunction(() => !document.querySelector('.app-loading-dialog'))

    const opening: number[] = []
    for (let i = 0; i < RUNS + WARM_UP; i++) {
      await list.focus()
      const took = await keyTo(page, 'Control+n', 'focus-to')
      if (i >= WARM_UP) opening.push(took)
      await page.keyboard.press('Escape')
      await page.locator('.email-composer').waitFor({ state: 'detached' })
    }

    await list.focus()
    await keyTo(page, 'Control+n', 'focus-to')
    const listbox = page.locator('#compose-to-listbox')
    const moving: number[] = []
    let active = -1
    while (moving.length < RUNS) {
      if (active < 0) {
        await page.keyboard.type('andy')
        await listbox.waitFor()
      }
      const took = await keyTo(page, 'ArrowDown', 'active-option')
      active += 1
      if (active >= WARM_UP || moving.length > 0) moving.push(took)
      if (active === CONTACTS.length - 1) {
        // At the last option: close, clear and start the list again.
        await page.keyboard.press('Escape')
        await page.locator('#compose-to').fill('')
        active = -1
      }
    }
    return [figure('composer-open', opening, BUDGET_MS, 95), figure('composer-suggestion-move', moving, BUDGET_MS, 95)]
  })
}
