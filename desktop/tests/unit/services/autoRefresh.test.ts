import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { effectScope, nextTick, reactive } from 'vue'
import { useAutoRefresh, type RefreshableStore } from '../../../src/services/autoRefresh'
import { useMailPreferences } from '../../../src/services/mailPreferences'

const MINUTE = 60_000

function storeDouble(change: Partial<RefreshableStore> = {}) {
  return reactive({
    isAuthenticated: true,
    isComposing: false,
    loading: false,
    refreshing: false,
    currentFolder: 'inbox',
    refreshMessages: vi.fn(() => Promise.resolve()),
    refreshInboxNotifications: vi.fn(() => Promise.resolve()),
    ...change,
  })
}

let scope: ReturnType<typeof effectScope>
const preferences = useMailPreferences()

function start(store: RefreshableStore) {
  scope = effectScope()
  return scope.run(() => useAutoRefresh(store))!
}

beforeEach(() => {
  vi.useFakeTimers()
  preferences.setAutoRefresh(true)
  preferences.setRefreshInterval(10)
})

afterEach(() => {
  scope?.stop()
  vi.useRealTimers()
})

describe('the timer', () => {
  it('runs no timer while automatic refresh is off, and starts a full period when it is turned on', async () => {
    preferences.setAutoRefresh(false)
    const store = storeDouble()
    start(store)
    expect(vi.getTimerCount()).toBe(0)

    await vi.advanceTimersByTimeAsync(5 * MINUTE)
    preferences.setAutoRefresh(true)
    await nextTick()
    await vi.advanceTimersByTimeAsync(10 * MINUTE - 1)
    expect(store.refreshMessages).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(store.refreshMessages).toHaveBeenCalledTimes(1)
    await vi.advanceTimersByTimeAsync(10 * MINUTE)
    expect(store.refreshMessages).toHaveBeenCalledTimes(2)
  })

  it('restarts on a new period: from 10 to 1 minute the next refresh comes 1 minute after the change', async () => {
    const store = storeDouble()
    start(store)
    await vi.advanceTimersByTimeAsync(9 * MINUTE)
    preferences.setRefreshInterval(1)
    await nextTick()
    await vi.advanceTimersByTimeAsync(MINUTE - 1)
    expect(store.refreshMessages).not.toHaveBeenCalled()
    await vi.advanceTimersByTimeAsync(1)
    expect(store.refreshMessages).toHaveBeenCalledTimes(1)
  })

  it('keeps ticking while signed out, doing nothing, and restarts when a mailbox signs in', async () => {
    const store = storeDouble({ isAuthenticated: false })
    start(store)
    await vi.advanceTimersByTimeAsync(25 * MINUTE)
    expect(vi.getTimerCount()).toBe(1)
    expect(store.refreshMessages).not.toHaveBeenCalled()
    store.isAuthenticated = true
    await nextTick()
    await vi.advanceTimersByTimeAsync(10 * MINUTE)
    expect(store.refreshMessages).toHaveBeenCalledTimes(1)
  })
})

describe('a tick', () => {
  it.each<[string, Partial<RefreshableStore>, number, number]>([
    ['inbox open, idle: refreshes it', {}, 1, 0],
    ['another folder, idle: the folder and the inbox notifications', { currentFolder: 'sent' }, 1, 1],
    ['another folder while loading: notifications only', { currentFolder: 'sent', loading: true }, 0, 1],
    ['inbox while refreshing: nothing', { refreshing: true }, 0, 0],
    ['composing: nothing', { isComposing: true, currentFolder: 'sent' }, 0, 0],
  ])('%s', async (_, change, refreshes, notifications) => {
    const store = storeDouble(change)
    await start(store).refreshMailbox()
    expect(store.refreshMessages).toHaveBeenCalledTimes(refreshes)
    expect(store.refreshInboxNotifications).toHaveBeenCalledTimes(notifications)
  })

  it('warns about a failure and goes on ticking', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const store = storeDouble({ refreshMessages: vi.fn(() => Promise.reject(new Error('HTTP 503: down'))) })
    start(store)
    await vi.advanceTimersByTimeAsync(20 * MINUTE)
    expect(store.refreshMessages).toHaveBeenCalledTimes(2)
    expect(warn).toHaveBeenCalledWith('[Ostrafen] Automatic mailbox refresh failed:', expect.objectContaining({ message: 'HTTP 503: down' }))
    warn.mockRestore()
  })
})
