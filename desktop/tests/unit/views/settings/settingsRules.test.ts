import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { settings } from '../../../../src/a11y/accessibilitySettings'
import * as a11y from '../../../../src/a11y/useAccessibility'
import * as viewPreferences from '../../../../src/services/mailboxViewPreferences'
import {
  ACCESSIBILITY_RESET_WRITES,
  committedColour,
  emailChangeReady,
  passwordChangeReady,
  resetAccessibilityToDefaults,
  type ResetOperations,
} from '../../../../src/views/settings/settingsRules'

describe('a typed colour', () => {
  it.each<[string, string, string, boolean]>([
    ['ABCDEF', '#4f9cf7', '#abcdef', true],
    ['#ABCDEF', '#4f9cf7', '#abcdef', true],
    ['  #12ab9C ', '#4f9cf7', '#12ab9c', true],
    ['blue', '#4f9cf7', '#4f9cf7', false],
    ['#abc', '#4f9cf7', '#4f9cf7', false],
    ['', '#4f9cf7', '#4f9cf7', false],
    ['#4F9CF7', '#4f9cf7', '#4f9cf7', false],
  ])('%j over %s is kept as %s (written: %s)', (typed, stored, value, changed) => {
    expect(committedColour(typed, stored)).toEqual({ value, changed })
  })
})

describe('account forms', () => {
  it.each<[string, { newEmail: string; currentEmail: string; password: string }, boolean]>([
    ['a new address with the password', { newEmail: 'new@example.test', currentEmail: 'me@example.test', password: 'pw' }, true],
    ['a blank address', { newEmail: '   ', currentEmail: 'me@example.test', password: 'pw' }, false],
    ['no at sign', { newEmail: 'new.example.test', currentEmail: 'me@example.test', password: 'pw' }, false],
    ['the same address in another case', { newEmail: ' ME@Example.TEST ', currentEmail: 'me@example.test', password: 'pw' }, false],
    ['an empty password', { newEmail: 'new@example.test', currentEmail: 'me@example.test', password: '' }, false],
  ])('e-mail change: %s', (_name, input, ready) => {
    expect(emailChangeReady(input)).toBe(ready)
  })

  it.each<[string, { currentPassword: string; newPassword: string; confirmation: string }, boolean]>([
    ['eight characters confirmed', { currentPassword: 'old', newPassword: '12345678', confirmation: '12345678' }, true],
    ['seven characters', { currentPassword: 'old', newPassword: '1234567', confirmation: '1234567' }, false],
    ['eight characters counted as typed', { currentPassword: 'old', newPassword: '🔑🔑🔑🔑🔑🔑🔑x', confirmation: '🔑🔑🔑🔑🔑🔑🔑x' }, true],
    ['a confirmation that differs', { currentPassword: 'old', newPassword: '12345678', confirmation: '12345679' }, false],
    ['no current password', { currentPassword: '', newPassword: '12345678', confirmation: '12345678' }, false],
  ])('password change: %s', (_name, input, ready) => {
    expect(passwordChangeReady(input)).toBe(ready)
  })
})

describe('Reset to Defaults', () => {
  it('writes every key silently in order, then the three resets and the checkbox size, then speaks once', () => {
    const calls: string[] = []
    const ops: ResetOperations = {
      updateSetting: (key, value, options) => calls.push(`${key}=${JSON.stringify(value)} announce=${options.announce}`),
      resetAppearanceSettings: (options) => calls.push(`appearance announce=${options.announce}`),
      resetSidebarFolderVisibility: (options) => calls.push(`visibility announce=${options.announce}`),
      resetSidebarFolderOrder: (options) => calls.push(`order announce=${options.announce}`),
      setCheckboxSize: (size, options) => calls.push(`checkbox=${size} announce=${options.announce}`),
      announceToScreenReader: (text) => calls.push(`say ${text}`),
      playSuccessSound: () => calls.push('success cue'),
    }
    resetAccessibilityToDefaults(ops)
    expect(calls.slice(0, 3)).toEqual(['solVista=false announce=false', 'appearanceMode="light" announce=false', 'autoDarkMode=false announce=false'])
    expect(calls[ACCESSIBILITY_RESET_WRITES.length - 1]).toBe('screenshotSaveDirectory="" announce=false')
    expect(calls.slice(ACCESSIBILITY_RESET_WRITES.length)).toEqual([
      'appearance announce=false',
      'visibility announce=false',
      'order announce=false',
      'checkbox=small announce=false',
      'say Accessibility settings reset to defaults',
      'success cue',
    ])
    expect(ACCESSIBILITY_RESET_WRITES.map(([key]) => key)).not.toContain('darkModeSchedule')
  })

  describe('on the real record', () => {
    beforeEach(() => {
      vi.useFakeTimers()
      document.body.innerHTML = '<div id="sr-announcements-polite"></div><div id="sr-announcements-assertive"></div>'
    })
    afterEach(() => {
      vi.useRealTimers()
      document.body.innerHTML = ''
    })

    it('leaves light mode, all seven folders in default order and small checkboxes, with one announcement', () => {
      const record = settings.value
      Object.assign(record, {
        appearanceMode: 'dark',
        reduceMotion: true,
        screenReaderMode: true,
        windowScreenshotShortcut: 'Ctrl + Alt + K',
        screenshotSaveDirectory: '/tmp/shots',
        darkModeSchedule: { startTime: '21:00', endTime: '07:00' },
        sidebarFolders: { starred: false, sent: true, drafts: false, unread: true, spam: true, archive: true, trash: true },
        sidebarFolderOrder: ['trash', 'starred', 'sent', 'drafts', 'unread', 'spam', 'archive'],
      })
      viewPreferences.setCheckboxSize('large')
      vi.runAllTimers()
      const spoken: string[] = []
      const regions = document.querySelectorAll('[id^="sr-announcements"]')
      const observer = new MutationObserver(() => regions.forEach((r) => r.textContent && spoken.push(r.textContent)))
      regions.forEach((region) => observer.observe(region, { childList: true, subtree: true }))

      resetAccessibilityToDefaults({
        updateSetting: a11y.updateSetting,
        resetAppearanceSettings: a11y.resetAppearanceSettings,
        resetSidebarFolderVisibility: a11y.resetSidebarFolderVisibility,
        resetSidebarFolderOrder: a11y.resetSidebarFolderOrder,
        setCheckboxSize: viewPreferences.setCheckboxSize,
        announceToScreenReader: a11y.announceToScreenReader,
        playSuccessSound: () => undefined,
      })
      vi.advanceTimersByTime(200)
      return Promise.resolve().then(() => {
        observer.disconnect()
        expect(settings.value).toMatchObject({
          appearanceMode: 'light',
          reduceMotion: false,
          screenReaderMode: false,
          windowScreenshotShortcut: 'Alt + Shift + S',
          screenshotSaveDirectory: '',
          darkModeSchedule: { startTime: '21:00', endTime: '07:00' },
          sidebarFolderOrder: ['starred', 'sent', 'drafts', 'unread', 'spam', 'archive', 'trash'],
        })
        expect(Object.values(settings.value.sidebarFolders).every(Boolean)).toBe(true)
        expect(viewPreferences.useMailboxViewPreferences().preferences.checkboxSize).toBe('small')
        expect(JSON.parse(localStorage.getItem('accessibility-settings')!).appearanceMode).toBe('light')
        expect(new Set(spoken)).toEqual(new Set(['Accessibility settings reset to defaults']))
      })
    })
  })
})
