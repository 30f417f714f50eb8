// The page before any mailbox is signed in, mounted whole in a plain
// browser: the sign-in view is the one wizard (Add Inbox brings it to the
// provider choice, never a second wizard over it), and the store's status
// line shows there as it does over the mailbox.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MailApiStandIn } from '../../support/mailApiStandIn'

let wrapper: VueWrapper | null = null

beforeEach(() => {
  vi.resetModules()
  localStorage.clear()
  vi.stubGlobal('fetch', new MailApiStandIn({ messagesPerFolder: 2 }).fetch)
  for (const method of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => undefined)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.replaceChildren()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

async function signInView() {
  const { createPinia } = await import('pinia')
  const App = (await import('@/App.vue')).default
  wrapper = mount(App, { global: { plugins: [createPinia()] }, attachTo: document.body })
  await vi.waitFor(() => expect(document.querySelector('.login-cta')).not.toBeNull(), { timeout: 50_000 })
  await flushPromises()
  const { useEmailStore } = await import('@/stores/email')
  const { runMenuAction } = await import('@/services/menuActions')
  const store = useEmailStore()
  const menu = (action: string) => runMenuAction({ action }, { store, focusMainRegion: () => undefined })
  return { store, menu }
}

const count = (selector: string) => document.querySelectorAll(selector).length

describe('the sign-in view', () => {
  it('is the one wizard that File › Add Inbox brings to the provider choice, or to a named provider', async () => {
    const { store, menu } = await signInView()
    await menu('file.add-inbox')
    await vi.waitFor(() => expect(document.querySelector('[role="radiogroup"]')).not.toBeNull())
    expect(count('#login-region')).toBe(1)
    expect(document.querySelector('.add-inbox-overlay')).toBeNull()
    expect(store.showAddInboxModal).toBe(false)

    // Asked again at the provider step, it stays there.
    await menu('file.add-inbox')
    await flushPromises()
    expect(count('#login-region')).toBe(1)
    expect(document.querySelector('[role="radiogroup"]')).not.toBeNull()

    // A named provider (as the calendar panel names one) opens its sign-in, with one e-mail field.
    await store.startAddInboxFlow({ initialProviderId: 'other' })
    await vi.waitFor(() => expect(count('#userEmail')).toBe(1))
    await flushPromises()
    expect(count('#userEmail')).toBe(1)
    expect(count('#login-region')).toBe(1)
  })

  it('shows the status line: a refusal, then an error', async () => {
    const { store, menu } = await signInView()
    await menu('app.open-settings')
    await flushPromises()
    expect(document.querySelector('.login-status .status-message')?.textContent).toBe('Connect an inbox before opening Settings.')
    store.showStatus('Ostrafen sign-in failed: Wrong password.', 'error')
    await flushPromises()
    const line = document.querySelector('.login-status .status-message')!
    expect([line.textContent, line.classList.contains('error')]).toEqual(['Ostrafen sign-in failed: Wrong password.', true])
  })
})
