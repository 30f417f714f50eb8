import { errorText } from './raceWithTimeout'
import { hostkitInternals, type HostkitEvent, type StopListening } from './hostkitGlobals'
// Both parts are a few lines: bundling them saves a request on the start-up path.
import * as core from './hostkitCore'
import * as event from './hostkitEvent'

export type { HostkitEvent, StopListening } from './hostkitGlobals'

/** True inside the desktop application: a window exists and the shell's page globals are present. */
export function isDesktopRuntime(): boolean {
  return typeof window !== 'undefined' && hostkitInternals() != null
}

function platformText(): string {
  const fromShell = hostkitInternals()?.metadata?.platform
  if (typeof fromShell === 'string' && fromShell) return fromShell
  return typeof navigator !== 'undefined' ? (navigator.platform ?? '') : ''
}

/**
 * The desktop runtime with a native application menu: the menu listener,
 * the menu-state push, keys left to the menu and the title-bar strip.
 */
export function isMacDesktopRuntime(): boolean {
  if (!isDesktopRuntime()) return false
  return /mac/i.test(platformText()) || hostkitInternals()?.metadata?.nativeMenu === true
}

export interface PageApi {
  invoke?: <T = unknown>(cmd: string, args?: Record<string, unknown>) => Promise<T>
  convertFileSrc?: (path: string) => string
  listen?: <T = unknown>(name: string, handler: (event: HostkitEvent<T>) => void) => Promise<StopListening>
}

// Page-wide: every DesktopBridge shares the loaded API and the URL cache.
let pageApi: PageApi | null = null
let loaded = false
const urlCache = new Map<string, string>()
const pendingConversions = new Map<string, Promise<string>>()

export class DesktopBridge {
  isAvailable = false
  isLoading = false
  error: string | null = null

  async initializeHostkit(): Promise<PageApi | null> {
    if (loaded) return pageApi
    if (typeof window === 'undefined') return pageApi
    this.isLoading = true
    try {
      if (hostkitInternals()) {
        pageApi = { invoke: core.invoke, convertFileSrc: core.convertFileSrc, listen: event.listen }
        loaded = true
        this.isAvailable = true
        this.error = null
      } else {
        console.warn('Not running in Hostkit context')
        this.isAvailable = false
      }
    } catch (error) {
      console.error('Failed to initialize Hostkit:', error)
      this.error = errorText(error)
      this.isAvailable = false
    } finally {
      this.isLoading = false
    }
    return pageApi
  }

  async invokeCommand<T = unknown>(name: string, args: Record<string, unknown> = {}): Promise<T> {
    try {
      const api = await this.initializeHostkit()
      if (!api?.invoke) throw new Error('Hostkit invoke not available')
      return await api.invoke<T>(name, args)
    } catch (error) {
      console.error(`Failed to invoke command ${name}:`, error)
      throw error
    }
  }

  async addEventListener<T = unknown>(name: string, handler: (event: HostkitEvent<T>) => void): Promise<StopListening> {
    try {
      const api = await this.initializeHostkit()
      if (!api?.listen) throw new Error('Hostkit listen not available')
      return await api.listen<T>(name, handler)
    } catch (error) {
      console.error(`Failed to listen to event ${name}:`, error)
      throw error
    }
  }

  getImageUrl(path: string): Promise<string> {
    if (!path) return Promise.resolve('')
    const cached = urlCache.get(path)
    if (cached !== undefined) return Promise.resolve(cached)
    const pending = pendingConversions.get(path)
    if (pending) return pending
    const conversion = this.convert(path).finally(() => pendingConversions.delete(path))
    pendingConversions.set(path, conversion)
    return conversion
  }

  private async convert(path: string): Promise<string> {
    try {
      const api = await this.initializeHostkit()
      if (api?.convertFileSrc) {
        const url = api.convertFileSrc(path)
        urlCache.set(path, url)
        return url
      }
    } catch (error) {
      console.error('Failed to convert file src:', error)
    }
    urlCache.set(path, path)
    return path
  }

  clearUrlCache(): void {
    urlCache.clear()
  }

  async isSidecarRunning(): Promise<boolean> {
    return (await this.invokeCommand<boolean>('is_sidecar_running')) === true
  }

  startSidecar(): Promise<string> {
    return this.invokeCommand<string>('start_sidecar')
  }
}

let shared: DesktopBridge | null = null
/** The page's default bridge instance, for modules that need no state of their own. */
export function desktopBridge(): DesktopBridge {
  shared ??= new DesktopBridge()
  return shared
}

export type DiagnosticLevel = 'info' | 'warn' | 'error'

const MESSAGE_LIMIT = 500

function contextText(context: unknown): string {
  if (context == null) return ''
  if (typeof context === 'object' && !Array.isArray(context) && Object.keys(context).length === 0) return ''
  try {
    return JSON.stringify(context) ?? ''
  } catch {
    return '[unserializable-context]'
  }
}

/**
 * Writes a diagnostic line to the console and, in the desktop runtime, to the
 * shell's log. Never fails; the returned promise settles once forwarded.
 */
export async function forwardDiagnosticLog(
  level: DiagnosticLevel | string,
  source: string,
  message: unknown,
  context?: unknown,
): Promise<void> {
  let text = ''
  let ctx = ''
  try {
    text = String(message ?? '').trim() || 'unknown error'
    if (text.length > MESSAGE_LIMIT) text = `${text.slice(0, MESSAGE_LIMIT)}...`
    ctx = contextText(context)
    const line = `[Ostrafen][${source}] ${text}${ctx ? ` ${ctx}` : ''}`
    if (level === 'error') console.error(line)
    else if (level === 'warn') console.warn(line)
    else console.info(line)
  } catch {
    return
  }
  if (!isDesktopRuntime()) return
  try {
    await core.invoke('log_message', { level, source, message: text, context: ctx })
  } catch (error) {
    console.warn('[Ostrafen] Failed to forward diagnostic log to Hostkit:', error)
  }
}
