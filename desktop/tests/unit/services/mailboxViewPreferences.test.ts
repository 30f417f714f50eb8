// The mailbox view preferences: one shared state, loaded once from storage
// with unknown keys kept, every change saved whole and spoken.
import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'

type Module = typeof import('@/services/mailboxViewPreferences')
const KEY = 'ostrafen-mailbox-view'
let prefs: Module

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] })
  localStorage.clear()
  document.body.innerHTML = '<div id="sr-announcements-polite"></div><div id="sr-announcements-assertive"></div>'
  vi.resetModules()
  prefs = await import('@/services/mailboxViewPreferences')
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
})

const stored = () => JSON.parse(localStorage.getItem(KEY)!)
function spoken(): string {
  vi.advanceTimersByTime(80)
  vi.advanceTimersToNextFrame()
  return document.getElementById('sr-announcements-polite')!.textContent ?? ''
}

/** Mounts a view using the module; the load waits for the mount. */
function mountUser() {
  let api!: ReturnType<Module['useMailboxViewPreferences']>
  const View = defineComponent({
    setup() {
      api = prefs.useMailboxViewPreferences()
      return () => h('div')
    },
  })
  const wrapper = mount(View)
  return { api, wrapper }
}

describe('loading', () => {
  it('starts from the defaults and loads once, at the first mount, shared by every user', () => {
    localStorage.setItem(KEY, JSON.stringify({ checkboxSize: 'large' }))
    let api!: ReturnType<Module['useMailboxViewPreferences']>
    const View = defineComponent({
      setup() {
        api = prefs.useMailboxViewPreferences()
        expect(api.preferences.checkboxSize).toBe('small')
        return () => h('div')
      },
    })
    mount(View)
    expect({ ...api.preferences }).toEqual({ streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'large' })
    localStorage.setItem(KEY, JSON.stringify({ checkboxSize: 'small' }))
    const second = mountUser().api
    expect(second.preferences).toBe(api.preferences)
    expect(second.preferences.checkboxSize).toBe('large')
  })

  it('keeps an unknown stored key and writes it back on the next save', () => {
    localStorage.setItem(KEY, JSON.stringify({ streamlinedMode: true, futureOption: { a: 1 } }))
    const { api } = mountUser()
    expect(api.isSimplifiedView.value).toBe(true)
    api.setHideSidebarLabels(true)
    expect(stored()).toEqual({ streamlinedMode: true, hideSidebarLabels: true, checkboxSize: 'small', futureOption: { a: 1 } })
  })

  it.each([
    ['invalid JSON', '{"streamlinedMode": tru', 1],
    ['a stored value that is not an object', '[true]', 0],
  ])('%s leaves the defaults with %i warning(s)', (_name, text, warnings) => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    localStorage.setItem(KEY, text)
    const { api } = mountUser()
    expect({ ...api.preferences }).toEqual({ streamlinedMode: false, hideSidebarLabels: false, checkboxSize: 'small' })
    expect(warn).toHaveBeenCalledTimes(warnings)
    if (warnings) expect(warn).toHaveBeenCalledWith('Could not load mailbox view preferences:', expect.any(SyntaxError))
  })

  it('a change made before any view mounted keeps the stored record it changes', () => {
    localStorage.setItem(KEY, JSON.stringify({ hideSidebarLabels: true }))
    prefs.setCheckboxSize('large')
    expect(stored()).toEqual({ streamlinedMode: false, hideSidebarLabels: true, checkboxSize: 'large' })
    expect(mountUser().api.preferences.checkboxSize).toBe('large')
  })
})

describe('changes', () => {
  it.each<[string, (api: ReturnType<Module['useMailboxViewPreferences']>) => void, Record<string, unknown>, string]>([
    ['streamlined on', (a) => a.setStreamlinedMode(true), { streamlinedMode: true }, 'Streamlined mode enabled. Ostrafen will prioritize Inbox, Compose, and Refresh.'],
    ['streamlined off', (a) => a.setStreamlinedMode(false), { streamlinedMode: false }, 'Streamlined mode disabled. The full mailbox interface is restored.'],
    ['labels hidden', (a) => a.setHideSidebarLabels(true), { hideSidebarLabels: true }, 'Sidebar labels section hidden. Main sidebar text remains visible.'],
    ['labels shown', (a) => a.setHideSidebarLabels(false), { hideSidebarLabels: false }, 'Sidebar labels section shown again.'],
    ['large checkboxes', (a) => a.setCheckboxSize('large'), { checkboxSize: 'large' }, 'Large inbox checkboxes enabled.'],
    ['another size', (a) => a.setCheckboxSize('medium'), { checkboxSize: 'medium' }, 'Small inbox checkboxes enabled.'],
  ])('%s is saved and spoken', (_name, act, saved, text) => {
    const { api } = mountUser()
    act(api)
    expect(stored()).toMatchObject(saved)
    expect(spoken()).toBe(text)
  })

  it('reveals and hides the full controls only in streamlined mode, without saving; streamlined on hides them again', () => {
    const { api } = mountUser()
    api.revealFullInterface()
    expect(api.showFullInterface.value).toBe(false)
    expect(spoken()).toBe('')
    expect(localStorage.getItem(KEY)).toBeNull()

    api.setStreamlinedMode(true)
    spoken()
    api.revealFullInterface()
    expect([api.showFullInterface.value, api.isSimplifiedView.value]).toEqual([true, false])
    expect(spoken()).toBe('Full mailbox controls are now visible.')
    expect(stored()).not.toHaveProperty('showFullInterface')

    api.setStreamlinedMode(true)
    expect([api.showFullInterface.value, api.isSimplifiedView.value]).toEqual([false, true])
    api.revealFullInterface()
    spoken()
    api.hideFullInterface()
    expect(api.showFullInterface.value).toBe(false)
    expect(spoken()).toBe('Mailbox controls are hidden. Streamlined mode is active again.')
  })

  it('a failed write warns and keeps the change in memory', () => {
    const { api } = mountUser()
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    vi.spyOn(localStorage, 'setItem').mockImplementation(() => {
      throw new Error('quota')
    })
    api.setHideSidebarLabels(true)
    expect(api.preferences.hideSidebarLabels).toBe(true)
    expect(warn).toHaveBeenCalledWith('Could not save mailbox view preferences:', expect.any(Error))
  })
})
