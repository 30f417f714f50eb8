// The recipient field over the store's contacts: which keys it keeps from the
// composer, that the option the user is on survives the pool being saved
// again, and that leaving the field closes the list late enough for a click.
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeAll, describe, expect, it } from 'vitest'
import { defineComponent, h, ref } from 'vue'
import { installStoreHooks, runFor, startStores, type Stores } from '../../stores/storeKit'

installStoreHooks()

// Compiled once here, so that the first test's time limit is not spent on it.
beforeAll(() => import('../../../../src/views/composer/RecipientAddressField.vue'), 60_000)

let wrapper: VueWrapper | null = null
const onDocumentKey = (e: KeyboardEvent) => reachedParent.push(e.key)
afterEach(() => {
  document.removeEventListener('keydown', onDocumentKey)
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
})

const POOL = [
  { email: 'ann.archer@example.test', displayName: 'Ann Archer' },
  { email: 'dan.cole@example.test', displayName: 'Dan Cole' },
]

let stores: Stores
const text = ref('')
const reachedParent: string[] = []

async function mountField() {
  stores = await startStores()
  stores.contacts.mergedSentContacts = POOL.map((c) => ({ ...c }))
  text.value = ''
  reachedParent.length = 0
  const { getActivePinia } = await import('pinia')
  const { default: RecipientAddressField } = await import('../../../../src/views/composer/RecipientAddressField.vue')
  // Where the composer listens.
  document.addEventListener('keydown', onDocumentKey)
  const Host = defineComponent(() => () =>
    h(RecipientAddressField, {
      modelValue: text.value,
      inputId: 'compose-to',
      ariaLabel: 'To recipients',
      'onUpdate:modelValue': (value: string) => (text.value = value),
    }),
  )
  wrapper = mount(Host, { global: { plugins: [getActivePinia()!] }, attachTo: document.body })
  return document.getElementById('compose-to') as HTMLInputElement
}

async function type(input: HTMLInputElement, value: string) {
  input.focus()
  input.value = value
  input.setSelectionRange(value.length, value.length)
  input.dispatchEvent(new Event('input'))
  await runFor(150)
}

function key(input: HTMLInputElement, name: string) {
  input.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true }))
}

const listbox = () => document.getElementById('compose-to-listbox')

describe('the suggestion list', () => {
  it('keeps its keys from the composer only while open', async () => {
    const input = await mountField()
    key(input, 'ArrowDown')
    key(input, 'Escape')
    expect(reachedParent).toEqual(['ArrowDown', 'Escape'])

    await type(input, 'an')
    expect(listbox()?.querySelectorAll('[role="option"]')).toHaveLength(2)
    reachedParent.length = 0
    key(input, 'Enter')
    await runFor(20)
    // Enter without an active option inserts nothing.
    expect(text.value).toBe('an')
    key(input, 'Escape')
    await runFor(20)
    expect(reachedParent).toEqual([])
    expect(listbox()).toBeNull()
    expect(input.getAttribute('aria-expanded')).toBe('false')
  })

  it('keeps the active option when the pool is saved again unchanged, and starts over when it changes', async () => {
    const input = await mountField()
    await type(input, 'an')
    key(input, 'ArrowDown')
    key(input, 'ArrowDown')
    await runFor(20)
    expect(input.getAttribute('aria-activedescendant')).toBe('compose-to-opt-1')

    stores.contacts.mergedSentContacts = POOL.map((c) => ({ ...c }))
    await runFor(150)
    expect(input.getAttribute('aria-activedescendant')).toBe('compose-to-opt-1')

    stores.contacts.mergedSentContacts = [{ email: 'andy.baker@example.test', displayName: 'Andy Baker' }, ...POOL]
    await runFor(150)
    expect(input.getAttribute('aria-activedescendant')).toBeNull()
  })

  it('starts over when the user types, even when the same people match', async () => {
    const input = await mountField()
    await type(input, 'a')
    key(input, 'ArrowDown')
    await runFor(20)
    expect(input.getAttribute('aria-activedescendant')).toBe('compose-to-opt-0')
    await type(input, 'an')
    expect(listbox()?.querySelectorAll('[role="option"]')).toHaveLength(2)
    expect(input.getAttribute('aria-activedescendant')).toBeNull()
  })

  it('closes 200 ms after the field is left, so that a press on an option still inserts it', async () => {
    const input = await mountField()
    await type(input, 'bo@example.test, an')
    input.blur()
    await runFor(100)
    const option = document.getElementById('compose-to-opt-0')!
    option.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, cancelable: true }))
    await runFor(20)
    expect(text.value).toBe('bo@example.test, ann.archer@example.test')

    await type(input, 'bo@example.test, an')
    input.blur()
    await runFor(250)
    expect(listbox()).toBeNull()
  })
})
