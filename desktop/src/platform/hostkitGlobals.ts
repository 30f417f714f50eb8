// What the desktop shell injects into the top frame of its own page.
export interface HostkitEvent<T = unknown> {
  event: string
  payload: T
}

export type StopListening = () => void

export interface HostkitInternals {
  invoke(cmd: string, args?: Record<string, unknown>): Promise<unknown>
  listen(name: string, handler: (event: HostkitEvent) => void): StopListening | Promise<StopListening>
  convertFileSrc(path: string): string
  metadata?: { nativeMenu?: boolean; platform?: string }
}

declare global {
  interface Window {
    __HOSTKIT_INTERNALS__?: HostkitInternals
  }
}

export function hostkitInternals(): HostkitInternals | undefined {
  return typeof window === 'undefined' ? undefined : window.__HOSTKIT_INTERNALS__
}
