import { afterEach, describe, expect, it, vi } from 'vitest'
import { loadHostPlugin, type HostPluginName } from '../../../src/platform/hostPlugins'
import { installFakeShell, uninstallFakeShell } from '../../support/shell'

afterEach(() => {
  uninstallFakeShell()
  vi.restoreAllMocks()
})

// Each page call must name a command the main window is granted, or the
// shell refuses it before the plugin runs.
describe('plugin modules', () => {
  it.each<[HostPluginName, (m: any) => Promise<unknown>, string, Record<string, unknown>]>([
    ['app', (m) => m.getVersion(), 'plugin:app|version', {}],
    ['dialog', (m) => m.open({ directory: true }), 'plugin:dialog|open', { options: { directory: true } }],
    ['dialog', (m) => m.save({ defaultPath: 'a.pdf' }), 'plugin:dialog|save', { options: { defaultPath: 'a.pdf' } }],
    ['fs', (m) => m.readFile('/tmp/shot.png'), 'plugin:fs|read_file', { path: '/tmp/shot.png' }],
    ['fs', (m) => m.writeFile('/tmp/a.bin', new Uint8Array([1, 2])), 'plugin:fs|write_file', { path: '/tmp/a.bin', data: [1, 2] }],
    ['notification', (m) => m.isPermissionGranted(), 'plugin:notification|is_permission_granted', {}],
    ['notification', (m) => m.requestPermission(), 'plugin:notification|request_permission', {}],
    ['notification', (m) => m.notify({ title: 'New mail' }), 'plugin:notification|notify', { options: { title: 'New mail' } }],
    ['opener', (m) => m.openUrl('mailto:a@b.test'), 'plugin:opener|open_url', { url: 'mailto:a@b.test' }],
    ['path', (m) => m.downloadDir(), 'plugin:path|resolve_directory', { directory: 'download' }],
    ['shell', (m) => m.open('https://example.test'), 'plugin:shell|open', { path: 'https://example.test' }],
    ['store', (m) => m.load('ostrafen_account_state.json'), 'plugin:store|load', { path: 'ostrafen_account_state.json', options: {} }],
    ['store', (m) => m.get(3, 'account'), 'plugin:store|get', { rid: 3, key: 'account' }],
    ['store', (m) => m.set(3, 'account', { a: 1 }), 'plugin:store|set', { rid: 3, key: 'account', value: { a: 1 } }],
    ['store', (m) => m.remove(3, 'account'), 'plugin:store|delete', { rid: 3, key: 'account' }],
    ['store', (m) => m.save(3), 'plugin:store|save', { rid: 3 }],
    ['updater', (m) => m.check(), 'plugin:updater|check', {}],
    ['updater', (m) => m.downloadAndInstall(5), 'plugin:updater|download_and_install', { rid: 5 }],
  ])('%s sends %s', async (name, call, cmd, args) => {
    const shell = installFakeShell().reply(cmd, [])
    await call(await loadHostPlugin(name))
    expect(shell.calls).toEqual([expect.objectContaining({ cmd, args, result: [] })])
  })

  it('has the update handle release refused, as the grants leave it out', async () => {
    vi.spyOn(console, 'error').mockImplementation(() => undefined)
    installFakeShell()
    const updater = await loadHostPlugin('updater')
    await expect(updater.closeResource(5)).rejects.toBe('plugin:resources|close not allowed on window "main"')
  })
})
