// What the sign-in wizard and the Account tab offer when the installation has
// no account service (its address is the built-in placeholder): an inbox to
// connect, and one plain line where the account forms would be.
import { mount, type VueWrapper } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { installStoreHooks, signIn, standIn, startStores } from '../stores/storeKit'

installStoreHooks()

let wrapper: VueWrapper | null = null
let fetched: string[] = []

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  document.body.innerHTML = ''
  vi.unstubAllEnvs()
})

async function start(placeholder: boolean) {
  vi.stubEnv('DEV', false)
  vi.stubEnv('PROD', true)
  vi.stubEnv('KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL', placeholder ? 'https://account.ostrafen.invalid' : 'https://accounts.example.test')
  const stores = await startStores()
  fetched = []
  const mail = standIn.fetch
  vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
    fetched.push(input instanceof Request ? input.url : String(input))
    return mail(input, init)
  })
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
  return stores
}

async function show(load: () => Promise<{ default: unknown }>) {
  const { getActivePinia } = await import('pinia')
  const { default: view } = await load()
  wrapper = mount(view as never, { global: { plugins: [getActivePinia()!] }, attachTo: document.body })
  await vi.advanceTimersByTimeAsync(0)
}

const text = (selector: string) => document.querySelector(selector)?.textContent?.trim() ?? null

describe('the welcome step', () => {
  it.each([
    ['without an account service', true, { cta: 'Connect An Inbox', label: 'Connect an inbox on this device', login: false }],
    ['with one', false, { cta: 'Sign Up', label: 'Sign up and choose your email provider', login: true }],
  ])('%s', async (_name, placeholder, expected) => {
    await start(placeholder)
    await show(() => import('../../../src/views/signin/EmailLogin.vue'))
    const cta = document.querySelector('.login-cta')!
    expect([cta.textContent?.trim(), cta.getAttribute('aria-label')]).toEqual([expected.cta, expected.label])
    expect(document.querySelector('.login-existing') !== null).toBe(expected.login)
    expect(document.querySelector('.login-note') !== null).toBe(expected.login)
    ;(cta as HTMLButtonElement).click()
    await vi.advanceTimersByTimeAsync(1_000)
    expect(document.querySelector('[role="radiogroup"]')).not.toBeNull()
  })
})

describe('the Account tab without an account service', () => {
  it('shows one plain line instead of the account forms and asks no account service', async () => {
    const stores = await start(true)
    await signIn(stores, 'ada@example.test')
    fetched = []
    await show(() => import('../../../src/views/settings/AccountSettingsTab.vue'))
    await vi.advanceTimersByTimeAsync(20_000)
    const section = document.querySelector('.settings-section')!
    expect(section.querySelector('h3')?.textContent).toBe('Ostrafen Account')
    expect(section.querySelector('p')?.textContent).toBe(
      'No Ostrafen account service is set up for this installation. Your mailboxes work without one.',
    )
    expect(document.getElementById('ostrafen-account-panel')).toBeNull()
    expect(text('.ostrafen-account-summary-main')).toBeNull()
    expect(fetched.filter((address) => address.includes('account.ostrafen.invalid') || address.includes('/client-sync/access'))).toEqual([])
    expect(stores.status.statusMessage).toBe('')
  })
})
