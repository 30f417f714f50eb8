// How fast the stop button takes focus when the shell says a support
// recording has started: from the shell's status event reaching the page to
// the focusin on the title-bar strip's stop button, on the shipped root view
// in the Linux desktop runtime. Judged at p95.
import { AccountServiceFake } from '../tests/support/accountServiceFake'
import { launchBrowser } from '../tests/support/browser'
import { MailApiStandIn } from '../tests/support/mailApiStandIn'
import { startPageServer } from '../tests/support/pageServer'
import { rootReady, ROOT_HARNESS, shellHandler } from '../tests/support/rootPage'
import { figure, type Figure } from './stats'

const RUNS = 40
const WARM_UP = 5
const BUDGET_MS = 50

interface FakeShellWindow {
  __ostrafenFakeShell: { current: { emit(event: string, payload: unknown): number } }
}

export async function run(): Promise<Figure[]> {
  const standIn = new MailApiStandIn({ messagesPerFolder: 5 })
  const api = await standIn.listen()
  const accounts = new AccountServiceFake()
  const accountServer = await accounts.listen()
  const pages = await startPageServer({ backend: api.url })
  const browser = await launchBrowser()
  const metadata = { nativeMenu: true, platform: 'linux' }
  try {
    const { page } = await browser.newPage({
      accountService: () => accountServer.url,
      desktop: { metadata, handler: shellHandler({ metadata }), backend: () => api.url },
    })
    await page.setViewportSize({ width: 1280, height: 900 })
    await page.goto(`${pages.url}${ROOT_HARNESS}`)
    await rootReady(page)
    await page.locator('#login-region').waitFor()

    const focusing: number[] = []
    for (let i = 0; i < RUNS + WARM_UP; i++) {
      await page.locator('#login-region button').first().focus()
      const took = await page.evaluate(
        () =>
          new Promise<number>((done) => {
            const shell = (window as unknown as FakeShellWindow).__ostrafenFakeShell.current
            let sentAt = 0
            const onFocus = (event: FocusEvent) => {
              if (!(event.target as HTMLElement).classList.contains('support-recording-button')) return
              document.removeEventListener('focusin', onFocus, true)
              done(performance.now() - sentAt)
            }
            document.addEventListener('focusin', onFocus, true)
            sentAt = performance.now()
            shell.emit('ostrafen:support-recording-status', { status: 'started', path: null, fileName: null, detail: null })
          }),
      )
      if (i >= WARM_UP) focusing.push(took)
      await page.evaluate(() =>
        (window as unknown as FakeShellWindow).__ostrafenFakeShell.current.emit('ostrafen:support-recording-status', {
          status: 'finished',
          path: '/home/user/Downloads/support.mp4',
          fileName: 'support.mp4',
          detail: null,
        }),
      )
      await page.locator('.support-recording-button').waitFor({ state: 'detached' })
    }
    return [figure('recording-stop-focus', focusing, BUDGET_MS, 95)]
  } finally {
    await browser.close()
    await pages.close()
    await accountServer.close()
    await api.close()
  }
}
