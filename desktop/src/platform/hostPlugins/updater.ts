import { invokePlugin } from './invokePlugin'

export interface UpdateMetadata {
  rid: number
  currentVersion: string
  version: string
  date?: string
  body?: string
}

export const check = () => invokePlugin<UpdateMetadata | null>('updater', 'check')
export const downloadAndInstall = (rid: number) => invokePlugin<null>('updater', 'download_and_install', { rid })
export const closeResource = (rid: number) => invokePlugin<null>('resources', 'close', { rid })
