import { mount, type VueWrapper } from '@vue/test-utils'
import { createPinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { WAIT } from '../../../support/deferred'
import { MailApiStandIn } from '../../../support/mailApiStandIn'
import { movedCardIndex } from '../../../../src/views/signin/wizardSteps'

// The wizard in a plain browser, opened as the add-inbox dialog at the
// "Other" sign-in step, over the mail API stand-in.
let standIn: MailApiStandIn
let wizard: VueWrapper

beforeEach(async () => {
  vi.resetModules()
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'] })
  standIn = new MailApiStandIn({ messagesPerFolder: 1 })
  standIn.addMailSettings('example.test', {
    imap_host: 'imap.example.test',
    imap_port: 993,
    smtp_host: 'smtp.example.test',
    smtp_port: 587,
    smtp_starttls: true,
  })
  vi.stubGlobal('fetch', standIn.fetch)
  for (const level of ['debug', 'info', 'warn'] as const) vi.spyOn(console, level).mockImplementation(() => undefined)
  const { default: EmailLogin } = await import('../../../../src/views/signin/EmailLogin.vue')
  wizard = mount(EmailLogin, {
    props: { mode: 'add-inbox', initialProviderId: 'other' },
    global: { plugins: [createPinia()] },
    attachTo: document.body,
  })
  await vi.advanceTimersByTimeAsync(0)
})

afterEach(() => {
  wizard.unmount()
  vi.useRealTimers()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

const toast = () => document.querySelector('.login-toast')
const toastText = () => document.querySelector('.login-toast-message')?.textContent ?? null

async function type(id: string, value: string) {
  const input = document.getElementById(id) as HTMLInputElement
  input.value = value
  input.dispatchEvent(new Event('input'))
  await vi.advanceTimersByTimeAsync(0)
}

/** An info toast: the server settings looked up by the button. */
async function lookUp() {
  await type('userEmail', 'me@example.test')
  ;(document.querySelector('.signin-lookup') as HTMLButtonElement).click()
  await vi.waitFor(() => expect(toastText()).toBe('Server settings filled in — confirm and login'), WAIT)
}

/** An error toast: a sign-in with a bad address, stopped before any request. */
async function refuseAddress() {
  await type('userEmail', 'not-an-address')
  document.querySelector('form.imap-signin-form')!.dispatchEvent(new Event('submit', { cancelable: true }))
  await vi.advanceTimersByTimeAsync(0)
  expect(toastText()).toBe('Please enter a valid email address')
}

describe('the wizard toast', () => {
  it('clears an info toast after 4 s, but a newer one keeps its own time', async () => {
    await lookUp()
    await vi.advanceTimersByTimeAsync(3_000)
    await lookUp()
    await vi.advanceTimersByTimeAsync(1_500)
    expect(toastText()).toBe('Server settings filled in — confirm and login')
    await vi.advanceTimersByTimeAsync(2_500)
    expect(toast()).toBeNull()
  })

  it('keeps an error that followed an info toast until it is dismissed', async () => {
    await lookUp()
    await vi.advanceTimersByTimeAsync(1_000)
    const before = toast()
    await refuseAddress()
    // Each toast is a new node, so a screen reader hears it as new.
    expect(toast()).not.toBe(before)
    expect(toast()?.classList.contains('error')).toBe(true)
    await vi.advanceTimersByTimeAsync(10_000)
    expect(toastText()).toBe('Please enter a valid email address')
    ;(document.querySelector('button[aria-label="Dismiss"]') as HTMLButtonElement).click()
    await vi.advanceTimersByTimeAsync(0)
    expect(toast()).toBeNull()
  })
})

describe('arrow keys over the six provider cards', () => {
  it.each<[string, number, number | null]>([
    ['ArrowRight', 5, 0],
    ['ArrowDown', 2, 3],
    ['ArrowLeft', 0, 5],
    ['ArrowUp', 3, 2],
    ['Home', 4, 0],
    ['End', 1, 5],
    ['Tab', 1, null],
    ['a', 1, null],
  ])('%s on card %i moves to %s', (key, from, to) => {
    expect(movedCardIndex(key, from, 6)).toBe(to)
  })
})
