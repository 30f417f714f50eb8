import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { nextTick } from 'vue'
import { defaultAccessibilitySettings, settings } from '../../../../src/a11y/accessibilitySettings'
import SidebarNavigationSettings from '../../../../src/views/settings/SidebarNavigationSettings.vue'

let wrapper: VueWrapper

beforeEach(() => {
  settings.value = defaultAccessibilitySettings()
  wrapper = mount(SidebarNavigationSettings, { attachTo: document.body })
})

afterEach(() => {
  wrapper.unmount()
  document.body.innerHTML = ''
})

const control = (value: string) => document.querySelector<HTMLButtonElement>(`[data-sidebar-order-control="${value}"]`)!
const focused = () => document.activeElement?.getAttribute('data-sidebar-order-control')

describe('sidebar folder rows', () => {
  it.each<[string, string, string, string[]]>([
    ['the first folder moved down keeps focus on its ↓', 'move-down:starred', 'move-down:starred', ['sent', 'starred']],
    ['the second-to-last moved down lands last, focus on its ↑', 'move-down:archive', 'move-up:archive', ['trash', 'archive']],
    ['the second moved up lands first, focus on its ↓', 'move-up:sent', 'move-down:sent', ['sent', 'starred']],
  ])('%s', async (_name, pressed, expectedFocus, adjacent) => {
    control(pressed).focus()
    control(pressed).click()
    await nextTick()
    await nextTick()
    expect(focused()).toBe(expectedFocus)
    const order = settings.value.sidebarFolderOrder
    const [a, b] = adjacent
    expect(order.indexOf(a) + 1).toBe(order.indexOf(b))
  })

  it('names each switch by its folder and describes it by what it keeps', () => {
    const switches = [...document.querySelectorAll('[role="switch"]')]
    expect(switches.map((s) => s.getAttribute('aria-label'))).toEqual(['Starred', 'Sent', 'Drafts', 'Unread', 'Spam', 'Archive', 'Trash'])
    const description = document.getElementById(switches[0].getAttribute('aria-describedby')!)
    expect(description?.textContent?.trim()).toBe('Keeps Starred available in the main sidebar.')
  })

  it('shows positions in the stored order and hides a folder through its switch', async () => {
    settings.value.sidebarFolderOrder = ['trash', 'starred', 'sent', 'drafts', 'unread', 'spam', 'archive']
    await nextTick()
    const firstRow = document.querySelector('.sidebar-folder-row')!
    expect(firstRow.textContent).toContain('Trash')
    expect(firstRow.textContent).toContain('Position 1 of 7')
    expect(control('move-up:trash').disabled).toBe(true)
    ;(firstRow.querySelector('[role="switch"]') as HTMLButtonElement).click()
    await nextTick()
    expect(settings.value.sidebarFolders.trash).toBe(false)
    expect(firstRow.querySelector('[role="switch"]')!.getAttribute('aria-checked')).toBe('false')
  })
})
