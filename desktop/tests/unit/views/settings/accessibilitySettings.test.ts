import { mount } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defaultAccessibilitySettings, settings } from '../../../../src/a11y/accessibilitySettings'
import AccessibilitySettings from '../../../../src/views/settings/AccessibilitySettings.vue'
import { installAudioContext } from '../../a11y/browserStubs'

beforeEach(() => {
  vi.useFakeTimers()
  settings.value = defaultAccessibilitySettings()
  document.body.innerHTML = '<div id="sr-announcements-polite"></div><div id="sr-announcements-assertive"></div>'
})

afterEach(() => {
  vi.useRealTimers()
  document.body.innerHTML = ''
})

describe('Test Sounds', () => {
  it('plays and speaks each cue at 0.5, 1.5 and 2.5 s after the press, and stops when the view goes', async () => {
    const audio = installAudioContext()
    const spoken: Array<[number, string]> = []
    const started = Date.now()
    const region = document.getElementById('sr-announcements-polite')!
    const cue = (text: string) => text !== '' && text !== 'Ostrafen is loaded and ready.'
    new MutationObserver(() => cue(region.textContent ?? '') && spoken.push([Date.now() - started, region.textContent!])).observe(region, {
      childList: true,
      subtree: true,
    })
    const wrapper = mount(AccessibilitySettings, { props: { embedded: true }, attachTo: document.body })
    const press = () => wrapper.get('button[aria-label^="Test Sounds"]').trigger('click')
    await press()
    await vi.advanceTimersByTimeAsync(3000)
    // Each text shows 80 ms and a frame after its moment, the way every announcement does.
    expect(spoken.map(([at, text]) => [Math.floor(at / 100) * 100, text])).toEqual([
      [0, 'Testing audio feedback'],
      [500, 'Success sound'],
      [1500, 'Error sound'],
      [2500, 'Navigation sound'],
    ])
    expect(audio.oscillators.map((o) => o.frequency[0]?.value)).toEqual([800, 400, 600])

    await press()
    await vi.advanceTimersByTimeAsync(100)
    wrapper.unmount()
    await vi.advanceTimersByTimeAsync(3000)
    expect(audio.oscillators).toHaveLength(3)
  })

  it('cannot be pressed while sound effects are off', () => {
    settings.value.soundEnabled = false
    const wrapper = mount(AccessibilitySettings, { props: { embedded: true } })
    expect(wrapper.get('button[aria-label^="Test Sounds"]').attributes('disabled')).toBeDefined()
    wrapper.unmount()
  })
})
