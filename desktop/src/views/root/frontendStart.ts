// The root view's first mounting steps: the runtime marker, the start-up log
// line, the service probe and, without a product account to restore, the
// check of the kept mail sessions. The page (main.ts, and each test page that
// starts the way it does) runs them once, before it loads the rest of the
// interface, so their round trips overlap that loading.
import { resolveAccountApiBase } from '../../api/accountTransport'
import { startEarlyAuthBootstrap } from '../../api/earlyAuthBootstrap'
import { ensureSidecarIsRunning } from '../../api/mailApi'
import { forwardDiagnosticLog } from '../../platform/bridge'

const RUNTIME_MARKER = '2026-03-05-sidecar-auth-v2'

export function startFrontend(): void {
  console.debug(`[Ostrafen] Frontend runtime marker: ${RUNTIME_MARKER}`)
  const accountApi = resolveAccountApiBase()
  void forwardDiagnosticLog('info', 'startup', 'Ostrafen desktop frontend starting', {
    isProd: true,
    origin: window.location.origin,
    adminApiBaseUrl: accountApi.baseUrl,
    adminApiSource: accountApi.source,
  })
  // Not awaited: the first mail request joins the run in flight.
  ensureSidecarIsRunning().catch(() => undefined)
  startEarlyAuthBootstrap()
}
