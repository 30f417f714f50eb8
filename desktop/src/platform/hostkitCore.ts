// Core part of the page API: command invocation and file-source conversion.
import { hostkitInternals } from './hostkitGlobals'

function internals() {
  const found = hostkitInternals()
  if (!found || typeof found.invoke !== 'function') throw new Error('Hostkit internals are missing')
  return found
}

export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
  return internals().invoke(cmd, args) as Promise<T>
}

export function convertFileSrc(path: string): string {
  return internals().convertFileSrc(path)
}
