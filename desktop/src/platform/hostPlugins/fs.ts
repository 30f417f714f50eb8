import { invokePlugin } from './invokePlugin'

export async function readFile(path: string): Promise<Uint8Array> {
  const data = await invokePlugin<ArrayBuffer | number[]>('fs', 'read_file', { path })
  return data instanceof ArrayBuffer ? new Uint8Array(data) : Uint8Array.from(data)
}

export const writeFile = (path: string, data: Uint8Array) =>
  invokePlugin<null>('fs', 'write_file', { path, data: Array.from(data) })
