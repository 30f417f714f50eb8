import { desktopBridge, isDesktopRuntime } from '../platform/bridge'
import { loadHostPlugin } from '../platform/hostPlugins'
import { errorText, raceWithTimeout } from '../platform/raceWithTimeout'

const STEP_LIMIT_MS = 2_500
export const OPEN_LINK_FAILED = 'Could not open the browser.'
// What the opener's grant lets through; anything else (javascript:, file:,
// custom schemes) from a message must never reach the system.
const OPENABLE_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:'])

export interface OpenLinkOptions {
  failureMessage?: string
}

function isOpenable(address: string): boolean {
  try {
    return OPENABLE_SCHEMES.has(new URL(address).protocol)
  } catch {
    return false
  }
}

interface Step {
  label: string
  trying: string
  failed: string
  run(url: string): Promise<unknown>
}

const DESKTOP_STEPS: Step[] = [
  {
    label: 'native open_external_url',
    trying: '[Ostrafen][open-url] Trying native open_external_url',
    failed: '[Ostrafen] native open_external_url failed, trying plugin-opener',
    run: (url) => desktopBridge().invokeCommand('open_external_url', { url }),
  },
  {
    label: 'plugin-opener openUrl',
    trying: '[Ostrafen][open-url] Trying plugin-opener openUrl',
    failed: '[Ostrafen] plugin-opener openUrl failed, trying plugin-shell',
    run: async (url) => (await loadHostPlugin('opener')).openUrl(url),
  },
  {
    label: 'plugin-shell open',
    trying: '[Ostrafen][open-url] Trying plugin-shell open',
    failed: '[Ostrafen] plugin-shell open failed, trying window.open',
    run: async (url) => (await loadHostPlugin('shell')).open(url),
  },
]

function openWindow(url: string): void {
  if (typeof window === 'undefined' || typeof window.open !== 'function') {
    throw new Error('Browser opening is not available in this environment.')
  }
  // With these features no window handle comes back, so not raising is success.
  window.open(url, '_blank', 'noopener,noreferrer')
}

/** Opens a web, mail or telephone link outside the web view. */
export async function openExternalLink(address: string, options: OpenLinkOptions = {}): Promise<void> {
  const url = String(address ?? '').trim()
  if (!url) throw new Error('Missing link to open.')
  if (!isOpenable(url)) throw new Error(options.failureMessage || OPEN_LINK_FAILED)

  let lastError: unknown = null
  if (isDesktopRuntime()) {
    for (const step of DESKTOP_STEPS) {
      console.info(step.trying, url)
      try {
        // A late step is not cancelled and may still open the link.
        await raceWithTimeout(step.run(url), STEP_LIMIT_MS, `${step.label} timed out`)
        return
      } catch (error) {
        lastError = error
        console.warn(step.failed, error)
      }
    }
  }
  try {
    openWindow(url)
    return
  } catch (error) {
    lastError = error
  }
  if (options.failureMessage) throw new Error(options.failureMessage)
  const reason = lastError == null ? '' : errorText(lastError).trim()
  throw new Error(reason ? `${OPEN_LINK_FAILED} ${reason}` : OPEN_LINK_FAILED)
}
