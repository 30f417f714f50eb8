// The composer by keyboard against the mail API stand-in: the page around it
// is isolated while everything said is still heard (a refused microphone
// too), Escape's three cases,
// Control+N to Control+Enter, a reply quoting markup switched to formatting,
// and the Linux shell whose menu owns Control+Enter.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { announcements, expectAnnounced, expectNoSilencedAnnouncements } from '../../support/announcements'
import { focusedId, useInboxPages } from '../inbox/inboxPages'

// A fake microphone without the switch that grants it: every request is refused.
const openInbox = useInboxPages({ args: ['--use-fake-device-for-media-stream'] })

const CONTACTS = [
  { email: 'ann.archer@example.test', displayName: 'Ann Archer' },
  { email: 'dan.cole@example.test', displayName: 'Dan Cole' },
]

const composer = (page: Page) => page.locator('.email-composer')
const dialogTitle = (page: Page) => page.locator('.accessible-dialog h2')
const insideComposer = (page: Page) => page.evaluate(() => Boolean(document.activeElement?.closest('.email-composer')))

/** Control+N from the message list, as a keyboard user opens a new message. */
async function newMessage(page: Page): Promise<void> {
  await page.locator('#message-list-region').focus()
  await page.keyboard.press('Control+n')
  await expect.poll(() => focusedId(page)).toBe('compose-to')
}

describe('the composer in the browser', () => {
  it('isolates the page while open, keeps every announcement audible and follows the Escape rules', async () => {
    const { page, standIn } = await openInbox({ storage: { ostrafen_merged_sent_contacts_v1: CONTACTS } })
    await newMessage(page)
    await expectAnnounced(page, 'Composer opened.')
    // The app is hidden and inert around the composer; the live regions are not.
    expect(await page.locator('#app').getAttribute('aria-hidden')).toBe('true')
    expect(await page.locator('#app').getAttribute('inert')).toBe('')
    expect(await page.locator('#sr-announcements-polite').getAttribute('aria-hidden')).toBeNull()

    // Suggestions open: Escape closes only the list.
    await page.keyboard.type('an')
    const listbox = page.getByRole('listbox', { name: 'To recipients suggestions' })
    await listbox.waitFor()
    expect(await page.locator('#compose-to-recipient-status').textContent()).toContain('2 contact suggestions')
    await page.keyboard.press('Escape')
    await listbox.waitFor({ state: 'detached' })
    expect(await composer(page).isVisible()).toBe(true)
    expect(await focusedId(page)).toBe('compose-to')

    // Back into the list and take the suggestion by keyboard: it is spoken while isolated.
    await page.keyboard.type('n')
    await listbox.waitFor()
    await page.keyboard.press('ArrowDown')
    await expectAnnounced(page, 'Ann Archer')
    await page.keyboard.press('Enter')
    await expectAnnounced(page, 'Inserted ann.archer@example.test')
    expect(await page.locator('#compose-to').inputValue()).toBe('ann.archer@example.test')

    // A bad address is marked on leaving the field and blocks Send.
    await page.locator('#compose-to').fill('ann.archer@example')
    await page.keyboard.press('Tab')
    await page.locator('#error-to[role="alert"]').waitFor()
    expect(await page.locator('#compose-to').getAttribute('aria-invalid')).toBe('true')
    expect(await page.getByRole('button', { name: 'Send email' }).isDisabled()).toBe(true)

    // A refused microphone is said at once, in the card too, and nothing is attached.
    await page.getByRole('button', { name: 'Record an audio message to attach to this email' }).click()
    const refused = 'Microphone access was denied. Allow microphone access and try again.'
    await expectAnnounced(page, refused, 'assertive')
    expect(await page.locator('.recorder-card').textContent()).toContain(refused)
    expect(await page.locator('.attachment-item').count()).toBe(0)

    // Unsaved text: Escape asks, and Escape in the question leaves the composer open with focus inside.
    await page.locator('#compose-subject').fill('Plans')
    await page.keyboard.press('Escape')
    await expect.poll(() => dialogTitle(page).textContent()).toBe('Discard unsaved draft?')
    await page.keyboard.press('Escape')
    await page.locator('.accessible-dialog').waitFor({ state: 'detached' })
    expect(await composer(page).isVisible()).toBe(true)
    expect(await insideComposer(page)).toBe(true)
    expect(await page.locator('.accessible-dialog').count()).toBe(0)

    // Emptied again, Escape closes at once and the page comes back exactly as it was.
    for (const id of ['#compose-to', '#compose-subject']) await page.locator(id).fill('')
    await page.keyboard.press('Escape')
    await composer(page).waitFor({ state: 'detached' })
    expect(await page.locator('.accessible-dialog').count()).toBe(0)
    expect(await page.locator('#app').getAttribute('aria-hidden')).toBeNull()
    expect(await page.locator('#app').getAttribute('inert')).toBeNull()
    expect(await focusedId(page)).toBe('message-list-region')
    expect(standIn.outbox).toEqual([])
    await expectNoSilencedAnnouncements(page)
  })

  it('sends with Control+Enter after Control+N and says so', async () => {
    const { page, standIn } = await openInbox()
    await newMessage(page)
    await page.keyboard.type('bo@example.test,')
    await page.locator('#compose-subject').focus()
    await page.keyboard.type('Plans')
    await page.keyboard.press('Tab')
    await page.getByRole('button', { name: 'Format text' }).focus()
    await page.keyboard.press('ArrowDown')
    expect(await focusedId(page)).toBe('composer-message-body')
    await page.keyboard.type('See you at noon.')
    await page.getByRole('button', { name: 'Back to top of composer' }).focus()
    await page.keyboard.press('Enter')
    await expectAnnounced(page, 'Back to top of composer.')
    expect(await focusedId(page)).toBe('compose-to')
    await page.keyboard.press('Control+Enter')
    await composer(page).waitFor({ state: 'detached' })
    await expectAnnounced(page, 'Email sent successfully')
    expect(standIn.outbox).toEqual([
      { kind: 'send', request: { to: 'bo@example.test,', subject: 'Plans', body: 'See you at noon.', is_html: false } },
    ])
    await expectNoSilencedAnnouncements(page)
  })

  it('keeps markup quoted in a plain reply as text when switched to formatting', async () => {
    const { page } = await openInbox({
      prepare: (standIn) => {
        const inbox = standIn.folders.get('inbox')!
        inbox[0] = { ...inbox[0], body_text: 'Look <img src=x onerror="window.__canary=\'quote\'"> & "this"', body_html: '' }
      },
    })
    await page.evaluate(async () => {
      const { stores } = window.__inbox
      stores.compose.startReply(stores.mailbox.filteredMessages[0])
    })
    await expect.poll(() => focusedId(page)).toBe('compose-to')
    expect(await page.locator('textarea#composer-message-body').inputValue()).toContain('Look <img src=x onerror=')
    await page.getByRole('button', { name: 'Format text' }).click()
    await expectAnnounced(page, 'Formatting mode active')
    const editor = page.locator('div#composer-message-body')
    await editor.waitFor()
    // Give a broken image the time to fail, as it would if it had become live.
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))))
    expect(await page.evaluate(() => (window as unknown as { __canary?: string }).__canary ?? null)).toBeNull()
    expect(await editor.locator('img').count()).toBe(0)
    expect(await editor.textContent()).toContain('Look <img src=x onerror="window.__canary=\'quote\'"> & "this"')
    // And back: the text is the text again.
    await page.getByRole('button', { name: 'Format text' }).click()
    expect(await page.locator('textarea#composer-message-body').inputValue()).toContain('Look <img src=x onerror=')
  })
})

describe('in the Linux desktop shell', () => {
  it('leaves Control+Enter to the menu, whose send command sends', async () => {
    const { page, standIn } = await openInbox.desktop()
    await page.evaluate(() => window.__inbox.stores.compose.startComposing('bo@example.test', 'From the menu', 'Hi'))
    await expect.poll(() => focusedId(page)).toBe('compose-to')
    // Whether the page claimed the key, seen after every handler of the page has run.
    await page.evaluate(() => {
      window.addEventListener('keydown', (event) => {
        if (event.key === 'Enter') (window as unknown as { __enterClaimed: boolean }).__enterClaimed = event.defaultPrevented
      })
    })
    await page.keyboard.press('Control+Enter')
    expect(await page.evaluate(() => (window as unknown as { __enterClaimed?: boolean }).__enterClaimed)).toBe(false)
    expect(await composer(page).isVisible()).toBe(true)

    await page.evaluate(() => {
      const shell = (globalThis as unknown as { __ostrafenFakeShell: { current: { emit(e: string, p: unknown): number } } }).__ostrafenFakeShell
      shell.current.emit('ostrafen:menu-action', { action: 'file.send-message' })
    })
    await composer(page).waitFor({ state: 'detached' })
    await expectAnnounced(page, 'Email sent successfully')
    expect(standIn.outbox.map((entry) => entry.request.subject)).toEqual(['From the menu'])
    expect((await announcements(page)).some((a) => a.silencedBy !== null)).toBe(false)
  })
})
