// The desktop page's check of the mail sessions the service kept, sent while
// the interface still loads. Only where no product account has to be
// restored first: there the start-up's own check would send the very same
// request after the mount. The first session check joins it.
import { isDesktopRuntime } from '../platform/bridge'
import { accountServiceConfigured } from './accountTransport'
import { apiRequest } from './mailApi'

export const AUTH_BOOTSTRAP_PATH = '/sidecar/auth/bootstrap'

let early: Promise<unknown> | null = null

export function startEarlyAuthBootstrap(): void {
  if (early || !isDesktopRuntime() || accountServiceConfigured()) return
  early = apiRequest(AUTH_BOOTSTRAP_PATH, { method: 'POST' })
  // Its failure belongs to the check that joins it.
  early.catch(() => undefined)
}

/** The early answer for the first check that asks; null once taken or dropped. */
export function takeEarlyAuthBootstrap<T>(): Promise<T> | null {
  const taken = early as Promise<T> | null
  early = null
  return taken
}
