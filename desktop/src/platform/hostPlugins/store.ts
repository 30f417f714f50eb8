import { invokePlugin } from './invokePlugin'

/** Opens (or creates) a key-value store file; the result is its handle. */
export const load = (path: string, options: Record<string, unknown> = {}) => invokePlugin<number>('store', 'load', { path, options })
export const get = <T = unknown>(rid: number, key: string) => invokePlugin<[T, boolean] | T>('store', 'get', { rid, key })
export const set = (rid: number, key: string, value: unknown) => invokePlugin<null>('store', 'set', { rid, key, value })
export const remove = (rid: number, key: string) => invokePlugin<boolean>('store', 'delete', { rid, key })
export const save = (rid: number) => invokePlugin<null>('store', 'save', { rid })
