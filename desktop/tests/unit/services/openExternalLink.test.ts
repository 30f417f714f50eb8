import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { openExternalLink } from '../../../src/services/openExternalLink'
import { installFakeShell, uninstallFakeShell, type FakeShell } from '../../support/shell'

let opened: unknown[][]

beforeEach(() => {
  opened = []
  vi.spyOn(window, 'open').mockImplementation((...args: unknown[]) => {
    opened.push(args)
    return null
  })
  for (const level of ['info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined)
})

afterEach(() => {
  uninstallFakeShell()
  vi.useRealTimers()
  vi.restoreAllMocks()
})

const ways = (shell: FakeShell) =>
  shell.calls.map((c) => c.cmd).filter((c) => ['open_external_url', 'plugin:opener|open_url', 'plugin:shell|open'].includes(c))

// The shell's own command takes web addresses only.
const nativeOpen = ({ url }: { url: string }) => {
  if (!/^https?:\/\//.test(url)) throw 'Only http and https URLs are supported'
  return null
}

describe('openExternalLink', () => {
  it('opens a web link with the shell command and stops there', async () => {
    const shell = installFakeShell({ replies: { open_external_url: nativeOpen } })
    await openExternalLink('  https://example.test/a?b=1 ')
    expect(shell.callsOf('open_external_url')).toEqual([expect.objectContaining({ args: { url: 'https://example.test/a?b=1' } })])
    expect(ways(shell)).toEqual(['open_external_url'])
    expect(opened).toEqual([])
  })

  it('hands a mail link on to the opener when the shell command refuses it', async () => {
    const shell = installFakeShell({ replies: { open_external_url: nativeOpen, 'plugin:opener|open_url': null } })
    await openExternalLink('mailto:help@ostrafen.test?subject=Hi')
    expect(ways(shell)).toEqual(['open_external_url', 'plugin:opener|open_url'])
    expect(console.warn).toHaveBeenCalledWith('[Ostrafen] native open_external_url failed, trying plugin-opener', 'Only http and https URLs are supported')
  })

  it('goes on after a step that takes more than 2,500 ms', async () => {
    vi.useFakeTimers()
    const shell = installFakeShell({
      replies: { open_external_url: () => new Promise(() => undefined), 'plugin:opener|open_url': null },
    })
    const opening = openExternalLink('https://example.test/')
    await vi.advanceTimersByTimeAsync(2_500)
    await opening
    expect(ways(shell)).toEqual(['open_external_url', 'plugin:opener|open_url'])
    expect(console.warn).toHaveBeenCalledWith('[Ostrafen] native open_external_url failed, trying plugin-opener', expect.objectContaining({ message: 'native open_external_url timed out' }))
  })

  it.each<[string, string | undefined, string]>([
    ['without a failure message', undefined, 'Could not open the browser. popups are blocked'],
    ['with a failure message', 'Could not open the sign-in page.', 'Could not open the sign-in page.'],
  ])('fails when every way fails, %s', async (_name, failureMessage, expected) => {
    const shell = installFakeShell({
      replies: {
        open_external_url: () => { throw 'no browser' },
        'plugin:opener|open_url': () => { throw 'no opener' },
        'plugin:shell|open': () => { throw 'no shell' },
      },
    })
    vi.mocked(window.open).mockImplementation(() => {
      throw new Error('popups are blocked')
    })
    await expect(openExternalLink('tel:+4930123456', { failureMessage })).rejects.toThrow(expected)
    expect(ways(shell)).toEqual(['open_external_url', 'plugin:opener|open_url', 'plugin:shell|open'])
  })

  it.each([
    'javascript:alert(document.cookie)',
    ' JavaScript:void(0)',
    'file:///etc/passwd',
    'data:text/html,<script>alert(1)</script>',
    'ostrafen-helper://run?cmd=rm',
    '/relative/path',
    'example.test',
  ])('refuses %j before any way is tried', async (address) => {
    const shell = installFakeShell({ replies: { open_external_url: null, 'plugin:opener|open_url': null, 'plugin:shell|open': null } })
    await expect(openExternalLink(address)).rejects.toThrow(/^Could not open the browser\.$/)
    await expect(openExternalLink(address, { failureMessage: 'Could not open the link.' })).rejects.toThrow('Could not open the link.')
    expect(shell.calls).toEqual([])
    expect(opened).toEqual([])
  })

  it('opens a new window straight away in a plain browser, and needs an address', async () => {
    await openExternalLink('https://example.test/help')
    expect(opened).toEqual([['https://example.test/help', '_blank', 'noopener,noreferrer']])
    await expect(openExternalLink('   ')).rejects.toThrow('Missing link to open.')
  })
})
