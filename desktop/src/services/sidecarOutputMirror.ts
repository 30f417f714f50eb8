// Copies the mail service's output lines, which the shell forwards as events,
// into the web view's console by level, so they can be read in its developer tools.

import { desktopBridge, isDesktopRuntime } from '../platform/bridge'

export type OutputStream = 'stdout' | 'stderr'

const LISTENERS_FLAG = '__OSTRAFEN_SIDECAR_LOG_LISTENERS__'
const PORT_IN_USE_WARNING =
  '[Ostrafen] Port 8009 is already in use — another sidecar or Ostrafen instance is running. Quit it or run: lsof -ti :8009 | xargs kill'

export function mirrorSidecarLine(stream: OutputStream, payload: unknown): void {
  if (typeof payload !== 'string') return
  const line = payload.replace(/\s+$/, '')
  if (!line) return
  if (stream === 'stderr') {
    if (/^(traceback|error:|critical:)/i.test(line)) {
      console.error('[sidecar]', line)
      if (/address already in use|errno 48/i.test(line)) console.warn(PORT_IN_USE_WARNING)
      return
    }
    if (/^warning:/i.test(line)) {
      console.warn('[sidecar]', line)
      return
    }
  }
  console.debug('[sidecar]', line)
}

/** Subscribes once per page, in the desktop runtime only. */
export function startSidecarOutputMirror(): void {
  if (!isDesktopRuntime()) return
  const flags = window as unknown as Record<string, unknown>
  if (flags[LISTENERS_FLAG]) return
  flags[LISTENERS_FLAG] = true
  const bridge = desktopBridge()
  for (const stream of ['stdout', 'stderr'] as const) {
    bridge
      .addEventListener<unknown>(`sidecar-${stream}`, (event) => mirrorSidecarLine(stream, event.payload))
      .catch(() => undefined)
  }
}
