import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell, uninstallFakeShell, LINUX_SHELL, type FakeShellOptions } from '../../support/shell'

type Bridge = typeof import('../../../src/platform/bridge')
let bridge: Bridge

beforeEach(async () => {
  vi.resetModules()
  bridge = await import('../../../src/platform/bridge')
})

afterEach(() => {
  uninstallFakeShell()
  vi.restoreAllMocks()
})

function spyConsole() {
  return {
    info: vi.spyOn(console, 'info').mockImplementation(() => undefined),
    warn: vi.spyOn(console, 'warn').mockImplementation(() => undefined),
    error: vi.spyOn(console, 'error').mockImplementation(() => undefined),
  }
}

describe('runtime detection', () => {
  it.each<[string, FakeShellOptions | null, string, boolean, boolean]>([
    ['plain browser', null, 'Linux x86_64', false, false],
    ['Linux shell with native menu', { metadata: LINUX_SHELL }, 'Linux x86_64', true, true],
    ['Mac platform from the shell', { metadata: { platform: 'MacIntel' } }, 'Linux x86_64', true, true],
    ['no metadata on Linux', {}, 'Linux x86_64', true, false],
    ['no metadata, page reports a Mac', {}, 'MacIntel', true, true],
    ['menu switched off on Linux', { metadata: { nativeMenu: false, platform: 'linux' } }, 'Linux x86_64', true, false],
  ])('%s', (_name, shell, navigatorPlatform, desktop, mac) => {
    vi.spyOn(navigator, 'platform', 'get').mockReturnValue(navigatorPlatform)
    if (shell) installFakeShell(shell)
    expect(bridge.isDesktopRuntime()).toBe(desktop)
    expect(bridge.isMacDesktopRuntime()).toBe(mac)
  })
})

describe('plain browser', () => {
  it('keeps diagnostics in the console and refuses commands and listeners', async () => {
    const log = spyConsole()
    await bridge.forwardDiagnosticLog('warn', 'startup', 'disk nearly full', { free: 3 })
    expect(log.warn).toHaveBeenCalledWith('[Ostrafen][startup] disk nearly full {"free":3}')

    const instance = new bridge.DesktopBridge()
    await expect(instance.invokeCommand('log_message')).rejects.toThrow('Hostkit invoke not available')
    await expect(instance.addEventListener('sidecar-stdout', () => undefined)).rejects.toThrow(
      'Hostkit listen not available',
    )
    expect(log.warn).toHaveBeenCalledWith('Not running in Hostkit context')
    expect(log.error).toHaveBeenCalledWith('Failed to invoke command log_message:', expect.any(Error))
    expect(log.error).toHaveBeenCalledWith('Failed to listen to event sidecar-stdout:', expect.any(Error))
    expect(instance.isAvailable).toBe(false)
    expect(instance.isLoading).toBe(false)
    expect(await instance.getImageUrl('/tmp/a.png')).toBe('/tmp/a.png')
  })
})

describe('forwardDiagnosticLog in the desktop runtime', () => {
  const long = 'x'.repeat(700)
  const cyclic: Record<string, unknown> = { name: 'loop' }
  cyclic.self = cyclic
  const bigContext = { text: 'y'.repeat(800) }

  it.each<[string, string, unknown, unknown, string, string, keyof ReturnType<typeof spyConsole>]>([
    ['cuts a long message', 'error', long, undefined, `${'x'.repeat(500)}...`, '', 'error'],
    ['sends an empty record as no context', 'info', 'ready', {}, 'ready', '', 'info'],
    ['marks a cyclic context', 'warn', 'odd', cyclic, 'odd', '[unserializable-context]', 'warn'],
    ['names an empty message', 'debug', '   ', null, 'unknown error', '', 'info'],
    ['never cuts the context', 'info', 'big', bigContext, 'big', JSON.stringify(bigContext), 'info'],
  ])('%s', async (_name, level, message, context, sent, contextText, consoleLevel) => {
    const log = spyConsole()
    const shell = installFakeShell()
    await bridge.forwardDiagnosticLog(level, 'sidecar-startup', message, context)
    expect(shell.callsOf('log_message').map((c) => c.args)).toEqual([
      { level, source: 'sidecar-startup', message: sent, context: contextText },
    ])
    const line = `[Ostrafen][sidecar-startup] ${sent}${contextText ? ` ${contextText}` : ''}`
    expect(log[consoleLevel]).toHaveBeenCalledWith(line)
  })

  it('turns a failing log_message into one console warning', async () => {
    const log = spyConsole()
    installFakeShell().reply('log_message', () => {
      throw 'log folder is read-only'
    })
    await expect(bridge.forwardDiagnosticLog('error', 'startup', 'boom')).resolves.toBeUndefined()
    expect(log.warn).toHaveBeenCalledTimes(1)
    expect(log.warn).toHaveBeenCalledWith('[Ostrafen] Failed to forward diagnostic log to Hostkit:', 'log folder is read-only')
  })
})

describe('commands and events', () => {
  it('returns results and passes the shell text of a failure on unchanged', async () => {
    const log = spyConsole()
    const shell = installFakeShell()
      .reply('is_sidecar_running', true)
      .reply('start_sidecar', () => {
        throw '[hostkit] Port 8009 is still occupied after cleanup. Refusing to reuse a stale sidecar process.'
      })
    const instance = new bridge.DesktopBridge()
    expect(await instance.isSidecarRunning()).toBe(true)
    expect(instance.isAvailable).toBe(true)
    await expect(instance.startSidecar()).rejects.toBe(
      '[hostkit] Port 8009 is still occupied after cleanup. Refusing to reuse a stale sidecar process.',
    )
    expect(log.error).toHaveBeenCalledWith('Failed to invoke command start_sidecar:', expect.any(String))
    // A bridge made after loading shares the API and keeps its own values untouched.
    const later = new bridge.DesktopBridge()
    await later.invokeCommand('is_sidecar_running')
    expect([later.isAvailable, later.isLoading, later.error]).toEqual([false, false, null])
    expect(shell.callsOf('is_sidecar_running')).toHaveLength(2)
  })

  it('refuses plugin commands outside the main window grants', async () => {
    spyConsole()
    installFakeShell().reply('plugin:app|version', '0.1.3')
    const instance = new bridge.DesktopBridge()
    expect(await instance.invokeCommand('plugin:app|version')).toBe('0.1.3')
    await expect(instance.invokeCommand('plugin:fs|remove', { path: '/tmp/x' })).rejects.toBe(
      'plugin:fs|remove not allowed on window "main"',
    )
    await expect(instance.invokeCommand('plugin:app|name')).rejects.toBe('plugin:app|name not allowed on window "main"')
  })

  it.each([
    ['a promise of the stop function', false],
    ['the stop function itself', true],
  ])('delivers events until stopped when listen gives %s', async (_name, syncListen) => {
    const shell = installFakeShell({ metadata: LINUX_SHELL, syncListen })
    const seen: unknown[] = []
    const stop = await new bridge.DesktopBridge().addEventListener('ostrafen:menu-action', (e) => seen.push(e))
    shell.emit('ostrafen:menu-action', { action: 'file.refresh' })
    stop()
    shell.emit('ostrafen:menu-action', { action: 'file.new-message' })
    expect(seen).toEqual([{ event: 'ostrafen:menu-action', payload: { action: 'file.refresh' } }])
  })
})

describe('getImageUrl', () => {
  it('converts one path once, however often it is asked for', async () => {
    const shell = installFakeShell()
    const instance = new bridge.DesktopBridge()
    const [a, b] = await Promise.all([instance.getImageUrl('/home/u/shot.png'), instance.getImageUrl('/home/u/shot.png')])
    expect(a).toBe('ostrafen://localhost/__file/%2Fhome%2Fu%2Fshot.png')
    expect(b).toBe(a)
    expect(await new bridge.DesktopBridge().getImageUrl('/home/u/shot.png')).toBe(a)
    expect(shell.callsOf('convertFileSrc')).toHaveLength(1)
    instance.clearUrlCache()
    await instance.getImageUrl('/home/u/shot.png')
    expect(shell.callsOf('convertFileSrc')).toHaveLength(2)
    expect(await instance.getImageUrl('')).toBe('')
  })

  it('falls back to the path when conversion fails', async () => {
    const log = spyConsole()
    installFakeShell({ metadata: LINUX_SHELL, convertFails: true })
    expect(await new bridge.DesktopBridge().getImageUrl('/tmp/a b.png')).toBe('/tmp/a b.png')
    expect(log.error).toHaveBeenCalledWith('Failed to convert file src:', expect.any(Error))
  })
})
