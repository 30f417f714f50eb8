import { invokePlugin } from './invokePlugin'

export const openUrl = (url: string) => invokePlugin<null>('opener', 'open_url', { url })
