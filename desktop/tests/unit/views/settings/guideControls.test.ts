// The Guide names the controls it tells the user to press between “ and ”:
// each of those names is on screen, as a control's visible text or its
// accessible name, in the mailbox (full and streamlined), the open message
// or the settings window.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setMailProvider, setMailToken } from '../../../../src/api/mailApi'
import { useMailboxViewPreferences } from '../../../../src/services/mailboxViewPreferences'
import { pageStores } from '../../../../e2e/pageStores'
import { GUIDE_QUESTIONS, GUIDE_SECTIONS } from '../../../../src/views/settings/appOverviewContent'
import { MailApiStandIn } from '../../../support/mailApiStandIn'

const CONTROLS = 'button, a[href], summary, [role="button"], [role="tab"], [role="switch"]'

/** The text a sighted user reads on a control, without the parts in `drop` (screen-reader-only text always). */
function textOf(el: Element, drop: string): string {
  const copy = el.cloneNode(true) as Element
  copy.querySelectorAll(drop).forEach((part) => part.remove())
  return (copy.textContent ?? '').replace(/\s+/g, ' ').trim()
}

/** A control's names: its accessible name, its words without icons and counts, and the words of each of its parts. */
function controlNames(root: ParentNode): string[] {
  return [...root.querySelectorAll(CONTROLS)].flatMap((el) => [
    el.getAttribute('aria-label')?.trim() ?? '',
    textOf(el, '[aria-hidden="true"], [role="img"], .sr-only'),
    ...[...el.children].map((part) => textOf(part, '.sr-only')),
  ])
}

const quotedIn = (texts: readonly string[]) => [...new Set(texts.flatMap((text) => [...text.matchAll(/“([^”]+)”/g)].map((match) => match[1])))]

function guideNames(): string[] {
  return quotedIn([...GUIDE_SECTIONS.flatMap((section) => section.items), ...GUIDE_QUESTIONS.map((q) => q.answer)])
}

let wrappers: VueWrapper[] = []

beforeEach(() => {
  localStorage.clear()
  setActivePinia(createPinia())
  for (const method of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, method).mockImplementation(() => undefined)
})

afterEach(() => {
  wrappers.forEach((w) => w.unmount())
  wrappers = []
  useMailboxViewPreferences().setStreamlinedMode(false)
  document.body.replaceChildren()
  // The fetch stays with the stand-in: the store's background work may still ask after the test.
  vi.restoreAllMocks()
})

describe('the Guide and the screen', () => {
  it('quotes the controls it names, and each one is on screen with that name', async () => {
    const wanted = guideNames()
    // The names the Guide tells the user to press, not just a few.
    expect(wanted).toEqual(expect.arrayContaining(['Compose', 'Back', 'Settings', 'Show full mailbox controls', 'All Files', 'Guide']))
    expect(wanted).not.toContain('Compose Email')
    expect(wanted).not.toContain('Show More')

    const standIn = new MailApiStandIn({ messagesPerFolder: 3 })
    // Two recipients on the first message, so that "Reply All" is offered.
    standIn.folders.get('inbox')![0].to = 'me@example.test, dan@example.test'
    vi.stubGlobal('fetch', standIn.fetch)
    // Speech on this system, so that "Read Aloud" is offered.
    vi.stubGlobal('speechSynthesis', { speak: vi.fn(), cancel: vi.fn(), getVoices: () => [] })
    vi.stubGlobal('SpeechSynthesisUtterance', class {})
    const sessions = ['ada@example.test', 'bea@example.test'].map((email) => ({ email, session: standIn.addSession(email, 'other') }))
    const stores = pageStores()
    const now = new Date().toISOString()
    stores.accounts.accounts = sessions.map(({ email, session }, displayOrder) => ({
      id: `other:${email}`,
      userEmail: email,
      provider: 'other',
      token: session.token,
      sessionId: session.session_id,
      addedAt: now,
      lastUsedAt: now,
      displayOrder,
    }))
    stores.accounts.activeAccountId = stores.accounts.accounts[0].id
    stores.accounts.userEmail = sessions[0].email
    stores.accounts.provider = 'other'
    stores.accounts.isAuthenticated = true
    setMailToken(sessions[0].session.token)
    setMailProvider('other')

    const seen = new Set<string>()
    const look = () => controlNames(document.body).forEach((name) => seen.add(name))

    const EmailInbox = (await import('../../../../src/views/inbox/EmailInbox.vue')).default
    wrappers.push(mount(EmailInbox, { attachTo: document.body }))
    await vi.waitFor(() => expect(document.querySelectorAll('#message-list-region [role="row"]').length).toBeGreaterThan(0))
    look()
    // The sidebar map names the sidebar's own buttons.
    const sidebar = new Set(controlNames(document.querySelector('#mailbox-navigation')!))
    const sidebarMap = quotedIn(GUIDE_SECTIONS.find((section) => section.id === 'guide-sidebar')!.items)
    expect(sidebarMap.filter((name) => !sidebar.has(name) && name !== 'Show full mailbox controls')).toEqual([])
    document.querySelector<HTMLButtonElement>('[aria-label="Hide sidebar"]')!.click()
    await vi.waitFor(() => expect(document.querySelector('[aria-label="Show sidebar"]')).not.toBeNull())
    look()
    document.querySelector<HTMLButtonElement>('[aria-label="Show sidebar"]')!.click()
    await flushPromises()

    // The open message, unread and read.
    await stores.messageActions.selectMessage('inbox-1')
    await vi.waitFor(() => expect(document.querySelector('[aria-label="Back to message list"]')).not.toBeNull())
    look()
    document.querySelector<HTMLButtonElement>('[aria-label="Mark as read"], [aria-label="Mark as unread"]')!.click()
    await vi.waitFor(() => expect(seen.size).toBeLessThan(controlNames(document.body).length + seen.size))
    await flushPromises()
    look()

    useMailboxViewPreferences().setStreamlinedMode(true)
    stores.messageActions.showMessageDetail = false
    await vi.waitFor(() => expect(document.querySelector('[aria-label="Show full mailbox controls"]')).not.toBeNull())
    look()

    const GeneralSettings = (await import('../../../../src/views/settings/GeneralSettings.vue')).default
    wrappers.push(mount(GeneralSettings, { attachTo: document.body, props: { initialTab: 'account' } }))
    await flushPromises()
    look()

    expect(wanted.filter((name) => !seen.has(name))).toEqual([])
  })
})
