// The inbox in chromium over the mail API stand-in, which answers at once:
// 500 messages handed to the store until every row is painted; the end of a
// folder's reply until its summary is in the polite live region; ArrowDown on
// a 500-row list until the next row has focus. Judged at the tail (p95).
import { withSignedInPage } from './signedInBench'
import { figure, type Figure } from './stats'

const ROWS = 500
const RUNS = 60
const KEY_RUNS = 60
const WARM_UP = 3

export async function run(): Promise<Figure[]> {
  return withSignedInPage({ messagesPerFolder: 60, path: '/e2e/inbox-harness.html' }, async (page) => {
    await page.waitForFunction(
      () => window.__inbox?.stores.accounts.isAuthenticated && !document.querySelector('.app-loading-dialog') && document.querySelectorAll('[role="row"]').length === 25,
    )
    // The start-up preload of the other folders ends before anything is measured.
    await page.waitForFunction(() => !window.__inbox.stores.mailbox.startupPreloading)

    const summaries = await page.evaluate(
      async ([runs, warmUp]) => {
        const region = document.getElementById('sr-announcements-polite')!
        const times: number[] = []
        for (let i = -warmUp; i < runs; i++) {
          const folder = i % 2 === 0 ? 'sent' : 'drafts'
          const wanted = `25 messages shown in ${folder === 'sent' ? 'Sent' : 'Drafts'}.`
          const written = new Promise<number>((done) => {
            const watch = new MutationObserver(() => {
              if (region.textContent?.trim() !== wanted) return
              watch.disconnect()
              done(performance.now())
            })
            watch.observe(region, { childList: true, subtree: true, characterData: true })
          })
          performance.clearResourceTimings()
          await window.__inbox.stores.mailbox.openFolder(folder, { force: true })
          const at = await written
          const replies = performance.getEntriesByType('resource').filter((e) => e.name.includes('/api/sidecar/auth/bootstrap'))
          const reply = replies[replies.length - 1] as PerformanceResourceTiming | undefined
          if (!reply) throw new Error(`no mailbox request for ${folder}`)
          if (i >= 0) times.push(at - reply.responseEnd)
        }
        return times
      },
      [RUNS, WARM_UP] as const,
    )

    await page.evaluate(() => window.__inbox.stores.mailbox.openFolder('inbox'))
    const paints = await page.evaluate(
      async ([rows, runs, warmUp]) => {
        // The task queued in the frame's animation callbacks runs once that
        // frame is rendered (a second frame would add up to a frame of waiting).
        const painted = () => new Promise<void>((done) => requestAnimationFrame(() => setTimeout(done, 0)))
        const times: number[] = []
        for (let i = -warmUp; i < runs; i++) {
          const started = performance.now()
          window.__inbox.fill(rows, `run${i + warmUp}`)
          await painted()
          const shown = document.querySelectorAll('[role="row"]').length
          if (shown !== rows) throw new Error(`${shown} rows painted, not ${rows}`)
          if (i >= 0) times.push(performance.now() - started)
        }
        return times
      },
      [ROWS, RUNS, WARM_UP] as const,
    )

    await page.locator('[role="row"]').first().focus()
    await page.evaluate(() => {
      const log: number[] = []
      let pressed = 0
      document.addEventListener('keydown', () => (pressed = performance.now()), { capture: true })
      document.addEventListener('focusin', (event) => {
        if ((event.target as HTMLElement).getAttribute('role') === 'row' && pressed) log.push(performance.now() - pressed)
        pressed = 0
      })
      ;(window as unknown as { __keyTimes: number[] }).__keyTimes = log
    })
    for (let i = 0; i < KEY_RUNS + WARM_UP; i++) await page.keyboard.press('ArrowDown')
    const keys = await page.evaluate(() => (window as unknown as { __keyTimes: number[] }).__keyTimes)
    if (keys.length !== KEY_RUNS + WARM_UP) throw new Error(`${keys.length} of ${KEY_RUNS + WARM_UP} presses moved focus`)

    return [
      figure(`inbox ${ROWS} rows painted`, paints, 150, 95),
      figure('inbox reply to spoken summary', summaries, 100, 95),
      figure(`inbox ArrowDown on ${ROWS} rows to focus`, keys.slice(WARM_UP), 50, 95),
    ]
  })
}
