import { afterEach, describe, expect, it } from 'vitest'
import {
  decorateSettings,
  firstFocusableIn,
  focusIntoPanel,
  observeDecoration,
  onOpenSettingsRequest,
  openSettingsWindow,
} from '../../../../src/views/settings/settingsWindow'

afterEach(() => {
  document.body.innerHTML = ''
})

function panel(html: string): HTMLElement {
  document.body.insertAdjacentHTML('beforeend', `<section id="panel" role="tabpanel">${html}</section>`)
  return document.getElementById('panel')!
}

describe('the first control of a panel', () => {
  it.each<[string, string, string | null]>([
    ['a hidden input is no control', '<input type="hidden"><input id="want">', 'want'],
    ['tab index -1 is out of the keyboard road', '<button tabindex="-1">x</button><button id="want">y</button>', 'want'],
    ['a disabled switch is skipped, an enabled one taken', '<button role="switch" disabled>a</button><button id="want" role="switch">b</button>', 'want'],
    ['a switch button at tab index -1 stays skipped', '<button role="switch" tabindex="-1"></button><select id="want"></select>', 'want'],
    ['a closed disclosure hides all but its summary', '<details><summary id="want">More</summary><button>Inside</button></details>', 'want'],
    ['content of a closed disclosure is never first', '<details><summary tabindex="-1">More</summary><button>Inside</button></details><a id="want" href="#x">Link</a>', 'want'],
    ['a link without address is not focusable', '<a>plain</a><textarea id="want"></textarea>', 'want'],
    ['hidden, aria-hidden and inert ancestry are skipped', '<div hidden><button>a</button></div><div aria-hidden="true"><button>b</button></div><div inert><button>c</button></div><button id="want">d</button>', 'want'],
    ['a disabled button is skipped', '<button disabled>a</button><div id="want" tabindex="0">b</div>', 'want'],
    ['nothing focusable', '<p>Only text</p><button disabled>Off</button>', null],
  ])('%s', (_name, html, want) => {
    expect(firstFocusableIn(panel(html))?.id ?? null).toBe(want)
  })

  it('focuses the panel itself, at tab index -1, when it holds no control', () => {
    const target = panel('<p>Only text</p>')
    expect(focusIntoPanel(target)).toBe(target)
    expect(target.getAttribute('tabindex')).toBe('-1')
    expect(document.activeElement).toBe(target)
  })
})

describe('decoration', () => {
  it('exposes help texts whole and hides decoration, also in content added later', async () => {
    document.body.insertAdjacentHTML(
      'beforeend',
      '<div id="dialog"><p class="setting-help">Help</p><span class="toggle-knob"></span></div>',
    )
    const dialog = document.getElementById('dialog')!
    const stop = observeDecoration(dialog)
    expect(dialog.querySelector('.setting-help')!.getAttribute('role')).toBe('text')
    const knob = dialog.querySelector('.toggle-knob')!
    expect([knob.getAttribute('aria-hidden'), knob.getAttribute('role'), knob.getAttribute('tabindex'), knob.hasAttribute('inert')]).toEqual([
      'true',
      'presentation',
      '-1',
      true,
    ])

    dialog.insertAdjacentHTML('beforeend', '<span class="tab-icon">x</span><p class="color-row-copy">Late</p>')
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(dialog.querySelector('.tab-icon')!.getAttribute('aria-hidden')).toBe('true')
    expect(dialog.querySelector('.color-row-copy')!.getAttribute('role')).toBe('text')

    stop()
    dialog.insertAdjacentHTML('beforeend', '<span class="toggle-slider"></span>')
    await new Promise((resolve) => setTimeout(resolve, 0))
    expect(dialog.querySelector('.toggle-slider')!.hasAttribute('aria-hidden')).toBe(false)
    decorateSettings(dialog)
    expect(dialog.querySelector('.toggle-slider')!.getAttribute('aria-hidden')).toBe('true')
  })
})

describe('open requests', () => {
  it('hand over the requested tab, "account" without one, until the listener stops', () => {
    const tabs: string[] = []
    const stop = onOpenSettingsRequest((tab) => tabs.push(tab))
    openSettingsWindow('guide')
    window.dispatchEvent(new CustomEvent('ostrafen:open-settings'))
    window.dispatchEvent(new CustomEvent('ostrafen:open-settings', { detail: { tab: '' } }))
    openSettingsWindow()
    stop()
    openSettingsWindow('appearance')
    expect(tabs).toEqual(['guide', 'account', 'account', 'account'])
  })
})
