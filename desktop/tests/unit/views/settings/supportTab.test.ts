import { flushPromises, mount } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { announceToScreenReader } from '../../../../src/a11y/useAccessibility'
import { clearAccountSession, setAccountSession } from '../../../../src/account/productAccountState'
import { clearMailAuth, setMailToken } from '../../../../src/api/mailApi'
import {
  spokenMailAddress,
  supportCredential,
  supportFailureText,
  supportFeatureClient,
} from '../../../../src/services/supportFeatures'
import { pageStores } from '../../../../e2e/pageStores'
import SupportSettingsTab from '../../../../src/views/settings/SupportSettingsTab.vue'
import { MailApiStandIn } from '../../../support/mailApiStandIn'

vi.mock('../../../../src/a11y/useAccessibility', async (original) => ({
  ...(await original<typeof import('../../../../src/a11y/useAccessibility')>()),
  announceToScreenReader: vi.fn(),
}))

const NO_CREDENTIAL = 'Sign in to Ostrafen to sync feature requests across devices.'
let standIn: MailApiStandIn

const feature = (id: number, voteCount = id) => ({ id, title: `Feature ${id}`, description: '', voteCount, viewerHasVoted: false })

beforeEach(() => {
  setActivePinia(createPinia())
  standIn = new MailApiStandIn({ messagesPerFolder: 1 })
  standIn.supportFeatures = Array.from({ length: 12 }, (_, i) => feature(i + 1, i === 0 ? 1 : i))
  vi.stubGlobal('fetch', standIn.fetch)
  vi.mocked(announceToScreenReader).mockClear()
  clearMailAuth()
  clearAccountSession()
})

afterEach(() => {
  vi.useRealTimers()
  vi.unstubAllGlobals()
})

const session = (token: string) => ({ token, sessionId: 's', expiresAt: null, account: { email: 'a@example.test' } })
const said = () => vi.mocked(announceToScreenReader).mock.calls.map(([text, politeness]) => (politeness ? [text, politeness] : text))
const featureRequests = (method: string) =>
  standIn.requests.filter((r) => r.method === method && r.path.startsWith('/api/client-sync/support/features'))

describe('credential of the feature routes', () => {
  it.each<[string, { mail?: string; store?: string; held?: string }, string]>([
    ['the mail session first, trimmed', { mail: ' mail-tok ', store: 'store-tok', held: 'held-tok' }, 'mail-tok'],
    ['else the store\'s product account', { store: ' store-tok ', held: 'held-tok' }, 'store-tok'],
    ['else the held product-account session', { store: '  ', held: 'held-tok' }, 'held-tok'],
    ['else none', {}, ''],
  ])('%s', (_name, given, expected) => {
    if (given.mail) setMailToken(given.mail)
    if (given.held) setAccountSession(session(given.held))
    expect(supportCredential(given.store ?? null)).toBe(expected)
  })

  it('without one, nothing is sent and each route fails with the same sentence', async () => {
    const client = supportFeatureClient()
    await expect(client.listSupportFeatures()).rejects.toThrow(NO_CREDENTIAL)
    await expect(client.voteSupportFeature(1, true)).rejects.toThrow(NO_CREDENTIAL)
    await expect(client.createSupportFeature({ title: 'Tabs', description: '' })).rejects.toThrow(NO_CREDENTIAL)
    expect(standIn.requests).toHaveLength(0)
  })
})

describe('route failures', () => {
  it.each<[number, string, string]>([
    [404, '{"detail":"  Feature not found "}', 'Feature not found'],
    [502, '{"detail":""}', '{"detail":""}'],
    [422, '{"detail":[{"msg":"bad"}]}', '{"detail":[{"msg":"bad"}]}'],
    [500, 'upstream exploded', 'upstream exploded'],
    [503, '', 'HTTP 503'],
  ])('HTTP %i with %j reads %j', (status, body, expected) => {
    expect(supportFailureText(status, body)).toBe(expected)
  })

  it.each<[string, (c: ReturnType<typeof supportFeatureClient>) => Promise<unknown>, string]>([
    ['vote', (c) => c.voteSupportFeature(3, true), 'Updated support feature request was not returned.'],
    ['send', (c) => c.createSupportFeature({ title: 'Tabs', description: '' }), 'Support feature request was not returned.'],
  ])('a %s reply without the feature fails', async (_name, call, text) => {
    setMailToken('tok')
    standIn.script('POST /api/client-sync/support/features*', { status: 200, body: { ok: true } })
    await expect(call(supportFeatureClient())).rejects.toThrow(text)
  })

  it('sends the bearer credential and JSON to the mail API', async () => {
    setMailToken('tok')
    await supportFeatureClient().voteSupportFeature(3, true)
    const [vote] = featureRequests('POST')
    expect(vote.path).toBe('/api/client-sync/support/features/3/vote')
    expect(vote.headers).toMatchObject({ authorization: 'Bearer tok', 'content-type': 'application/json' })
    expect(JSON.parse(vote.body)).toEqual({ upvoted: true })
  })

  it('says the support address aloud with "at" and "dot"', () => {
    expect(spokenMailAddress('help.desk@ostrafen.example')).toBe('help dot desk at ostrafen dot example')
  })
})

describe('Support tab', () => {
  async function mountTab(currentTab = 'support') {
    setMailToken('tok')
    const wrapper = mount(SupportSettingsTab, { props: { currentTab }, attachTo: document.body })
    await flushPromises()
    return wrapper
  }
  const titles = (wrapper: Awaited<ReturnType<typeof mountTab>>) => wrapper.findAll('article h4').map((h) => h.text())
  const button = (wrapper: Awaited<ReturnType<typeof mountTab>>, text: string) =>
    wrapper.findAll('button').find((b) => b.text() === text)

  it('pages 12 requests: 5, then all 12, then 5 again, saying how many are shown', async () => {
    const wrapper = await mountTab()
    expect(titles(wrapper)).toHaveLength(5)
    expect(said()).toEqual(['12 support feature requests loaded.'])
    await button(wrapper, 'Show 10 more')!.trigger('click')
    expect(titles(wrapper)).toHaveLength(12)
    expect(button(wrapper, 'Show 10 more')).toBeUndefined()
    await button(wrapper, 'Show less')!.trigger('click')
    expect(titles(wrapper)).toHaveLength(5)
    expect(button(wrapper, 'Show less')).toBeUndefined()
    expect(said().slice(1)).toEqual(['Showing 12 feature requests.', 'Showing 5 feature requests.'])
    wrapper.unmount()
  })

  it('a vote announces the count from the reply and names the button after it', async () => {
    const wrapper = await mountTab()
    const vote = wrapper.get('button[aria-label="Upvote Feature 1. 1 user vote."]')
    await vote.trigger('click')
    expect(vote.text()).toBe('Saving...')
    // Busy but still focusable, and a second press while saving sends nothing.
    expect(vote.attributes('aria-disabled')).toBe('true')
    expect(vote.attributes('disabled')).toBeUndefined()
    await vote.trigger('click')
    await flushPromises()
    expect(featureRequests('POST')).toHaveLength(1)
    expect(said().at(-1)).toBe('Added your vote for Feature 1. 2 user votes.')
    const voted = wrapper.get('button[aria-label="Remove your vote for Feature 1. 2 user votes."]')
    expect(voted.text()).toBe('Upvoted')
    await voted.trigger('click')
    await flushPromises()
    expect(said().at(-1)).toBe('Removed your vote for Feature 1. 1 user vote.')
    wrapper.unmount()
  })

  it('a failed vote keeps the list and says so assertively', async () => {
    const wrapper = await mountTab()
    standIn.script('POST /api/client-sync/support/features/2/vote', { status: 502, body: { detail: 'Admin backend unreachable.' } })
    await wrapper.get('button[aria-label="Upvote Feature 2. 1 user vote."]').trigger('click')
    await flushPromises()
    expect(wrapper.get('[role="alert"]').text()).toBe('Admin backend unreachable.')
    expect(said().at(-1)).toEqual(['Could not update your vote.', 'assertive'])
    expect(titles(wrapper)).toHaveLength(5)
    wrapper.unmount()
  })

  it('refuses a three-character idea without a request, then sends a real one and shows every request', async () => {
    const wrapper = await mountTab()
    await button(wrapper, 'Add your own feature idea')!.trigger('click')
    expect(said().at(-1)).toBe('Feature idea form expanded.')
    await wrapper.get('input[placeholder="Feature title"]').setValue('  Tab  ')
    await wrapper.get('form').trigger('submit')
    expect(wrapper.get('[role="alert"]').text()).toBe('Add a short feature title before sending your idea.')
    expect(featureRequests('POST')).toHaveLength(0)

    await wrapper.get('input[placeholder="Feature title"]').setValue('  Tabs everywhere ')
    await wrapper.get('textarea').setValue(' Open mail in tabs. ')
    await wrapper.get('form').trigger('submit')
    await flushPromises()
    expect(JSON.parse(featureRequests('POST')[0].body)).toEqual({ title: 'Tabs everywhere', description: 'Open mail in tabs.' })
    expect(said().at(-1)).toBe('Sent feature idea Tabs everywhere.')
    expect(titles(wrapper)).toHaveLength(13)
    expect(wrapper.find('#support-feature-idea-form').exists()).toBe(false)
    wrapper.unmount()
  })

  it('reloads every 30 s while current, aloud only when the count changed, and stops on leaving the tab or closing', async () => {
    vi.useFakeTimers()
    const wrapper = await mountTab()
    const loads = () => featureRequests('GET').length
    expect(loads()).toBe(1)
    await vi.advanceTimersByTimeAsync(30_000)
    expect(loads()).toBe(2)
    expect(said()).toEqual(['12 support feature requests loaded.'])
    standIn.supportFeatures.push(feature(13))
    await vi.advanceTimersByTimeAsync(30_000)
    expect(said().at(-1)).toBe('13 support feature requests loaded.')

    // Coming back to the tab is worth hearing again, with five shown.
    await wrapper.setProps({ currentTab: 'guide' })
    await vi.advanceTimersByTimeAsync(90_000)
    expect(loads()).toBe(3)
    await wrapper.setProps({ currentTab: 'support' })
    await flushPromises()
    expect(loads()).toBe(4)
    expect(said().at(-1)).toBe('13 support feature requests loaded.')
    expect(said()).toHaveLength(3)
    wrapper.unmount()
    await vi.advanceTimersByTimeAsync(90_000)
    expect(loads()).toBe(4)
  })

  it('without any credential shows the sign-in sentence', async () => {
    const wrapper = mount(SupportSettingsTab, { props: { currentTab: 'support' } })
    await flushPromises()
    expect(wrapper.get('[role="alert"]').text()).toBe(NO_CREDENTIAL)
    expect(said()).toEqual([['Could not load support feature requests.', 'assertive']])
    wrapper.unmount()
  })

  it('reloads when a mailbox refresh ends while the tab is current', async () => {
    const wrapper = await mountTab()
    const stores = pageStores()
    stores.mailbox.refreshing = true
    await flushPromises()
    stores.mailbox.refreshing = false
    await flushPromises()
    expect(featureRequests('GET')).toHaveLength(2)
    wrapper.unmount()
  })
})
