import { invokePlugin } from './invokePlugin'

export interface DialogFilter {
  name: string
  extensions: string[]
}

export const open = (
  options: {
    title?: string
    directory?: boolean
    multiple?: boolean
    canCreateDirectories?: boolean
    defaultPath?: string
    filters?: DialogFilter[]
  } = {},
) =>
  invokePlugin<string | string[] | null>('dialog', 'open', { options })

export const save = (options: { title?: string; defaultPath?: string; filters?: DialogFilter[] } = {}) =>
  invokePlugin<string | null>('dialog', 'save', { options })
