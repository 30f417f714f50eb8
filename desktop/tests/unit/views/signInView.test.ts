// The page before any mailbox is signed in, mounted whole in a plain
// browser: the sign-in view is the one wizard (Add Inbox brings it to the
// provider choice, never a second wizard over it), and the store's status
// line shows there as it does over the mailbox.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MailApiStandIn } from '../../support/mailApiStandIn'

let wrapper: VueWrapper | null = null
/** Every address the page fetched, in order. */
let fetched: string[] = []

beforeEach(() => {
  vi.resetModules()
  localStorage.clear()
  fetched = []
  const standIn = new MailApiStandIn({ messagesPerFolder: 30 })
  vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
    fetched.push(input instanceof Request ? input.url : String(input))
    return standIn.fetch(input, init)
  })
  for (const method of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => undefined)
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.replaceChildren()
  vi.unstubAllGlobals()
  vi.unstubAllEnvs()
  vi.restoreAllMocks()
})

async function signInView() {
  const { createPinia } = await import('pinia')
  const App = (await import('@/App.vue')).default
  wrapper = mount(App, { global: { plugins: [createPinia()] }, attachTo: document.body })
  await vi.waitFor(() => expect(document.querySelector('.login-cta')).not.toBeNull(), { timeout: 50_000 })
  await flushPromises()
  const { pageStores } = await import('../../../e2e/pageStores')
  const { menuStore } = await import('@/views/root/rootStores')
  const { runMenuAction } = await import('@/services/menuActions')
  const stores = pageStores()
  const menu = (action: string) => runMenuAction({ action }, { store: menuStore(), focusMainRegion: () => undefined })
  return { stores, menu }
}

const count = (selector: string) => document.querySelectorAll(selector).length

function fill(id: string, value: string) {
  const input = document.getElementById(id) as HTMLInputElement
  input.value = value
  input.dispatchEvent(new Event('input'))
}

describe('a release without an account service', () => {
  it('signs a mailbox in through the wizard without one request to an account service and without the overlay', async () => {
    vi.stubEnv('DEV', false)
    vi.stubEnv('PROD', true)
    vi.stubEnv('KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL', 'https://account.ostrafen.invalid')
    const { stores } = await signInView()
    ;(document.querySelector('.login-cta') as HTMLButtonElement).click()
    await vi.waitFor(() => expect(document.querySelector('.provider-card[data-provider="other"]')).not.toBeNull())
    ;(document.querySelector('.provider-card[data-provider="other"]') as HTMLButtonElement).click()
    await vi.waitFor(() => expect(document.getElementById('userEmail')).not.toBeNull())
    fill('userEmail', 'ada@example.test')
    fill('userPassword', 'app-password')
    fill('imapHost', 'imap.example.test')
    fill('smtpHost', 'smtp.example.test')
    await flushPromises()
    document.querySelector('form.imap-signin-form')!.dispatchEvent(new Event('submit', { cancelable: true }))
    await vi.waitFor(() => expect(document.querySelectorAll('#message-list-region [role="row"]').length).toBeGreaterThan(0), {
      timeout: 20_000,
    })
    // Time for anything that would still look for an account to start.
    await new Promise((resolve) => setTimeout(resolve, 1_000))
    await flushPromises()

    expect(fetched.some((address) => address.endsWith('/api/sidecar/auth/login'))).toBe(true)
    expect(fetched.filter((address) => /account\.ostrafen\.invalid|\/client-sync\/access|\/purge-local-data/.test(address))).toEqual([])
    expect(stores.productAccount.showOstrafenAccountOnboarding).toBe(false)
    expect(document.getElementById('ostrafen-account-title')).toBeNull()
    expect(stores.status.statusMessage).not.toMatch(/Ostrafen/)
  })
})

describe('the sign-in view', () => {
  it('is the one wizard that File › Add Inbox brings to the provider choice, or to a named provider', async () => {
    const { stores, menu } = await signInView()
    await menu('file.add-inbox')
    await vi.waitFor(() => expect(document.querySelector('[role="radiogroup"]')).not.toBeNull())
    expect(count('#login-region')).toBe(1)
    expect(document.querySelector('.add-inbox-overlay')).toBeNull()
    expect(stores.accounts.showAddInboxModal).toBe(false)

    // Asked again at the provider step, it stays there.
    await menu('file.add-inbox')
    await flushPromises()
    expect(count('#login-region')).toBe(1)
    expect(document.querySelector('[role="radiogroup"]')).not.toBeNull()

    // A named provider (as the calendar panel names one) opens its sign-in, with one e-mail field.
    await stores.accounts.startAddInboxFlow({ initialProviderId: 'other' })
    await vi.waitFor(() => expect(count('#userEmail')).toBe(1))
    await flushPromises()
    expect(count('#userEmail')).toBe(1)
    expect(count('#login-region')).toBe(1)
  })

  it('shows the status line: a refusal, then an error', async () => {
    const { stores, menu } = await signInView()
    await menu('app.open-settings')
    await flushPromises()
    expect(document.querySelector('.login-status .status-message')?.textContent).toBe('Connect an inbox before opening Settings.')
    stores.status.showStatus('Ostrafen sign-in failed: Wrong password.', 'error')
    await flushPromises()
    const line = document.querySelector('.login-status .status-message')!
    expect([line.textContent, line.classList.contains('error')]).toEqual(['Ostrafen sign-in failed: Wrong password.', true])
  })
})
