import { invokePlugin } from './invokePlugin'

export const open = (path: string) => invokePlugin<null>('shell', 'open', { path })
