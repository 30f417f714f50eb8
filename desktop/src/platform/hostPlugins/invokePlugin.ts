import { desktopBridge } from '../bridge'

/** Calls "plugin:<plugin>|<command>" through the desktop bridge. */
export function invokePlugin<T = unknown>(plugin: string, command: string, args: Record<string, unknown> = {}): Promise<T> {
  return desktopBridge().invokeCommand<T>(`plugin:${plugin}|${command}`, args)
}
