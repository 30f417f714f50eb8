import { invokePlugin } from './invokePlugin'

// Directory codes the path service understands.
export const BaseDirectory = { Download: 'download' } as const

export const downloadDir = () => invokePlugin<string>('path', 'resolve_directory', { directory: BaseDirectory.Download })
