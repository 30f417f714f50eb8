// Isolating the page around a modal container: what every other body child
// had is put back exactly, late children are caught, exempt layers and the
// live regions stay reachable. The layers stack, and the stack alone gives
// focus back when one closes.
import { afterEach, beforeEach, describe, expect, it } from 'vitest'
import { isolatePage, layerRefusal, openLayer, type IsolationExemption } from '@/services/pageIsolation'

const state = (id: string) => {
  const element = document.getElementById(id)!
  return [element.getAttribute('aria-hidden'), element.getAttribute('inert')]
}
const flushObserver = () => new Promise((resolve) => setTimeout(resolve, 0))

beforeEach(() => {
  document.body.removeAttribute('style')
  document.body.innerHTML = `
    <div id="app"><main id="main"><button id="behind">Behind</button></main></div>
    <div id="sr-announcements-polite" aria-live="polite"></div>
    <div id="sr-announcements-assertive" aria-live="assertive"></div>
    <div id="toast" aria-hidden="false"></div>
    <div id="already-inert" inert="inert" aria-hidden="true"></div>
    <div id="compose-layer" data-allow-with-compose-modal="true"></div>
    <div id="settings-layer" data-allow-with-settings-modal="true"></div>
    <div id="all-layers" data-allow-with-modal="true" data-allow-with-compose-modal="true" data-allow-with-settings-modal="true"></div>
    <div id="host"><section id="modal"><button id="first">First</button><button id="last">Last</button></section></div>`
})

afterEach(() => {
  document.body.innerHTML = ''
})

describe('page isolation', () => {
  it('hides and disables every other body child and restores each one exactly', () => {
    document.body.style.overflow = 'scroll'
    const before = ['app', 'toast', 'already-inert'].map(state)
    const undo = isolatePage(document.getElementById('modal')!, { exemptAttribute: 'data-allow-with-modal' })
    expect(['app', 'toast', 'already-inert', 'compose-layer'].map(state)).toEqual(Array(4).fill(['true', '']))
    expect(state('host')).toEqual([null, null])
    expect(document.body.style.overflow).toBe('hidden')

    undo()
    expect(['app', 'toast', 'already-inert'].map(state)).toEqual(before)
    expect(state('compose-layer')).toEqual([null, null])
    expect(document.body.style.overflow).toBe('scroll')
    undo()
    expect(state('toast')).toEqual(['false', null])
  })

  it.each<[IsolationExemption, string[]]>([
    ['data-allow-with-compose-modal', ['compose-layer', 'all-layers']],
    ['data-allow-with-settings-modal', ['settings-layer', 'all-layers']],
    ['data-allow-with-modal', ['all-layers']],
  ])('with %s leaves %j reachable, and the live regions whatever the exemption', (exemptAttribute, reachable) => {
    const undo = isolatePage(document.getElementById('modal')!, { exemptAttribute })
    const layers = ['compose-layer', 'settings-layer', 'all-layers']
    expect(layers.filter((id) => state(id)[0] === null)).toEqual(reachable)
    expect(['sr-announcements-polite', 'sr-announcements-assertive'].map(state)).toEqual([
      [null, null],
      [null, null],
    ])
    undo()
  })

  it('catches body children added while isolated, and no longer after undo', async () => {
    const undo = isolatePage(document.getElementById('modal')!, { exemptAttribute: 'data-allow-with-compose-modal' })
    const late = document.createElement('div')
    late.id = 'late'
    const listbox = document.createElement('ul')
    listbox.id = 'suggestions'
    listbox.setAttribute('data-allow-with-compose-modal', 'true')
    document.body.append(late, listbox)
    document.getElementById('app')!.append(Object.assign(document.createElement('p'), { id: 'nested' }))
    await flushObserver()
    expect([state('late'), state('suggestions'), state('nested')]).toEqual([['true', ''], [null, null], [null, null]])

    undo()
    expect(state('late')).toEqual([null, null])
    const after = Object.assign(document.createElement('div'), { id: 'after' })
    document.body.append(after)
    await flushObserver()
    expect(state('after')).toEqual([null, null])
  })

  it('keeps Tab inside the container until undone', () => {
    const undo = isolatePage(document.getElementById('modal')!, { exemptAttribute: 'data-allow-with-modal' })
    const last = document.getElementById('last')!
    last.focus()
    const tab = () => {
      const event = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true })
      document.activeElement!.dispatchEvent(event)
      return event.defaultPrevented
    }
    expect(tab()).toBe(true)
    expect(document.activeElement!.id).toBe('first')
    undo()
    last.focus()
    expect(tab()).toBe(false)
  })

  it('keeps the page hidden until the last of two layers goes, whichever goes first', () => {
    document.body.style.overflow = 'scroll'
    document.body.insertAdjacentHTML('beforeend', '<div id="second-host"><section id="second"><button>Go</button></section></div>')
    const undoFirst = isolatePage(document.getElementById('modal')!, { exemptAttribute: 'data-allow-with-settings-modal' })
    const undoSecond = isolatePage(document.getElementById('second')!, { exemptAttribute: 'data-allow-with-modal' })
    expect(state('host')).toEqual(['true', ''])

    // The layer that opened first closes first, as a fading window does.
    undoFirst()
    // The page stays behind the second layer, which is now the one in reach.
    expect([state('app'), state('toast'), state('second-host')]).toEqual([['true', ''], ['true', ''], [null, null]])
    expect(document.body.style.overflow).toBe('hidden')
    undoSecond()
    expect([state('app'), state('toast'), state('second-host'), state('already-inert')]).toEqual([
      [null, null],
      ['false', null],
      [null, null],
      ['true', 'inert'],
    ])
    expect(document.body.style.overflow).toBe('scroll')
  })
})

describe('focus when a layer closes', () => {
  beforeEach(() => {
    document.getElementById('app')!.innerHTML =
      '<main id="main-content" tabindex="-1"><ul><li><button id="row">Row</button></li></ul><button id="other">Other</button></main>'
  })
  const modal = () => document.getElementById('modal')!
  const byId = (id: string) => document.getElementById(id)!

  it('goes back to where it was when the layer opened, or to the main region when that is gone', () => {
    for (const [name, spoil] of [
      ['the control is there', () => undefined],
      ['the control went with the action', () => byId('row').remove()],
      ['the control is hidden now', () => byId('row').closest('li')!.setAttribute('aria-hidden', 'true')],
    ] as const) {
      if (!document.getElementById('row')) byId('main-content').querySelector('ul')!.innerHTML = '<li><button id="row">Row</button></li>'
      byId('row').closest('li')!.removeAttribute('aria-hidden')
      byId('row').focus()
      const layer = openLayer({ layer: 'dialog' })
      layer.isolate(modal())
      byId('first').focus()
      spoil()
      layer.close()
      expect(document.activeElement!.id, name).toBe(name === 'the control is there' ? 'row' : 'main-content')
    }
  })

  it('each layer keeps its own place: closing the top one gives focus back to the one below, where it was', () => {
    byId('row').focus()
    const settings = openLayer({ layer: 'settings' })
    settings.isolate(modal())
    byId('last').focus()
    document.body.insertAdjacentHTML('beforeend', '<div id="second-host"><section id="second"><button id="go">Go</button></section></div>')
    const dialog = openLayer({ layer: 'dialog' })
    dialog.isolate(byId('second'))
    byId('go').focus()
    dialog.close()
    expect(document.activeElement!.id).toBe('last')
    settings.close()
    expect(document.activeElement!.id).toBe('row')
  })

  it('stays where the user moved on to while a layer that does not isolate was open', () => {
    byId('row').focus()
    const recording = openLayer()
    recording.focusIn(byId('first'))
    expect(document.activeElement!.id).toBe('first')
    byId('other').focus()
    recording.close()
    expect(document.activeElement!.id).toBe('other')
  })

  it('a lifted layer leaves the page usable and refuses nothing until it isolates again', () => {
    byId('row').focus()
    const composer = openLayer({ exemptAttribute: 'data-allow-with-compose-modal', layer: 'composer' })
    composer.isolate(modal())
    expect([state('app'), layerRefusal('settings')]).toEqual([['true', ''], 'Close the message you are writing first.'])
    composer.lift()
    expect([state('app'), layerRefusal('settings')]).toEqual([[null, null], null])
    composer.isolate(modal())
    byId('first').focus()
    composer.close()
    expect([state('app'), document.activeElement!.id]).toEqual([[null, null], 'row'])
  })

  it('a base layer opened under another is in reach only once that one closes, and then takes focus', () => {
    document.body.insertAdjacentHTML('beforeend', '<div id="second-host"><section id="second"><button id="go">Go</button></section></div>')
    const loading = openLayer()
    loading.isolate(byId('second'))
    byId('go').focus()
    const signIn = openLayer({ base: true })
    signIn.isolate(modal())
    expect([state('host'), state('second-host')]).toEqual([['true', ''], [null, null]])
    loading.close()
    expect([state('host'), document.activeElement!.id]).toEqual([[null, null], 'first'])
    signIn.close()
  })
})
