import { invokePlugin } from './invokePlugin'

export const getVersion = () => invokePlugin<string>('app', 'version')
