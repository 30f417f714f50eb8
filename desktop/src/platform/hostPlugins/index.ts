// Each plugin's page module is loaded on first use only.
const loaders = {
  app: () => import('./app'),
  dialog: () => import('./dialog'),
  fs: () => import('./fs'),
  http: () => import('./http'),
  notification: () => import('./notification'),
  opener: () => import('./opener'),
  path: () => import('./path'),
  shell: () => import('./shell'),
  store: () => import('./store'),
  updater: () => import('./updater'),
}

export type HostPluginName = keyof typeof loaders
export type HostPlugin<N extends HostPluginName> = Awaited<ReturnType<(typeof loaders)[N]>>

export function loadHostPlugin<N extends HostPluginName>(name: N): Promise<HostPlugin<N>> {
  return loaders[name]() as Promise<HostPlugin<N>>
}
