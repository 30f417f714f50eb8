// A desktop-mode page: fake shell in the page, its commands answered here,
// start_sidecar starting the real service.
import type { Page } from 'playwright-core'
import type { ShellCallRecord, TestBrowser } from './browser'
import { startPostwarden, type RunningService } from './realService'
import { memoryStorePlugin, type StoreFiles } from './shellPlugins'

export interface LogLine {
  level: string
  source: string
  message: string
  context: string
  at: number
}

export interface DesktopSession {
  page: Page
  shellCalls: ShellCallRecord[]
  logs: LogLine[]
  service(): RunningService | null
  /** The key-value store files the page wrote (with `storePlugin`). */
  storeFiles: StoreFiles
  /** Every menu state the page pushed (with `appMenu`). */
  menuStates: unknown[]
  /** Resolves with the first log_message whose message is one of `messages`. */
  waitForLog(messages: string[], timeoutMs?: number): Promise<LogLine>
  /** Sends a shell event to the page's listeners; resolves with how many got it. */
  emit(event: string, payload: unknown): Promise<number>
  close(): Promise<void>
}

export interface DesktopSessionOptions {
  service?: RunningService | null
  productionIdentity: boolean
  /** Answers the key-value store plugin from memory; pass files to start with them. */
  storePlugin?: boolean | StoreFiles
  /** Answers sync_desktop_app_menu, as a shell with a native menu does. */
  appMenu?: boolean
  /** Loopback account fake for the build's account service address. */
  accountService?: () => string | null
}

export async function openDesktopSession(browser: TestBrowser, options: DesktopSessionOptions): Promise<DesktopSession> {
  let service: RunningService | null = options.service ?? null
  let ownService: RunningService | null = null
  const logs: LogLine[] = []
  const waiters: { messages: string[]; resolve(line: LogLine): void }[] = []
  const store = memoryStorePlugin(options.storePlugin instanceof Map ? options.storePlugin : new Map())
  const menuStates: unknown[] = []

  const { page, context, shellCalls } = await browser.newPage({
    accountService: options.accountService,
    desktop: {
      productionIdentity: options.productionIdentity,
      backend: () => service?.url ?? null,
      handler: async (cmd, args) => {
        switch (cmd) {
          case 'log_message': {
            const line: LogLine = {
              level: String(args.level ?? 'info'),
              source: String(args.source ?? 'frontend'),
              message: String(args.message ?? ''),
              context: String(args.context ?? ''),
              at: Date.now(),
            }
            logs.push(line)
            for (const waiter of waiters.filter((w) => w.messages.includes(line.message))) waiter.resolve(line)
            return null
          }
          case 'is_sidecar_running':
            return service !== null
          case 'start_sidecar':
            if (!service) {
              ownService = await startPostwarden()
              service = ownService
            }
            return 'Sidecar spawned and monitoring started.'
          case 'sync_desktop_app_menu':
            if (!options.appMenu) throw `Command ${cmd} not found`
            menuStates.push(args.state)
            return null
          default: {
            const stored = options.storePlugin ? store.answer(cmd, args) : { handled: false }
            if (stored.handled) return stored.value
            throw `Command ${cmd} not found`
          }
        }
      },
    },
  })

  // Kept so that a failed wait can say what the page saw.
  const consoleLines: string[] = []
  const opened = Date.now()
  page.on('console', (m) => consoleLines.push(`+${Date.now() - opened}ms ${m.type()} ${m.text()}`))
  page.on('requestfailed', (r) => consoleLines.push(`+${Date.now() - opened}ms request failed ${r.url()} ${r.failure()?.errorText}`))

  return {
    page,
    shellCalls,
    logs,
    service: () => service,
    storeFiles: store.files,
    menuStates,
    waitForLog(messages, timeoutMs = 15_000) {
      const seen = logs.find((line) => messages.includes(line.message))
      if (seen) return Promise.resolve(seen)
      return new Promise<LogLine>((resolve, reject) => {
        const timer = setTimeout(
          () =>
            reject(
              new Error(
                `no log_message among ${JSON.stringify(messages)}; got ${JSON.stringify(logs)}\npage console:\n${consoleLines.slice(-40).join('\n')}\nservice stderr:\n${(service?.stderr() ?? '').split('\n').slice(-30).join('\n')}`,
              ),
            ),
          timeoutMs,
        )
        waiters.push({
          messages,
          resolve: (line) => {
            clearTimeout(timer)
            resolve(line)
          },
        })
      })
    },
    emit(event, payload) {
      return page.evaluate(
        ([name, value]) =>
          (globalThis as unknown as { __ostrafenFakeShell: { current: { emit(n: unknown, v: unknown): number } } })
            .__ostrafenFakeShell.current.emit(name, value),
        [event, payload] as const,
      )
    },
    async close() {
      await context.close()
      await ownService?.stop()
    },
  }
}
