import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'

const KEY = 'ostrafen-desktop-mail-preferences'
type Module = typeof import('../../../src/services/mailPreferences')

async function freshPage(stored?: string): Promise<Module> {
  if (stored !== undefined) localStorage.setItem(KEY, stored)
  vi.resetModules()
  return import('../../../src/services/mailPreferences')
}

beforeEach(() => localStorage.clear())
afterEach(() => vi.unstubAllGlobals())

describe('mail preferences', () => {
  it.each<[string, string | undefined, Record<string, unknown>]>([
    ['nothing stored', undefined, { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }],
    ['text that does not parse', '{"autoRefresh":', { autoRefresh: true, refreshInterval: 10, desktopNotifications: true }],
    ['an interval of 15', '{"refreshInterval":15,"autoRefresh":false}', { autoRefresh: false, refreshInterval: 10 }],
    ['the interval "5"', '{"refreshInterval":"5"}', { refreshInterval: 5 }],
    ['non-boolean switches', '{"autoRefresh":"no","desktopNotifications":0}', { autoRefresh: true, desktopNotifications: true }],
    ['a list', '[1,5]', { refreshInterval: 10 }],
  ])('loads %s', async (_name, stored, expected) => {
    const { useMailPreferences } = await freshPage(stored)
    expect(useMailPreferences().preferences.value).toMatchObject(expected)
  })

  it.each<[unknown, number]>([[1, 1], [5, 5], [10, 10], [' 1 ', 1], ['5.0', 5], [2, 10], ['', 10], [null, 10], [Number.NaN, 10]])(
    'cleans the interval %j to %i',
    async (value, expected) => {
      const { normalizeRefreshInterval } = await freshPage()
      expect(normalizeRefreshInterval(value)).toBe(expected)
    },
  )

  it('merges each change into the whole record and writes it', async () => {
    const { useMailPreferences } = await freshPage('{"autoRefresh":false,"refreshInterval":1}')
    const prefs = useMailPreferences()
    prefs.setRefreshInterval('5')
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual({ autoRefresh: false, refreshInterval: 5, desktopNotifications: true })
    prefs.setDesktopNotifications(false)
    prefs.setRefreshInterval(7)
    expect(JSON.parse(localStorage.getItem(KEY)!)).toEqual({ autoRefresh: false, refreshInterval: 10, desktopNotifications: false })
    expect([prefs.desktopNotifications.value, prefs.refreshInterval.value]).toEqual([false, 10])
    // Loaded once per page: another tab's write is not read back.
    localStorage.setItem(KEY, '{"autoRefresh":true}')
    expect(useMailPreferences().autoRefresh.value).toBe(false)
  })

  it('hands a failed write to the caller', async () => {
    const { useMailPreferences } = await freshPage()
    vi.stubGlobal('localStorage', {
      getItem: () => null,
      setItem: () => {
        throw new DOMException('quota', 'QuotaExceededError')
      },
    })
    expect(() => useMailPreferences().setAutoRefresh(false)).toThrow('quota')
  })
})
