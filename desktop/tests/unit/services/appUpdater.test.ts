import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { WAIT } from '../../support/deferred'
import { watch } from 'vue'
import {
  EMPTY_PROGRESS,
  describeUpdaterFailure,
  formatUpdateBytes,
  longDateLabel,
  readDownloadEvent,
  updateProgressText,
  type DownloadEvent,
} from '@/services/appUpdater'
import { installFakeShell, uninstallFakeShell, type FakeShell } from '../../support/shell'

type UpdaterModule = typeof import('@/services/appUpdater')

const offer = (rid: number, version = '1.2.0') => ({
  rid,
  currentVersion: '1.0.0',
  version,
  date: '2026-03-05',
  body: '  Faster search.\n\n',
})

async function freshUpdater(): Promise<ReturnType<UpdaterModule['useAppUpdater']>> {
  vi.resetModules()
  const mod: UpdaterModule = await import('@/services/appUpdater')
  return mod.useAppUpdater()
}

afterEach(() => {
  uninstallFakeShell()
  vi.restoreAllMocks()
})

describe('in the desktop application', () => {
  let shell: FakeShell
  let updater: Awaited<ReturnType<typeof freshUpdater>>

  beforeEach(async () => {
    vi.spyOn(console, 'error').mockImplementation(() => {})
    shell = installFakeShell().reply('plugin:app|version', '1.0.0').reply('plugin:updater|check', null)
    updater = await freshUpdater()
  })

  it('starts idle and offers a check', () => {
    expect(updater.status.value).toBe('idle')
    expect(updater.message.value).toBe('You can check for updates here anytime.')
    expect(updater.canCheck.value).toBe(true)
    expect(updater.canInstall.value).toBe(false)
  })

  it('stores an offered update with its trimmed notes and long date', async () => {
    shell.reply('plugin:updater|check', offer(7))
    const handle = await updater.checkForUpdates()
    expect(handle?.rid).toBe(7)
    expect(updater.status.value).toBe('available')
    expect(updater.message.value).toBe('A new version of Ostrafen is ready.')
    expect(updater.currentVersion.value).toBe('1.0.0')
    expect(updater.latestVersion.value).toBe('1.2.0')
    expect(updater.notes.value).toBe('Faster search.')
    expect(updater.publishedAtLabel.value).toBe('March 5, 2026')
    expect(updater.canInstall.value).toBe(true)
  })

  it.each([
    [false, 'You already have the latest version of Ostrafen.'],
    [true, 'You already have the latest version.'],
  ])('with nothing offered (silent %s) reports up to date', async (silentNoUpdate, text) => {
    expect(await updater.checkForUpdates({ silentNoUpdate })).toBeNull()
    expect(updater.status.value).toBe('up-to-date')
    expect(updater.message.value).toBe(text)
    expect(updater.latestVersion.value).toBe('1.0.0')
  })

  it('reads the running version once across checks', async () => {
    await updater.checkForUpdates()
    await updater.checkForUpdates()
    expect(shell.callsOf('plugin:app|version')).toHaveLength(1)
    expect(shell.callsOf('plugin:updater|check')).toHaveLength(2)
  })

  it('hands a failed version read to the caller without checking', async () => {
    shell.reply('plugin:app|version', () => {
      throw 'version read refused'
    })
    await expect(updater.checkForUpdates()).rejects.toBe('version read refused')
    expect(shell.callsOf('plugin:updater|check')).toHaveLength(0)
    expect(updater.status.value).toBe('idle')
    expect(updater.message.value).toBe('You can check for updates here anytime.')
  })

  it('forgets the first handle when checking again, whatever the new check finds', async () => {
    shell.reply('plugin:updater|check', offer(1))
    await updater.checkForUpdates()
    let fail!: (reason: unknown) => void
    shell.reply('plugin:updater|check', () => new Promise((_resolve, reject) => (fail = reject)))
    const second = updater.checkForUpdates()
    await vi.waitFor(() => expect(shell.callsOf('plugin:updater|check')).toHaveLength(2), WAIT)
    expect(updater.status.value).toBe('checking')
    expect(updater.message.value).toBe('Looking for updates...')
    expect([updater.latestVersion.value, updater.notes.value, updater.publishedAtLabel.value]).toEqual(['', '', ''])
    fail('error sending request for url (https://updates.example.test/latest.json)')
    await second
    expect(updater.status.value).toBe('error')
    // The download must not fall back on the first offer: it checks again.
    shell.reply('plugin:updater|check', offer(2, '1.3.0')).reply('plugin:updater|download_and_install', null)
    expect(await updater.downloadAndInstall()).toBe(true)
    expect(shell.callsOf('plugin:updater|check')).toHaveLength(3)
    expect(shell.callsOf('plugin:updater|download_and_install').map((call) => call.args)).toEqual([{ rid: 2 }])
    // The shell grants no release of a handle; nothing is asked of it.
    expect(shell.callsOf('plugin:resources|close')).toHaveLength(0)
  })

  it('turns an updater failure into an error with its description', async () => {
    shell.reply('plugin:updater|check', () => {
      throw 'Signature verification failed'
    })
    expect(await updater.checkForUpdates()).toBeNull()
    expect(updater.status.value).toBe('error')
    expect(updater.message.value).toBe('Ostrafen could not confirm that update.')
    expect(updater.canCheck.value).toBe(true)
  })

  it('with nothing pending and nothing offered, a download checks silently and returns false', async () => {
    expect(await updater.downloadAndInstall()).toBe(false)
    expect(updater.status.value).toBe('up-to-date')
    expect(updater.message.value).toBe('You already have the latest version.')
    expect(shell.callsOf('plugin:updater|download_and_install')).toHaveLength(0)
  })

  it('follows the shell’s single answer through installing to ready-to-restart', async () => {
    shell.reply('plugin:updater|check', offer(4))
    let finish!: () => void
    shell.reply('plugin:updater|download_and_install', () => new Promise((resolve) => (finish = () => resolve(null))))
    const seen: string[] = []
    watch(updater.status, (value) => seen.push(value), { flush: 'sync' })
    const done = updater.downloadAndInstall()
    await vi.waitFor(() => expect(shell.callsOf('plugin:updater|download_and_install')).toHaveLength(1), WAIT)
    expect(updater.status.value).toBe('downloading')
    expect(updater.message.value).toBe('Getting your update ready...')
    expect(updater.isBusy.value).toBe(true)
    expect(updater.canCheck.value).toBe(false)
    expect(updater.progressPercent.value).toBeNull()
    finish()
    expect(await done).toBe(true)
    expect(seen).toEqual(['checking', 'available', 'downloading', 'installing', 'ready-to-restart'])
    expect(updater.message.value).toBe('Your update is ready. Restart Ostrafen when you are ready.')
    expect(updater.canInstall.value).toBe(false)
    expect(updater.canRestart.value).toBe(true)
  })

  it('reports a failed download and keeps the offered version', async () => {
    shell.reply('plugin:updater|check', offer(5))
    await updater.checkForUpdates()
    shell.reply('plugin:updater|download_and_install', () => {
      throw 'request timeout while downloading'
    })
    expect(await updater.downloadAndInstall()).toBe(false)
    expect(updater.status.value).toBe('error')
    expect(updater.message.value).toBe('Checking took too long. Please try again.')
    expect(updater.latestVersion.value).toBe('1.2.0')
  })

  it('restarts through the shell, and a refused restart becomes an error', async () => {
    shell.reply('restart_app', 'Restart requested')
    await updater.restartToApply()
    expect(shell.callsOf('restart_app')).toHaveLength(1)
    expect(updater.status.value).toBe('restarting')
    expect(updater.message.value).toBe('Restarting Ostrafen...')

    shell.reply('restart_app', () => {
      throw 'Could not restart now'
    })
    await updater.restartToApply()
    expect(updater.status.value).toBe('error')
    expect(updater.message.value).toBe('Could not restart now')
  })
})

describe('in a plain browser', () => {
  it('only reports that updates are unavailable', async () => {
    const updater = await freshUpdater()
    const unavailable = 'Updates inside the app are only available in the desktop app.'
    expect([updater.status.value, updater.message.value, updater.canCheck.value]).toEqual(['unavailable', unavailable, false])
    expect(await updater.checkForUpdates()).toBeNull()
    expect(await updater.downloadAndInstall()).toBe(false)
    await updater.restartToApply()
    expect(await updater.loadCurrentVersion()).toBe('')
    expect([updater.status.value, updater.message.value]).toEqual(['unavailable', unavailable])
  })
})

describe('download events', () => {
  const run = (events: DownloadEvent[]) => events.reduce(readDownloadEvent, EMPTY_PROGRESS)

  it.each([
    [
      'Started without a length keeps the percent unknown while bytes add up',
      [{ event: 'Started', data: {} }, { event: 'Progress', data: { chunkLength: 100 } }, { event: 'Progress', data: { chunkLength: 250 } }],
      { progressPercent: null, downloadedBytes: 350, totalBytes: null },
    ],
    ['Started with a length starts at zero percent', [{ event: 'Started', data: { contentLength: 1000 } }], { progressPercent: 0, downloadedBytes: 0, totalBytes: 1000 }],
    [
      'Progress rounds to whole percents',
      [{ event: 'Started', data: { contentLength: 3000 } }, { event: 'Progress', data: { chunkLength: 1000 } }],
      { progressPercent: 33, downloadedBytes: 1000, totalBytes: 3000 },
    ],
    [
      'more bytes than announced stay at 100',
      [{ event: 'Started', data: { contentLength: 1000 } }, { event: 'Progress', data: { chunkLength: 800 } }, { event: 'Progress', data: { chunkLength: 900 } }],
      { progressPercent: 100, downloadedBytes: 1700, totalBytes: 1000 },
    ],
    [
      'a zero length gives no percent beyond the start',
      [{ event: 'Started', data: { contentLength: 0 } }, { event: 'Progress', data: { chunkLength: 10 } }],
      { progressPercent: 0, downloadedBytes: 10, totalBytes: 0 },
    ],
    [
      'Finished changes no count',
      [{ event: 'Started', data: { contentLength: 200 } }, { event: 'Progress', data: { chunkLength: 50 } }, { event: 'Finished' }],
      { progressPercent: 25, downloadedBytes: 50, totalBytes: 200 },
    ],
  ] as Array<[string, DownloadEvent[], object]>)('%s', (_name, events, expected) => {
    expect(run(events)).toEqual(expected)
  })

  it('a new Started resets the count', () => {
    const before = run([{ event: 'Started', data: { contentLength: 10 } }, { event: 'Progress', data: { chunkLength: 5 } }])
    expect(readDownloadEvent(before, { event: 'Started', data: {} })).toEqual(EMPTY_PROGRESS)
  })
})

describe('failure descriptions', () => {
  it.each([
    ['', 'Ostrafen cannot look for updates right now.'],
    ['   ', 'Ostrafen cannot look for updates right now.'],
    [null, 'Ostrafen cannot look for updates right now.'],
    [new Error('  the updater is not configured for this build  '), 'This version of Ostrafen cannot update itself yet.'],
    ['Signature does not match', 'Ostrafen could not confirm that update.'],
    ['operation timeout after 30 s', 'Checking took too long. Please try again.'],
    // the tests run in order: the first that matches wins
    ['updater not configured: Signature timeout', 'This version of Ostrafen cannot update itself yet.'],
    ['Signature check hit a timeout', 'Ostrafen could not confirm that update.'],
    // case-sensitive, and both words are needed
    ['Updater not Configured', 'Updater not Configured'],
    ['updater unreachable', 'updater unreachable'],
    ['bad signature', 'bad signature'],
    ['Timeout', 'Timeout'],
    [{ message: '  feed answered HTTP 500 ' }, 'feed answered HTTP 500'],
  ])('%j reads %j', (failure, text) => {
    expect(describeUpdaterFailure(failure)).toBe(text)
  })
})

describe('sizes and progress text', () => {
  it.each([
    [undefined, ''],
    [0, ''],
    [-5, ''],
    [512, '512 B'],
    [1023, '1023 B'],
    [1024, '1.0 KB'],
    [1536, '1.5 KB'],
    [3 * 1024 * 1024, '3.0 MB'],
    [1024 ** 3 - 1, '1024.0 MB'],
    [2.5 * 1024 ** 3, '2.5 GB'],
  ])('%s bytes read %j', (bytes, text) => {
    expect(formatUpdateBytes(bytes)).toBe(text)
  })

  it.each([
    [{ progressPercent: 42, downloadedBytes: 10, totalBytes: 20 }, '42% downloaded'],
    [{ progressPercent: 0, downloadedBytes: 0, totalBytes: 20 }, '0% downloaded'],
    [{ progressPercent: null, downloadedBytes: 1536, totalBytes: 3 * 1024 * 1024 }, '1.5 KB of 3.0 MB downloaded'],
    [{ progressPercent: null, downloadedBytes: 1536, totalBytes: null }, null],
    [{ progressPercent: null, downloadedBytes: 0, totalBytes: 100 }, null],
  ])('%j reads %j', (progress, text) => {
    expect(updateProgressText(progress)).toBe(text)
  })

  it.each([
    ['2026-03-05', 'March 5, 2026'],
    ['2026-12-31', 'December 31, 2026'],
    ['', ''],
    ['soon', ''],
  ])('published %j reads %j', (date, label) => {
    expect(longDateLabel(date)).toBe(label)
  })
})
