// The one page dialog: the promise interface and the host that renders it,
// mounted with the live regions over a small page.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defineComponent, h } from 'vue'
import {
  alertDialog,
  cancelDialog,
  confirmAction,
  dialogState,
  filterDialogContent,
  openDialog,
  promptForValue,
  resolveDialogOptions,
  type DialogOptions,
} from '@/services/dialog'
import { defaultAccessibilitySettings, settings } from '@/a11y/accessibilitySettings'
import { showShortcutHelp } from '@/services/shortcutHelp'
import { shortcutHelpGroups } from '@/services/shortcuts'
import AccessibleDialogHost from '@/views/dialogs/AccessibleDialogHost.vue'
import ScreenReaderLiveRegions from '@/views/dialogs/ScreenReaderLiveRegions.vue'

let wrapper: VueWrapper | null = null

const Page = defineComponent({
  render: () => [
    h(ScreenReaderLiveRegions),
    h('main', { id: 'main-content', tabindex: '-1' }, [h('button', { id: 'opener', type: 'button' }, 'Open')]),
    h(AccessibleDialogHost),
  ],
})

const q = <T extends Element = HTMLElement>(selector: string) => document.querySelector<T>(selector)
const dialog = () => q('.accessible-dialog')
const overlay = () => q('.accessible-dialog-overlay')
const buttons = () => Array.from(document.querySelectorAll('.accessible-dialog-footer button')).map((b) => b.textContent!.trim())

function key(target: Element, name: string): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true })
  target.dispatchEvent(event)
  return event
}

function clickOverlay() {
  const element = overlay()!
  element.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))
  element.dispatchEvent(new MouseEvent('click', { bubbles: true }))
}

/** Opens with the opener focused and waits for the host's focus step. */
async function open<T>(request: () => Promise<T>): Promise<{ settled: () => T | undefined; done: Promise<T> }> {
  q('#opener')!.focus()
  let value: T | undefined
  const done = request().then((v) => (value = v))
  await flushPromises()
  return { settled: () => value, done }
}

/** Text written into a live region once its timers and frame have run. */
function spoken(politeness: 'polite' | 'assertive'): string {
  vi.advanceTimersByTime(80)
  vi.advanceTimersToNextFrame()
  return q(`#sr-announcements-${politeness}`)!.textContent ?? ''
}

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'] })
  localStorage.clear()
  wrapper = mount(Page, { attachTo: document.body })
})

afterEach(() => {
  settings.value = defaultAccessibilitySettings()
  cancelDialog()
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  vi.useRealTimers()
})

describe('dialog options', () => {
  it('fills every key the caller leaves out, an explicit undefined included', () => {
    expect(resolveDialogOptions({ title: 'T', confirmLabel: undefined, cancelLabel: null })).toEqual({
      title: 'T',
      confirmLabel: 'Continue',
      cancelLabel: null,
      confirmFirst: false,
      dismissible: true,
      priority: 'default',
      variant: 'dialog',
      searchable: false,
    })
  })

  it('renders the defaults: cancel then primary, role dialog, priority class, labelled and described', async () => {
    await open(() => openDialog({ title: 'Move messages?', description: 'Two messages move.', details: ['One', 'Two'] }))
    const element = dialog()!
    expect(element.getAttribute('role')).toBe('dialog')
    expect(element.classList.contains('priority-default')).toBe(true)
    expect(element.getAttribute('aria-labelledby')).toBe('accessible-dialog-title')
    expect(element.getAttribute('aria-describedby')).toBe('accessible-dialog-description accessible-dialog-details')
    expect(q('#accessible-dialog-title')!.tagName).toBe('H2')
    expect(buttons()).toEqual(['Cancel', 'Continue'])
    expect(q('.accessible-dialog-close')!.getAttribute('aria-label')).toBe('Close dialog')
    expect(q('#accessible-dialog-search')).toBeNull()
  })

  it('is modal by isolating the page, never by aria-modal, so the live regions stay in the tree', async () => {
    const page = wrapper!.element.parentElement === document.body ? (wrapper!.element as HTMLElement) : q('main')!
    const pageLayer = Array.from(document.body.children).find((child) => child.contains(page))!
    const { done } = await open(() => confirmAction({ title: 'Delete this message?' }))
    expect(dialog()!.hasAttribute('aria-modal')).toBe(false)
    expect([pageLayer.getAttribute('aria-hidden'), pageLayer.hasAttribute('inert')]).toEqual(['true', true])
    for (const id of ['sr-announcements-polite', 'sr-announcements-assertive']) {
      expect(q(`#${id}`)!.closest('[aria-hidden="true"], [inert]')).toBeNull()
    }
    expect(spoken('assertive')).toBe('Delete this message? opened.')
    q<HTMLButtonElement>('.accessible-dialog-cancel')!.click()
    await done
    await flushPromises()
    expect([pageLayer.getAttribute('aria-hidden'), pageLayer.hasAttribute('inert')]).toEqual([null, false])
    expect(document.activeElement?.id).toBe('opener')
  })

  it('lets isolating views keep the overlay reachable', async () => {
    await open(() => openDialog({ title: 'Any' }))
    const attributes = ['data-allow-with-modal', 'data-allow-with-compose-modal', 'data-allow-with-settings-modal']
    expect(attributes.map((name) => overlay()!.getAttribute(name))).toEqual(['true', 'true', 'true'])
    expect(overlay()!.parentElement).toBe(document.body)
  })
})

describe('answers', () => {
  it('a second request answers the waiting one as cancelled and takes its place', async () => {
    const first = await open(() => openDialog({ title: 'First', input: { label: 'Name', value: 'kept?' } }))
    const second = await open(() => confirmAction({ title: 'Second' }))
    await flushPromises()
    expect(first.settled()).toEqual({ confirmed: false, value: '' })
    expect(second.settled()).toBeUndefined()
    expect(q('#accessible-dialog-title')!.textContent).toBe('Second')
    expect(dialog()!.getAttribute('role')).toBe('alertdialog')
    q<HTMLButtonElement>('.accessible-dialog-confirm')!.click()
    await second.done
    expect(second.settled()).toBe(true)
  })

  it.each<[string, () => void]>([
    ['Escape', () => key(q('.accessible-dialog-confirm')!, 'Escape')],
    ['the close button', () => q<HTMLButtonElement>('.accessible-dialog-close')!.click()],
    ['a click outside', clickOverlay],
  ])('an alert has no cancel button and closes with %s', async (_name, close) => {
    const alert = await open(() => alertDialog({ title: 'Saved', description: 'Your draft is saved.' }))
    expect(dialog()!.getAttribute('role')).toBe('alertdialog')
    expect(buttons()).toEqual(['Continue'])
    close()
    await alert.done
    expect(dialogState.open).toBe(false)
    expect(overlay()).toBeNull()
  })

  it('a dialog that is not dismissible stays open on Escape and outside clicks and shows no close button', async () => {
    const locked = await open(() => alertDialog({ title: 'Restart required', dismissible: false }))
    expect(q('.accessible-dialog-close')).toBeNull()
    key(q('.accessible-dialog-confirm')!, 'Escape')
    clickOverlay()
    await flushPromises()
    expect(locked.settled()).toBeUndefined()
    expect(dialogState.open).toBe(true)
  })

  it('a click that starts inside the dialog and ends on the overlay does not cancel', async () => {
    const pending = await open(() => confirmAction({ title: 'Keep?' }))
    q('.accessible-dialog')!.dispatchEvent(new PointerEvent('pointerdown', { bubbles: true }))
    overlay()!.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    q('.accessible-dialog-description')?.dispatchEvent(new MouseEvent('click', { bubbles: true }))
    await flushPromises()
    expect(pending.settled()).toBeUndefined()
  })

  it('Escape handled by the dialog never reaches the page, dismissible or not', async () => {
    const seen = vi.fn()
    document.addEventListener('keydown', seen)
    try {
      await open(() => confirmAction({ title: 'Discard unsaved draft?' }))
      expect(key(q('.accessible-dialog-confirm')!, 'Escape').defaultPrevented).toBe(true)
      await open(() => alertDialog({ title: 'Locked', dismissible: false }))
      expect(key(q('.accessible-dialog-confirm')!, 'Escape').defaultPrevented).toBe(false)
      expect(seen).not.toHaveBeenCalled()
      key(q('#opener')!, 'Escape')
      expect(seen).toHaveBeenCalledTimes(1)
    } finally {
      document.removeEventListener('keydown', seen)
    }
  })

  it.each<[string, string, boolean, string | null]>([
    ['confirmed with blanks around', '  https://example.test/a  ', true, 'https://example.test/a'],
    ['cancelled after typing', 'https://example.test', false, null],
  ])('a prompt %s resolves to the trimmed text or null', async (_name, typed, confirm, expected) => {
    const prompt = await open(() => promptForValue({ title: 'Insert link', input: { label: 'Link URL' } }))
    expect(dialog()!.getAttribute('role')).toBe('dialog')
    const input = q<HTMLInputElement>('#accessible-dialog-input')!
    input.value = typed
    input.dispatchEvent(new Event('input'))
    if (confirm) key(input, 'Enter')
    else q<HTMLButtonElement>('.accessible-dialog-cancel')!.click()
    await prompt.done
    expect(prompt.settled()).toBe(expected)
  })

  it('a required input left blank shows and speaks the error, keeps the dialog and focuses the input', async () => {
    const prompt = await open(() =>
      promptForValue({ title: 'Insert link', input: { label: 'Link URL', required: true, value: '   ' } }),
    )
    spoken('assertive')
    q<HTMLButtonElement>('.accessible-dialog-confirm')!.click()
    await flushPromises()
    const error = q('#accessible-dialog-error')!
    expect([error.textContent, error.getAttribute('role')]).toEqual(['Enter link url.', 'alert'])
    const input = q<HTMLInputElement>('#accessible-dialog-input')!
    expect(input.getAttribute('aria-invalid')).toBe('true')
    expect(input.getAttribute('aria-describedby')).toBe('accessible-dialog-error')
    expect(document.activeElement).toBe(input)
    expect(spoken('assertive')).toBe('Enter link url.')
    expect(prompt.settled()).toBeUndefined()

    input.value = 'https://example.test'
    input.dispatchEvent(new Event('input'))
    q<HTMLButtonElement>('.accessible-dialog-confirm')!.click()
    await prompt.done
    expect(prompt.settled()).toBe('https://example.test')
  })
})

describe('focus and announcement', () => {
  it.each<[string, DialogOptions, string]>([
    ['the filter when one shows', { title: 'Pick', searchable: true, details: ['a'], input: { label: 'Name' } }, 'accessible-dialog-search'],
    ['the input when there is no filter', { title: 'Pick', searchable: true, input: { label: 'Name' } }, 'accessible-dialog-input'],
    ['the primary button otherwise', { title: 'Pick', confirmFirst: true }, 'primary'],
  ])('goes to %s and is announced', async (_name, options, target) => {
    await open(() => openDialog(options))
    const active = document.activeElement!
    if (target === 'primary') expect(active.classList.contains('accessible-dialog-confirm')).toBe(true)
    else expect(active.id).toBe(target)
    expect(spoken('assertive')).toBe('Pick opened.')
  })

  it('announces "Dialog opened." without a title and names the dialog', async () => {
    await open(() => confirmAction({ description: 'Sure?' }))
    expect(dialog()!.getAttribute('aria-label')).toBe('Dialog')
    expect(spoken('assertive')).toBe('Dialog opened.')
  })

  it('returns focus to the element focused before the first of two requests', async () => {
    await open(() => confirmAction({ title: 'First' }))
    void openDialog({ title: 'Second', input: { label: 'Name' } })
    await flushPromises()
    expect(document.activeElement!.id).toBe('accessible-dialog-input')
    q<HTMLButtonElement>('.accessible-dialog-cancel')!.click()
    await flushPromises()
    expect(document.activeElement!.id).toBe('opener')
  })

  it('keeps Tab inside the dialog', async () => {
    await open(() => confirmAction({ title: 'Trap' }))
    const last = q<HTMLButtonElement>('.accessible-dialog-confirm')!
    last.focus()
    expect(key(last, 'Tab').defaultPrevented).toBe(true)
    expect(document.activeElement).toBe(q('.accessible-dialog-close'))
  })
})

describe('filter and shortcut help', () => {
  const help = () =>
    shortcutHelpGroups().map((group) => ({ title: group.title, items: group.items.map((i) => `${i.key}: ${i.action}`) }))

  it.each([
    [undefined, 'Alt + Shift + S'],
    ['shift + ctrl + k', 'Ctrl + Shift + K'],
    ['q', 'Alt + Shift + S'],
  ])('lists the five groups in order with the screenshot shortcut %s written as %s', (shortcut, written) => {
    const groups = shortcutHelpGroups(shortcut)
    expect(groups.map((g) => [g.title, g.items.length])).toEqual([
      ['Global', 7],
      ['Mailbox', 7],
      ['Message List', 5],
      ['Message Detail', 5],
      ['Composer', 6],
    ])
    expect(groups.every((g) => g.items.every((item) => item.group === g.title))).toBe(true)
    expect(groups[0].items[1]).toEqual({
      group: 'Global',
      key: written,
      action: 'Save a screenshot of the current Ostrafen window',
    })
  })

  it('"compose" keeps Mailbox with Ctrl/Cmd + N and drops the groups left empty', () => {
    const result = filterDialogContent({ searchable: true, sections: help() }, '  COMPOSE ')
    expect(result.sections.map((s) => s.title)).toEqual(['Mailbox', 'Composer'])
    expect(result.sections[0].items).toEqual(['Ctrl/Cmd + N: Compose a new email'])
    expect(result.noMatch).toBe(false)
  })

  it.each<[string, DialogOptions, string, boolean]>([
    ['a query that matches nothing', { searchable: true, details: ['Alpha'] }, 'zzz', true],
    ['an empty query', { searchable: true, details: ['Alpha'] }, '   ', false],
    ['a dialog that is not searchable', { details: ['Alpha'] }, 'zzz', false],
    ['sections without items', { searchable: true, sections: [{ title: 'Empty', items: [] }] }, 'zzz', false],
  ])('the no-match line for %s', (_name, options, query, noMatch) => {
    expect(filterDialogContent(options, query).noMatch).toBe(noMatch)
  })

  it('shows the help as a searchable alert, filters it as typed and says when nothing matches', async () => {
    settings.value.windowScreenshotShortcut = 'Ctrl + Alt + P'
    const opened = await open(() => showShortcutHelp())
    expect(spoken('assertive')).toBe('Keyboard shortcuts opened.')
    const element = dialog()!
    expect(element.getAttribute('role')).toBe('alertdialog')
    expect(element.classList.contains('priority-info')).toBe(true)
    expect(element.classList.contains('has-search')).toBe(true)
    expect(element.classList.contains('has-sections')).toBe(true)
    expect(buttons()).toEqual(['Close help'])
    const search = q<HTMLInputElement>('#accessible-dialog-search')!
    expect(document.activeElement).toBe(search)
    expect([search.placeholder, search.getAttribute('aria-label'), search.getAttribute('autocomplete')]).toEqual([
      'Filter shortcuts',
      'Filter dialog details',
      'off',
    ])
    expect(document.querySelectorAll('.accessible-dialog-section h3')).toHaveLength(5)
    expect(document.querySelector('.accessible-dialog-section li:nth-child(2)')!.textContent).toBe(
      'Ctrl + Alt + P: Save a screenshot of the current Ostrafen window',
    )

    search.value = 'compose'
    search.dispatchEvent(new Event('input'))
    await flushPromises()
    const titles = Array.from(document.querySelectorAll('.accessible-dialog-section h3')).map((h3) => h3.textContent)
    expect(titles).toEqual(['Mailbox', 'Composer'])
    expect(q('.accessible-dialog-empty')).toBeNull()

    search.value = 'no such shortcut'
    search.dispatchEvent(new Event('input'))
    await flushPromises()
    const empty = q('.accessible-dialog-empty')!
    expect([empty.textContent!.trim(), empty.getAttribute('role')]).toEqual(['No matching items.', 'status'])
    expect(element.classList.contains('has-sections')).toBe(false)

    key(search, 'Escape')
    await opened.done
    expect(document.activeElement!.id).toBe('opener')
  })
})
