import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installAudioContext, installMatchMedia, type MediaControl } from './browserStubs'

type A11yModule = typeof import('@/a11y/useAccessibility')
type SettingsModule = typeof import('@/a11y/accessibilitySettings')
const KEY = 'accessibility-settings'
const DARK = '(prefers-color-scheme: dark)'

let a11y: A11yModule
let store: SettingsModule
let media: MediaControl
const root = () => document.documentElement

async function loadModules() {
  vi.resetModules()
  store = await import('@/a11y/accessibilitySettings')
  a11y = await import('@/a11y/useAccessibility')
}

function regionsPage() {
  document.head.innerHTML = '<meta name="theme-color" content="#ffffff">'
  document.body.innerHTML = `
    <div id="sr-announcements-polite" aria-live="polite" aria-atomic="true"></div>
    <div id="sr-announcements-assertive" aria-live="assertive" aria-atomic="true"></div>`
}

/** Runs the pending announcement timers and the frame that writes the text. */
function flushAnnouncement(delay = 80) {
  vi.advanceTimersByTime(delay)
  vi.advanceTimersToNextFrame()
}

const spoken = (politeness: 'polite' | 'assertive') =>
  document.getElementById(`sr-announcements-${politeness}`)!.textContent

beforeEach(async () => {
  vi.useFakeTimers()
  localStorage.clear()
  root().className = ''
  root().removeAttribute('style')
  root().removeAttribute('data-theme')
  regionsPage()
  media = installMatchMedia({ [DARK]: false })
  installAudioContext()
  await loadModules()
})

afterEach(() => {
  vi.useRealTimers()
  vi.restoreAllMocks()
  vi.unstubAllGlobals()
  for (const name of ['NVDA', 'orca']) delete (window as unknown as Record<string, unknown>)[name]
})

describe('applying the record to the root element', () => {
  it.each([
    ['dark', false, 'light'],
    ['dark', true, 'dark'],
    ['warm', false, 'warm'],
    ['warm', true, 'dark'],
    ['light', false, 'light'],
    ['light', true, 'dark'],
  ] as const)('automatic dark mode with %s and a dark system %s shows %s', (mode, systemDark, shown) => {
    media.set(DARK, systemDark)
    Object.assign(store.settings.value, { autoDarkMode: true, appearanceMode: mode })
    a11y.applyAccessibilityStyles()
    expect(root().dataset.theme).toBe(shown)
    expect(root().classList.contains('dark-mode')).toBe(shown === 'dark')
    expect(root().classList.contains('warm-mode')).toBe(shown === 'warm')
  })

  it('follows the system while automatic dark mode is on, and stops when it is switched off', () => {
    Object.assign(store.settings.value, { appearanceMode: 'warm' })
    a11y.updateSetting('autoDarkMode', true)
    expect(root().dataset.theme).toBe('warm')
    media.set(DARK, true)
    expect(root().dataset.theme).toBe('dark')
    a11y.updateSetting('autoDarkMode', false)
    expect(root().dataset.theme).toBe('warm')
    media.set(DARK, false)
    media.set(DARK, true)
    expect(root().dataset.theme).toBe('warm')
  })

  it('Solvista uses the dark high-contrast palette and forces screen-reader mode and sound on', () => {
    document.head.innerHTML = '<meta name="theme-color" content="#ffffff" media="(prefers-color-scheme: light)"><meta name="theme-color" content="#0b0f14" media="(prefers-color-scheme: dark)">'
    Object.assign(store.settings.value, { solVista: true, highContrast: true, appearanceMode: 'light', screenReaderMode: false, soundEnabled: false })
    root().classList.add('dark-mode', 'warm-mode')
    a11y.applyAccessibilityStyles()
    expect(root().classList.contains('solvista-mode')).toBe(true)
    expect(root().classList.contains('dark-mode')).toBe(false)
    expect(root().classList.contains('warm-mode')).toBe(false)
    expect(root().classList.contains('screen-reader-mode')).toBe(true)
    expect(root().dataset.theme).toBe('solvista')
    const dhc = store.defaultPalette('darkHighContrast')
    expect(root().style.getPropertyValue('--accent-color')).toBe(dhc.accentColor)
    expect(root().style.getPropertyValue('--hover-email-bg')).toBe(dhc.hoverEmailBg)
    // Focused buttons take the light accent hover colour: their text turns black to stay readable.
    expect(root().style.getPropertyValue('--high-contrast-accent-text')).toBe('#000000')
    expect([...document.querySelectorAll('meta[name="theme-color"]')].map((m) => m.getAttribute('content'))).toEqual(['#000000', '#000000'])
    expect(store.settings.value).toMatchObject({ screenReaderMode: true, soundEnabled: true })
  })

  it('writes the classes of the record and removes them again', () => {
    Object.assign(store.settings.value, {
      highContrast: true, reduceMotion: true, fontSize: 'double', readableFont: true, textSpacing: true,
      readingWidth: 'narrow', alwaysPreferPlainText: true, screenReaderMode: true,
    })
    Object.assign(store.settings.value.appearance, { largerControls: true, strongerBorders: true, reduceTransparency: true })
    a11y.applyAccessibilityStyles()
    const on = ['high-contrast-mode', 'reduce-motion', 'font-double', 'readable-font', 'text-spacing-comfortable',
      'reading-width-narrow', 'prefer-plain-text', 'screen-reader-mode', 'larger-controls', 'stronger-borders',
      'reduce-transparency', 'dark-mode']
    expect([...root().classList].sort()).toEqual(on.sort())

    store.settings.value = store.defaultAccessibilitySettings()
    store.settings.value.fontSize = 'large'
    a11y.applyAccessibilityStyles()
    expect([...root().classList].sort()).toEqual(['dark-mode', 'font-large'])
    store.settings.value.fontSize = 'normal'
    a11y.applyAccessibilityStyles()
    expect([...root().classList]).toEqual(['dark-mode'])
  })

  it('writes thirty colour variables with the rgba texts of the palette', () => {
    store.settings.value.appearanceMode = 'light'
    a11y.applyAccessibilityStyles()
    const style = root().style
    const names = Array.from({ length: style.length }, (_, i) => style.item(i)).filter((n) => n.startsWith('--'))
    expect(names).toHaveLength(30)
    expect(style.getPropertyValue('--accent-subtle')).toBe('rgba(31, 111, 235, 0.1)')
    expect(style.getPropertyValue('--focus-shadow')).toBe('rgba(31, 111, 235, 0.35)')
    expect(style.getPropertyValue('--list-email-time-text')).toBe('#5e718a')
    expect(document.querySelector('meta[name="theme-color"]')!.getAttribute('content')).toBe('#ffffff')

    store.settings.value.appearanceMode = 'dark'
    a11y.applyAccessibilityStyles()
    expect(style.getPropertyValue('--accent-subtle')).toBe('rgba(79, 156, 247, 0.12)')
    expect(document.querySelector('meta[name="theme-color"]')!.getAttribute('content')).toBe('#0b0f14')

    Object.assign(store.settings.value, { appearanceMode: 'warm', highContrast: true })
    a11y.applyAccessibilityStyles()
    expect(style.getPropertyValue('--accent-subtle')).toBe('rgba(194, 65, 12, 0.18)')
    expect(style.getPropertyValue('--focus-shadow')).toBe('rgba(234, 88, 12, 0.55)')
    expect(style.getPropertyValue('--selected-email-time-text')).toBe('#ffedd8')
    expect(document.querySelector('meta[name="theme-color"]')!.getAttribute('content')).toBe('#f7f4ef')
  })

  it('cleans a broken appearance before using it', () => {
    store.settings.value.appearance = { palettes: { dark: { accentColor: 'blue' } } } as never
    a11y.applyAccessibilityStyles()
    expect(root().style.getPropertyValue('--accent-color')).toBe('#4f9cf7')
    expect(store.settings.value.appearance.palettes.light.accentColor).toBe('#1f6feb')
  })
})

describe('announcements', () => {
  it('write each text as a new child after the delay and clear it 1,800 ms later', () => {
    a11y.announceToScreenReader('Message sent')
    vi.advanceTimersByTime(79)
    expect(spoken('polite')).toBe('')
    flushAnnouncement(1)
    const region = document.getElementById('sr-announcements-polite')!
    expect(region.children).toHaveLength(1)
    expect(region.firstElementChild!.textContent).toBe('Message sent')
    vi.advanceTimersByTime(1799 - 16)
    expect(spoken('polite')).toBe('Message sent')
    vi.advanceTimersByTime(20)
    expect(region.childNodes).toHaveLength(0)
  })

  it('speak the same text twice as two new nodes, and keep regions independent', () => {
    const region = document.getElementById('sr-announcements-polite')!
    const added: string[] = []
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) added.push(n.textContent ?? '')
    }).observe(region, { childList: true })
    a11y.announceToScreenReader('Inbox loaded')
    flushAnnouncement()
    const first = region.firstElementChild
    a11y.announceToScreenReader('Inbox loaded')
    a11y.announceToScreenReader('Could not send: <b>x</b>', 'assertive')
    vi.advanceTimersByTime(80)
    expect(region.childNodes).toHaveLength(0)
    vi.advanceTimersToNextFrame()
    expect(region.firstElementChild).not.toBe(first)
    expect(spoken('polite')).toBe('Inbox loaded')
    // Service text is written as text, never parsed as markup.
    expect(spoken('assertive')).toBe('Could not send: <b>x</b>')
    expect(document.querySelector('#sr-announcements-assertive b')).toBeNull()
    return Promise.resolve().then(() => expect(added).toEqual(['Inbox loaded', 'Inbox loaded']))
  })

  it('a newer announcement moves the clear timer of its region', () => {
    a11y.announceToScreenReader('one')
    flushAnnouncement()
    vi.advanceTimersByTime(1000)
    a11y.announceToScreenReader('two')
    flushAnnouncement()
    vi.advanceTimersByTime(1000)
    expect(spoken('polite')).toBe('two')
    vi.advanceTimersByTime(900)
    expect(spoken('polite')).toBe('')
  })

  it('fall back to the shared region and drop texts without any region', () => {
    document.body.innerHTML = '<div id="sr-announcements"></div>'
    a11y.announceToScreenReader('Saved', 'assertive', 0)
    flushAnnouncement(0)
    expect(document.getElementById('sr-announcements')!.textContent).toBe('Saved')
    document.body.innerHTML = ''
    a11y.announceToScreenReader('Lost', 'polite', 0)
    expect(() => flushAnnouncement(0)).not.toThrow()
    a11y.announceToScreenReader('', 'polite', 0)
    expect(vi.getTimerCount()).toBeLessThanOrEqual(1)
  })
})

describe('sound cues', () => {
  const round = (calls: { method: string; value: number; time: number }[]) =>
    calls.map((c) => [c.method, c.value, Math.round(c.time * 1000)])

  it('play the four cues with their tones and envelopes from the context time', () => {
    const audio = installAudioContext({ currentTime: 2 })
    a11y.playSuccessSound()
    a11y.playErrorSound()
    a11y.playNavigationSound()
    a11y.playPageChangeSound()
    expect(audio.contexts).toBe(4)
    const [success, error, navigation, pageA, pageB] = audio.oscillators
    expect(round(success.frequency)).toEqual([['set', 800, 2000], ['set', 1000, 2100]])
    expect(round(success.gain)).toEqual([['set', 0, 2000], ['linear', 0.1, 2010], ['exponential', 0.001, 2200]])
    expect([success.start, success.stop].map((t) => Math.round(t! * 1000))).toEqual([2000, 2200])
    expect(round(error.frequency)).toEqual([['set', 400, 2000], ['set', 300, 2100]])
    expect(round(error.gain)).toEqual([['set', 0, 2000], ['linear', 0.15, 2010], ['exponential', 0.001, 2300]])
    expect(Math.round(error.stop! * 1000)).toBe(2300)
    expect(round(navigation.frequency)).toEqual([['set', 600, 2000]])
    expect(round(navigation.gain)).toEqual([['set', 0, 2000], ['linear', 0.05, 2010], ['exponential', 0.001, 2100]])
    expect(round(pageA.frequency)).toEqual([['set', 500, 2000], ['exponential', 800, 2100]])
    expect(round(pageA.gain)).toEqual([['set', 0, 2000], ['linear', 0.08, 2010], ['exponential', 0.01, 2100]])
    expect(Math.round(pageA.stop! * 1000)).toBe(2100)
    expect(round(pageB.frequency)).toEqual([['set', 800, 2120], ['exponential', 1200, 2220]])
    expect(round(pageB.gain)).toEqual([['set', 0, 2120], ['linear', 0.1, 2130], ['exponential', 0.001, 2320]])
    expect([pageB.start, pageB.stop].map((t) => Math.round(t! * 1000))).toEqual([2120, 2320])
  })

  it('stay silent while sound is off and warn when audio cannot play', () => {
    const audio = installAudioContext()
    store.settings.value.soundEnabled = false
    a11y.playSuccessSound()
    expect(audio.contexts).toBe(0)

    store.settings.value.soundEnabled = true
    installAudioContext({ fail: true })
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => {})
    expect(() => a11y.playErrorSound()).not.toThrow()
    expect(warn).toHaveBeenCalledWith('Could not play accessibility sound:', expect.any(Error))
  })

  it('map speech rates', () => {
    expect(['slow', 'normal', 'fast', 'warp', undefined].map(a11y.speechRateValue)).toEqual([0.9, 1, 1.15, 1, 1])
  })
})

describe('changing settings', () => {
  it('Solvista on with sound off plays the navigation cue and announces assertively; off keeps the forced switches', () => {
    const audio = installAudioContext()
    store.settings.value.soundEnabled = false
    a11y.updateSetting('solVista', true)
    expect(audio.oscillators.map((o) => o.frequency[0].value)).toEqual([600])
    flushAnnouncement()
    expect(spoken('assertive')).toBe('Solvista mode activated. The interface is hidden and screen reader support is prioritized.')
    expect(spoken('polite')).toBe('')

    a11y.updateSetting('solVista', false)
    expect(audio.oscillators.map((o) => o.frequency[0].value)).toEqual([600, 800])
    flushAnnouncement()
    expect(spoken('assertive')).toBe('Solvista mode turned off. The visual interface is visible again.')
    expect(store.settings.value).toMatchObject({ screenReaderMode: true, soundEnabled: true })
    expect(root().classList.contains('solvista-mode')).toBe(false)
  })

  it('screen-reader mode with auto-read on gives one combined announcement and saves', () => {
    store.settings.value.autoReadMessage = true
    const { isScreenReaderActive } = a11y
    a11y.updateSetting('screenReaderMode', true)
    flushAnnouncement()
    expect(spoken('polite')).toBe(
      'Screen reader mode enabled. Auto read message was turned off so it does not talk over your screen reader.',
    )
    expect(document.getElementById('sr-announcements-polite')!.children).toHaveLength(1)
    expect(isScreenReaderActive.value).toBe(true)
    expect(JSON.parse(localStorage.getItem(KEY)!)).toMatchObject({ screenReaderMode: true, autoReadMessage: false })
  })

  it.each([
    ['reduceMotion', true, 'Reduce motion enabled.'],
    ['soundEnabled', false, 'Sound effects disabled.'],
    ['appearanceMode', 'warm', 'Appearance set to warm.'],
    ['fontSize', 'double', 'Font size set to double, two hundred percent.'],
    ['fontSize', 'even-larger', 'Font size set to even larger.'],
    ['readingWidth', 'narrow', 'Reading width set to a comfortable line length.'],
    ['readingWidth', 'default', 'Reading width set to full width.'],
    ['defaultComposeMode', 'formatting', 'New messages will open in formatting mode.'],
    ['speechRate', 'fast', 'Speech rate set to fast.'],
    ['windowScreenshotShortcutEnabled', true, 'Window screenshot shortcut enabled. Press Alt + Shift + S to save the current Ostrafen window.'],
    ['windowScreenshotShortcut', 'Ctrl + Alt + P', 'Window screenshot shortcut set to Ctrl + Alt + P.'],
    ['windowScreenshotCopyToClipboard', false, 'Screenshots will no longer be copied to the clipboard.'],
    ['windowScreenshotFeedbackMode', 'both', 'Screenshot capture feedback uses a shutter sound and spoken confirmation.'],
    ['screenshotSaveDirectory', '  ', 'Screenshots will be saved to your Downloads folder.'],
    ['screenshotSaveDirectory', '/home/a/Pictures', 'Screenshots will be saved to /home/a/Pictures.'],
    ['darkModeSchedule', { startTime: '21:00', endTime: '07:00' }, 'Dark mode schedule updated.'],
    ['autoDarkMode', true, 'Automatic dark mode enabled.'],
  ] as const)('%s = %o announces "%s", saves and applies', (key, value, text) => {
    a11y.updateSetting(key as never, value as never)
    flushAnnouncement()
    expect(spoken('polite')).toBe(text)
    expect(JSON.parse(localStorage.getItem(KEY)!)[key]).toEqual(value)
  })

  it('applies the change at once', () => {
    a11y.updateSetting('fontSize', 'extra-large')
    expect(root().classList.contains('font-extra-large')).toBe(true)
  })
})

describe('sidebar and appearance operations', () => {
  it('move folders within the order and refuse moves past either end', () => {
    expect(a11y.moveSidebarFolder('starred', 'up')).toBeNull()
    flushAnnouncement()
    expect(spoken('polite')).toBe('')
    expect(localStorage.getItem(KEY)).toBeNull()

    expect(a11y.moveSidebarFolder('starred', 'down')).toEqual({
      order: ['sent', 'starred', 'drafts', 'unread', 'spam', 'archive', 'trash'],
      position: 2,
    })
    flushAnnouncement()
    expect(spoken('polite')).toBe('Starred moved to position 2 in the sidebar order.')
    expect(a11y.moveSidebarFolder('trash', 'down')).toBeNull()
    expect(a11y.moveSidebarFolder('inbox' as never, 'up')).toBeNull()
    a11y.resetSidebarFolderOrder({ announce: false })
    expect(store.settings.value.sidebarFolderOrder[0]).toBe('starred')
  })

  it('hide and show folders', () => {
    a11y.setSidebarFolderVisibility('spam', false)
    flushAnnouncement()
    expect(spoken('polite')).toBe('Spam is now hidden from the sidebar. Inbox stays visible.')
    expect(JSON.parse(localStorage.getItem(KEY)!).sidebarFolders.spam).toBe(false)
    a11y.setSidebarFolderVisibility('spam', true)
    flushAnnouncement()
    expect(spoken('polite')).toBe('Spam is visible in the sidebar again.')
    a11y.resetSidebarFolderVisibility()
    flushAnnouncement()
    expect(spoken('polite')).toBe('Sidebar folders reset to their default visibility.')
  })

  it('change one palette colour, a preference, and reset them', () => {
    store.settings.value.appearanceMode = 'dark'
    a11y.updateAppearancePaletteColor('dark', 'accentColor', 'ABCDEF')
    flushAnnouncement()
    expect(spoken('polite')).toBe('Dark accent color set to #abcdef.')
    expect(root().style.getPropertyValue('--accent-color')).toBe('#abcdef')
    expect(store.settings.value.appearance.palettes.light.accentColor).toBe('#1f6feb')

    a11y.updateAppearancePaletteColor('dark', 'accentColor', 'tomato')
    flushAnnouncement()
    expect(spoken('polite')).toBe('Dark accent color set to #4f9cf7.')

    a11y.updateAppearancePreference('strongerBorders', true)
    flushAnnouncement()
    expect(spoken('polite')).toBe('Stronger borders enabled.')
    expect(root().classList.contains('stronger-borders')).toBe(true)

    a11y.updateAppearancePaletteColor('dark', 'hoverEmailBg', '#101010')
    a11y.resetAppearancePalette('dark')
    flushAnnouncement()
    expect(spoken('polite')).toBe('Dark colors reset to defaults.')
    expect(store.settings.value.appearance.palettes.dark).toEqual(store.defaultPalette('dark'))
    a11y.resetAppearanceSettings({ announce: false })
    expect(store.settings.value.appearance.strongerBorders).toBe(false)
  })
})

describe('start-up', () => {
  it('loads, detects a screen reader, applies once and announces readiness after 800 ms', () => {
    localStorage.setItem(KEY, JSON.stringify({ schemaVersion: 3, fontSize: 'double', autoReadMessage: true }))
    ;(window as unknown as Record<string, unknown>).orca = {}
    const first = a11y.useAccessibility()
    const second = a11y.useAccessibility()
    expect(first.settings).toBe(second.settings)
    expect(root().classList.contains('font-double')).toBe(true)
    expect(first.isScreenReaderActive.value).toBe(true)
    expect(JSON.parse(localStorage.getItem(KEY)!)).toMatchObject({ screenReaderMode: true, autoReadMessage: false, fontSize: 'double' })
    vi.advanceTimersByTime(799)
    expect(spoken('polite')).toBe('')
    vi.advanceTimersByTime(1)
    vi.advanceTimersToNextFrame()
    expect(spoken('polite')).toBe('Ostrafen is loaded and ready.')
    vi.advanceTimersByTime(2000)
    expect(spoken('polite')).toBe('')
    expect(vi.getTimerCount()).toBe(0)
  })
})

describe('in the desktop web view, which reports only what a screen reader has read', () => {
  const WEBKIT = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/16.0 Safari/605.1.15'
  beforeEach(() => {
    Object.defineProperty(navigator, 'userAgent', { value: WEBKIT, configurable: true })
  })
  afterEach(() => {
    delete (navigator as unknown as Record<string, unknown>).userAgent
  })

  it("holds the first view's texts until the ready message, then says each in its region", () => {
    a11y.useAccessibility()
    a11y.announceToScreenReader('Welcome to the page.')
    a11y.announceToScreenReader('Server check failed.', 'assertive')
    vi.advanceTimersByTime(500)
    vi.advanceTimersToNextFrame()
    expect([spoken('polite'), spoken('assertive')]).toEqual(['', ''])
    vi.advanceTimersByTime(300)
    vi.advanceTimersToNextFrame()
    expect(spoken('polite')).toBe('Ostrafen is loaded and ready.')
    // The ready text stays long enough to be read before anything follows.
    vi.advanceTimersByTime(400)
    expect([spoken('polite'), spoken('assertive')]).toEqual(['Ostrafen is loaded and ready.', ''])
    vi.advanceTimersByTime(100)
    vi.advanceTimersToNextFrame()
    expect(spoken('assertive')).toBe('Server check failed.')
    flushAnnouncement(500)
    expect(spoken('polite')).toBe('Welcome to the page.')
  })

  it('says texts that meet in one region one after another, in order, and other regions at once', () => {
    a11y.useAccessibility()
    vi.advanceTimersByTime(3000)
    a11y.announceToScreenReader('Moved to page 2.')
    a11y.announceToScreenReader('Starred message from Sender 2.')
    a11y.announceToScreenReader('25 messages shown in Inbox.', 'polite', 0)
    a11y.announceToScreenReader('Could not send message.', 'assertive')
    flushAnnouncement()
    expect([spoken('polite'), spoken('assertive')]).toEqual(['25 messages shown in Inbox.', 'Could not send message.'])
    // Long enough for a screen reader busy with the page to read each one.
    vi.advanceTimersByTime(850)
    expect(spoken('polite')).toBe('25 messages shown in Inbox.')
    flushAnnouncement(100)
    expect(spoken('polite')).toBe('Moved to page 2.')
    flushAnnouncement(1000)
    expect(spoken('polite')).toBe('Starred message from Sender 2.')
    // After a quiet moment a text goes out at once, and the region empties after it.
    vi.advanceTimersByTime(3000)
    expect(spoken('polite')).toBe('')
    a11y.announceToScreenReader('Message archived.')
    flushAnnouncement()
    expect(spoken('polite')).toBe('Message archived.')
  })

  it('drops a row the arrow keys have left while it waited, and says the row they stopped on', () => {
    a11y.useAccessibility()
    vi.advanceTimersByTime(3000)
    for (const row of ['Row 2.', 'Row 3.', 'Row 4.']) {
      a11y.announceFocusMove(row)
      vi.advanceTimersByTime(50)
    }
    vi.advanceTimersToNextFrame()
    expect(spoken('polite')).toBe('Row 2.')
    flushAnnouncement(1000)
    expect(spoken('polite')).toBe('Row 4.')
    vi.advanceTimersByTime(1000)
    vi.advanceTimersToNextFrame()
    expect(spoken('polite')).toBe('Row 4.')
  })
})

describe('start-up from a view', () => {
  it('waits for the first view to mount, then starts once for the page', async () => {
    const { defineComponent, h } = await import('vue')
    const { mount } = await import('@vue/test-utils')
    localStorage.setItem(KEY, JSON.stringify({ schemaVersion: 3, fontSize: 'large' }))
    let setupSawClass: boolean | null = null
    const View = defineComponent({
      setup() {
        a11y.useAccessibility()
        setupSawClass = root().classList.contains('font-large')
        return () => h('div')
      },
    })
    const first = mount(View)
    expect(setupSawClass).toBe(false)
    expect(root().classList.contains('font-large')).toBe(true)
    root().classList.remove('font-large')
    const second = mount(View)
    // The second view finds everything started: nothing is applied again.
    expect(root().classList.contains('font-large')).toBe(false)
    first.unmount()
    second.unmount()
  })
})

describe('icon repaint after Solvista', () => {
  it('forces icons visible for two frames plus 220 ms, then restores their inline styles', () => {
    document.body.insertAdjacentHTML(
      'beforeend',
      '<span aria-hidden="true" class="tab-icon" style="opacity: 0.3">★</span><svg aria-hidden="true"></svg><i class="logo-mark"></i>',
    )
    const span = document.querySelector('span.tab-icon') as HTMLElement
    const logo = document.querySelector('.logo-mark') as HTMLElement
    store.settings.value.solVista = true
    a11y.updateSetting('solVista', false)
    vi.advanceTimersToNextFrame()
    expect(span.style.visibility).toBe('')
    vi.advanceTimersToNextFrame()
    expect(span.style.visibility).toBe('visible')
    expect(span.style.opacity).toBe('1')
    expect(logo.style.overflow).toBe('visible')
    vi.advanceTimersByTime(219)
    expect(span.style.opacity).toBe('1')
    vi.advanceTimersByTime(1)
    expect(span.style.opacity).toBe('0.3')
    expect(span.style.visibility).toBe('')
    expect(logo.getAttribute('style') ?? '').toBe('')
  })

  it('switching Solvista on again cancels a pending repaint and restores at once', () => {
    document.body.insertAdjacentHTML('beforeend', '<span aria-hidden="true" class="x-icon"></span>')
    const span = document.querySelector('.x-icon') as HTMLElement
    a11y.updateSetting('solVista', false)
    vi.advanceTimersToNextFrame()
    vi.advanceTimersToNextFrame()
    expect(span.style.visibility).toBe('visible')
    a11y.updateSetting('solVista', true)
    expect(span.style.visibility).toBe('')
  })
})

describe('focus operations', () => {
  it('traps Tab inside a container over its usable controls', () => {
    document.body.insertAdjacentHTML(
      'beforeend',
      `<div id="dialog"><button id="first">First</button><button disabled>Off</button>
        <details><summary id="sum">More</summary><button id="inside">Hidden in details</button></details>
        <input id="last"><button hidden>Gone</button></div>`,
    )
    const dialog = document.getElementById('dialog')!
    const release = a11y.useAccessibility().trapFocus(dialog)
    const tab = (shiftKey = false) => {
      const event = new KeyboardEvent('keydown', { key: 'Tab', shiftKey, bubbles: true, cancelable: true })
      document.activeElement!.dispatchEvent(event)
      return event.defaultPrevented
    }
    document.getElementById('last')!.focus()
    expect(tab()).toBe(true)
    expect(document.activeElement!.id).toBe('first')
    expect(tab(true)).toBe(true)
    expect(document.activeElement!.id).toBe('last')
    document.getElementById('sum')!.focus()
    expect(tab()).toBe(false)
    release()
    document.getElementById('last')!.focus()
    expect(tab()).toBe(false)
  })
})
