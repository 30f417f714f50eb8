// Event part of the page API: listening to the shell's events.
import { hostkitInternals, type HostkitEvent, type StopListening } from './hostkitGlobals'

export async function listen<T = unknown>(
  name: string,
  handler: (event: HostkitEvent<T>) => void,
): Promise<StopListening> {
  const found = hostkitInternals()
  if (!found || typeof found.listen !== 'function') throw new Error('Hostkit internals are missing')
  // The shell may hand back the stop function or a promise of it.
  return await found.listen(name, handler as (event: HostkitEvent) => void)
}
