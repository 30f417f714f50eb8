import { mount } from '@vue/test-utils'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { nextTick } from 'vue'
import OstrafenAccountAuthForm from '../../../../src/views/account/OstrafenAccountAuthForm.vue'
import OstrafenEmailVerificationFlow from '../../../../src/views/account/OstrafenEmailVerificationFlow.vue'

afterEach(() => {
  document.body.innerHTML = ''
  vi.unstubAllGlobals()
})

const input = (id: string) => document.getElementById(id) as HTMLInputElement | null

describe('account sign-in and registration form', () => {
  it('forgets the passwords, the message and the marks when its mode changes', async () => {
    const form = mount(OstrafenAccountAuthForm, { props: { mode: 'register', initialEmail: 'Me@Example.test ' }, attachTo: document.body })
    expect(form.find('.account-fixed-value').text()).toBe('me@example.test')
    await form.find('#ostrafen-account-password').setValue('long-enough')
    await form.find('#ostrafen-account-password-confirm').setValue('long-enouhg')
    await form.find('form').trigger('submit')
    await nextTick()
    expect(form.find('#ostrafen-auth-validation').text()).toBe('Passwords do not match yet.')
    expect(document.activeElement?.id).toBe('ostrafen-account-password-confirm')
    expect(form.findAll('[aria-invalid="true"]').map((f) => f.attributes('id'))).toEqual([
      'ostrafen-account-password',
      'ostrafen-account-password-confirm',
    ])
    expect(form.emitted('ostrafenAuth')).toBeUndefined()

    await form.setProps({ mode: 'login' })
    expect(form.find('#ostrafen-auth-validation').exists()).toBe(false)
    expect(form.findAll('[aria-invalid="true"]')).toHaveLength(0)
    expect(input('ostrafen-account-password')?.value).toBe('')
    await form.setProps({ mode: 'register' })
    expect(input('ostrafen-account-password')?.value).toBe('')
    expect(input('ostrafen-account-password-confirm')?.value).toBe('')
    form.unmount()
  })

  it('says where a blank connected-inbox address leaves registration, on the message itself', async () => {
    const form = mount(OstrafenAccountAuthForm, { props: { mode: 'register', initialEmail: '  ' }, attachTo: document.body })
    expect(form.find('.account-fixed-value').text()).toBe('Connected inbox email unavailable')
    await form.find('form').trigger('submit')
    await nextTick()
    expect(document.activeElement?.id).toBe('ostrafen-auth-validation')
    expect(form.find('#ostrafen-auth-validation').text()).toBe('We could not find the connected inbox email for this account setup.')
    form.unmount()
  })
})

describe('e-mail verification', () => {
  it('keeps the intro it has when a blank one arrives, and resends nothing without an address', async () => {
    const fetch = vi.fn()
    vi.stubGlobal('fetch', fetch)
    const flow = mount(OstrafenEmailVerificationFlow, { props: { email: ' ', introMessage: '' } })
    const intro = () => flow.find('.account-flow-intro').text()
    expect(intro()).toBe(
      'We sent a message with a verification code. Check your spam folder if you do not see it within a few minutes.',
    )
    await flow.setProps({ introMessage: 'A new code is on its way.' })
    expect(intro()).toBe('A new code is on its way.')
    await flow.setProps({ introMessage: '   ' })
    expect(intro()).toBe('A new code is on its way.')

    const resend = flow.findAll('button').find((b) => b.text() === 'Resend email')!
    await resend.trigger('click')
    expect(fetch).not.toHaveBeenCalled()
    expect(flow.find('[role="alert"]').exists()).toBe(false)
  })
})

describe('the account overlay', () => {
  it.each([
    ['a skippable overlay', true, 1],
    ['a required one', false, 0],
  ])('Escape in %s skips it exactly when "Skip for now" shows', async (_name, allowSkip, skips) => {
    vi.spyOn(console, 'info').mockImplementation(() => undefined)
    const { default: Overlay } = await import('../../../../src/views/account/OstrafenAccountOnboardingModal.vue')
    const overlay = mount(Overlay, { props: { allowSkip, defaultEmail: 'ada@example.test' }, attachTo: document.body })
    await nextTick()
    await nextTick()
    const skip = [...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === 'Skip for now')
    expect(skip !== undefined).toBe(allowSkip)
    const escape = new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true })
    // Focus starts on the heading, inside the dialog.
    expect(document.activeElement?.id).toBe('ostrafen-account-title')
    document.activeElement!.dispatchEvent(escape)
    expect(overlay.emitted('skip')?.length ?? 0).toBe(skips)
    expect(escape.defaultPrevented).toBe(allowSkip)
    overlay.unmount()
  })
})
