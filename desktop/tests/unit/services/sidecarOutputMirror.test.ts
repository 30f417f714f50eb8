// The service's output lines in the page console, sorted by level, with the
// listeners added once per page and only inside the desktop application.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { WAIT } from '../../support/deferred'
import { installFakeShell, LINUX_SHELL, uninstallFakeShell } from '../../support/shell'

type Mirror = typeof import('@/services/sidecarOutputMirror')
let mirror: Mirror
const PORT_WARNING =
  '[Ostrafen] Port 8009 is already in use — another sidecar or Ostrafen instance is running. Quit it or run: lsof -ti :8009 | xargs kill'

function spyConsole() {
  return {
    debug: vi.spyOn(console, 'debug').mockImplementation(() => undefined),
    warn: vi.spyOn(console, 'warn').mockImplementation(() => undefined),
    error: vi.spyOn(console, 'error').mockImplementation(() => undefined),
  }
}

beforeEach(async () => {
  delete (window as unknown as Record<string, unknown>).__OSTRAFEN_SIDECAR_LOG_LISTENERS__
  vi.resetModules()
  mirror = await import('@/services/sidecarOutputMirror')
})

afterEach(() => {
  uninstallFakeShell()
  vi.restoreAllMocks()
})

describe('one line', () => {
  it.each<[string, 'stdout' | 'stderr', unknown, 'debug' | 'warn' | 'error' | null, string | null, boolean]>([
    ['lower-case error on stderr', 'stderr', 'error: database locked  \r\n', 'error', 'error: database locked', false],
    ['a traceback', 'stderr', 'Traceback (most recent call last):\n', 'error', 'Traceback (most recent call last):', false],
    ['critical with the port taken', 'stderr', 'CRITICAL: bind: Address already in use\n', 'error', 'CRITICAL: bind: Address already in use', true],
    ['errno 48 in any case', 'stderr', 'ERROR:uvicorn: [Errno 48] busy\n', 'error', 'ERROR:uvicorn: [Errno 48] busy', true],
    ['the word Error without a colon', 'stderr', 'Error opening the cache\n', 'debug', 'Error opening the cache', false],
    ['a warning', 'stderr', 'warning: slow disk\n', 'warn', 'warning: slow disk', false],
    ['the port text on a warning line', 'stderr', 'WARNING: address already in use, retrying\n', 'warn', 'WARNING: address already in use, retrying', false],
    ['the port text on a plain line', 'stderr', 'address already in use\n', 'debug', 'address already in use', false],
    ['an error word on stdout', 'stdout', 'ERROR: not on stderr\n', 'debug', 'ERROR: not on stderr', false],
    ['a blank line', 'stderr', '  \n', null, null, false],
    ['a payload that is not text', 'stdout', { line: 'x' }, null, null, false],
  ])('%s', (_name, stream, payload, level, text, portWarning) => {
    const log = spyConsole()
    mirror.mirrorSidecarLine(stream, payload)
    for (const name of ['debug', 'error'] as const) {
      if (name === level) expect(log[name]).toHaveBeenCalledExactlyOnceWith('[sidecar]', text)
      else expect(log[name]).not.toHaveBeenCalled()
    }
    const warnings = log.warn.mock.calls
    const expected = [...(level === 'warn' ? [['[sidecar]', text]] : []), ...(portWarning ? [[PORT_WARNING]] : [])]
    expect(warnings).toEqual(expected)
  })
})

describe('start-up', () => {
  it('listens once per page inside the desktop application and mirrors both streams', async () => {
    const shell = installFakeShell({ metadata: LINUX_SHELL })
    const log = spyConsole()
    mirror.startSidecarOutputMirror()
    vi.resetModules()
    const again = await import('@/services/sidecarOutputMirror')
    again.startSidecarOutputMirror()
    await vi.waitFor(() => expect(shell.listenerCount('sidecar-stderr')).toBe(1), WAIT)
    expect(shell.listenerCount('sidecar-stdout')).toBe(1)
    shell.emit('sidecar-stderr', 'ERROR: boom\n')
    shell.emit('sidecar-stdout', 'INFO: started\n')
    expect(log.error).toHaveBeenCalledWith('[sidecar]', 'ERROR: boom')
    expect(log.debug).toHaveBeenCalledWith('[sidecar]', 'INFO: started')
  })

  it('does nothing in a plain browser', () => {
    mirror.startSidecarOutputMirror()
    expect((window as unknown as Record<string, unknown>).__OSTRAFEN_SIDECAR_LOG_LISTENERS__).toBeUndefined()
  })
})
