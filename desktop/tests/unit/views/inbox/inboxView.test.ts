// The inbox and sidebar views over the store and the stand-in: what they do
// on their own when the store changes under them (recovery of an unloaded
// inbox, the spoken end of a folder load, a hidden folder, streamlined mode)
// and the settings window they host.
import { afterEach, describe, expect, it, vi } from 'vitest'
import { makeMessage } from '../../../support/mailApiStandIn'
import { api, installStoreHooks, installViewHooks, realTurn, settle, signIn, standIn, startStores, type Stores } from '../../stores/storeKit'

const announce = vi.hoisted(() => vi.fn())
vi.mock('../../../../src/a11y/useAccessibility', async (original) => ({
  ...(await original<typeof import('../../../../src/a11y/useAccessibility')>()),
  announceToScreenReader: announce,
}))

installStoreHooks()
// The inbox brings the message detail and the file list.
const harness = installViewHooks(() => import('../../../../src/views/inbox/EmailInbox.vue'))
afterEach(() => announce.mockReset())

async function mountInbox(stores: Stores) {
  void stores
  return harness.mount()
}

async function signedInStore() {
  const stores = await startStores()
  await signIn(stores, 'ada@example.test')
  await settle()
  return stores
}

const spoken = () => announce.mock.calls.map((call) => call[0] as string)
const mailboxFetches = () => standIn.requests.filter((r) => r.path === '/api/sidecar/auth/bootstrap' && r.query.include_mailbox === 'true')

/** Signed in as at start-up: the session restored, no mailbox shown yet. */
async function restoredStore() {
  const stores = await startStores()
  api.setMailToken(standIn.addSession('ada@example.test', 'other').token)
  await stores.accounts.checkAuthStatus()
  await settle()
  expect(stores.accounts).toMatchObject({ isAuthenticated: true })
  expect(stores.mailbox).toMatchObject({ currentMailboxLoaded: false, filteredMessages: [] })
  return stores
}

describe('inbox recovery', () => {
  it('shows the loading state for an unloaded empty inbox and reloads it once, forced', async () => {
    const stores = await restoredStore()
    const before = mailboxFetches().length
    const view = await mountInbox(stores)
    expect(view.text()).toContain('Loading messages...')
    await settle()
    expect(mailboxFetches().length - before).toBe(1)
    expect(view.findAll('[role="row"]')).toHaveLength(25)
    expect(spoken()).toContain('25 messages shown in Inbox.')
  })

  it('does not ask again and again for an inbox that fails to load', async () => {
    const stores = await restoredStore()
    standIn.script('POST /api/sidecar/auth/bootstrap', { status: 503, body: { detail: 'Mail server down' } })
    standIn.script('GET /api/sidecar/auth/accounts/*', { status: 503, body: { detail: 'Mail server down' } })
    const before = mailboxFetches().length
    await mountInbox(stores)
    await settle()
    await settle()
    expect(mailboxFetches().length - before).toBe(1)
    expect(harness.errors.mock.calls.filter((call) => call[0] === 'Failed to recover inbox load:')).toHaveLength(1)
  })
})

describe('the end of a folder load', () => {
  it('is spoken once for a folder opened from the sidebar, not for a refresh', async () => {
    const stores = await signedInStore()
    const view = await mountInbox(stores)
    await view.find('button[aria-label="Sent messages"]').trigger('click')
    await settle()
    expect(spoken().filter((text) => text === '25 messages shown in Sent.')).toHaveLength(1)

    announce.mockReset()
    void stores.mailbox.refreshMessages()
    await settle()
    expect(spoken().filter((text) => text.includes('messages shown'))).toEqual([])
    expect(spoken()).toContain('Mailbox updated')
  })
})

describe('a refresh under the focused row', () => {
  it.each([
    ['a row that stays on the page keeps focus and the tab stop', 3, 'message-row-inbox-4'],
    ['a row pushed to the next page leaves its place focused, not the page', 24, 'message-row-inbox-23'],
  ])('%s', async (_case, index, focusedId) => {
    const stores = await signedInStore()
    const view = await mountInbox(stores)
    const row = view.findAll<HTMLElement>('[role="row"]')[index].element
    row.focus()
    const fresh = [1, 2].map((n) => ({ ...makeMessage('inbox', 0), id: `new-${n}`, subject: `New ${n}` }))
    standIn.folders.get('inbox')!.unshift(...fresh)
    void stores.mailbox.refreshMessages()
    await settle()
    expect(document.activeElement?.id).toBe(focusedId)
    expect(document.activeElement?.getAttribute('tabindex')).toBe('0')
    expect(view.findAll('[role="row"][tabindex="0"]')).toHaveLength(1)
  })
})

describe('a refresh that replaces the whole page', () => {
  it.each([
    ['focus outside the list: the new rows are drawn in the old rows\' elements', false],
    ['focus in the list: the rows are drawn anew and focus keeps its place', true],
  ])('%s', async (_case, focusInList) => {
    const stores = await signedInStore()
    const view = await mountInbox(stores)
    const before = view.findAll<HTMLElement>('[role="row"]').map((row) => row.element)
    if (focusInList) before[5].focus()
    else view.find<HTMLElement>('button[aria-label="Sent messages"]').element.focus()
    const fresh = Array.from({ length: 25 }, (_, n) => ({ ...makeMessage('inbox', n), id: `fresh-${n}`, subject: `Fresh ${n}`, attachments: [] }))
    standIn.folders.get('inbox')!.splice(0, Infinity, ...fresh)
    void stores.mailbox.refreshMessages()
    await settle()

    const rows = view.findAll<HTMLElement>('[role="row"]').map((row) => row.element)
    expect(rows.map((row) => row.id)).toEqual(fresh.map((m) => `message-row-${m.id}`))
    for (const [i, row] of rows.entries()) {
      expect(row.getAttribute('aria-label')).toContain('subject: Fresh ' + i)
      expect(row.querySelector('.message-subject')!.id).toBe(`message-fresh-${i}-subject`)
      expect(row.querySelector('.message-subject')!.textContent).toBe(`Fresh ${i}`)
      expect(row.getAttribute('aria-describedby')).toBe(`message-fresh-${i}-state message-fresh-${i}-snippet`)
      expect(row.querySelector('.message-clip')).toBeNull()
      expect(row.dataset.index).toBe(String(i))
    }
    expect(rows.filter((row, i) => row === before[i])).toHaveLength(focusInList ? 0 : 25)
    if (focusInList) {
      expect(document.activeElement).toBe(rows[5])
      expect(rows[5].getAttribute('tabindex')).toBe('0')
    }
    expect(view.findAll('[role="row"][tabindex="0"]')).toHaveLength(1)
  })
})

describe('message rows', () => {
  it('name no region that is not on the page, also for the message a reply leaves selected', async () => {
    const stores = await signedInStore()
    await mountInbox(stores)
    // A reply leaves its message selected, the list shown behind the composer.
    stores.compose.startReply(await stores.messageActions.selectMessage(stores.mailbox.filteredMessages[1]!.id))
    await settle()
    const rows = [...document.querySelectorAll<HTMLElement>('#message-list-region [role="row"]')]
    expect(rows.length).toBeGreaterThan(1)
    for (const row of rows) {
      const controlled = row.getAttribute('aria-controls')
      if (controlled) expect(document.getElementById(controlled), controlled).not.toBeNull()
    }
  })
})

describe('deleting a row', () => {
  it('moves it to the trash, and from the trash asks before deleting it for good', async () => {
    const stores = await signedInStore()
    await mountInbox(stores)
    const { closeDialog, dialogState } = await import('../../../../src/services/dialog')
    const deleteFirstRow = async () => {
      const row = document.querySelector<HTMLElement>('#message-list-region [role="row"]')!
      row.dispatchEvent(new KeyboardEvent('keydown', { key: 'd', bubbles: true }))
      await realTurn()
      const question = dialogState.options?.description
      closeDialog({ confirmed: true, value: '' })
      await settle()
      return question
    }
    const id = stores.mailbox.filteredMessages[0]!.id
    expect(await deleteFirstRow()).toMatch(/^The message from .+ will be moved to trash\.$/)
    await stores.mailbox.openFolder('trash')
    await settle()
    expect(stores.mailbox.filteredMessages[0]!.id).toBe(id)
    expect(await deleteFirstRow()).toMatch(/^The message from .+ will be deleted permanently\.$/)
    const deletes = standIn.requests.filter((r) => r.method === 'DELETE')
    expect(deletes.map((r) => [r.path.endsWith(`/messages/${id}`), r.query.folder])).toEqual([
      [true, 'inbox'],
      [true, 'trash'],
    ])
  })
})

describe('sidebar', () => {
  it('returns to the inbox when the open folder is hidden from the sidebar', async () => {
    const stores = await signedInStore()
    const { setSidebarFolderVisibility } = await import('../../../../src/a11y/useAccessibility')
    const view = await mountInbox(stores)
    await stores.mailbox.openFolder('spam')
    await settle()
    setSidebarFolderVisibility('spam', false)
    await settle()
    expect(stores.mailbox.currentFolder).toBe('inbox')
    expect(spoken()).toContain('That folder was hidden from the sidebar. Inbox is now open.')
    expect(view.find('button[aria-label^="Spam"]').exists()).toBe(false)
  })

  it('opens a fresh settings window for every request and resets the tab when it closes', async () => {
    const stores = await signedInStore()
    const view = await mountInbox(stores)
    // Without motion the window goes at once when closed.
    const { settings } = await import('../../../../src/a11y/accessibilitySettings')
    settings.value.reduceMotion = true
    const settingsWindow = () => document.querySelector<HTMLElement>('.settings-dialog')
    const shownTab = () => settingsWindow()?.querySelector('.settings-tabs [aria-selected="true"]')?.id
    window.dispatchEvent(new CustomEvent('ostrafen:open-settings', { detail: { tab: 'guide' } }))
    await realTurn()
    const first = settingsWindow()
    expect(shownTab()).toBe('guide-tab')
    window.dispatchEvent(new CustomEvent('ostrafen:open-settings', { detail: { tab: 'appearance' } }))
    await realTurn()
    expect(settingsWindow()).not.toBe(first)
    expect(shownTab()).toBe('appearance-tab')
    settingsWindow()!.querySelector<HTMLButtonElement>('button[aria-label="Close settings dialog"]')!.click()
    await realTurn()
    expect(settingsWindow()).toBeNull()
    await view.find('button[aria-label="Open general settings"]').trigger('click')
    await realTurn()
    expect(shownTab()).toBe('account-tab')
    harness.unmount()
    window.dispatchEvent(new CustomEvent('ostrafen:open-settings', { detail: { tab: 'guide' } }))
    await realTurn()
    expect(settingsWindow()).toBeNull()
  })
})

describe('the search field', () => {
  it('keeps a blank being typed when the search of the text before it comes back', async () => {
    const stores = await signedInStore()
    const view = await mountInbox(stores)
    const field = view.find<HTMLInputElement>('#email-search')
    await field.setValue('Message ')
    expect(stores.mailbox.searchQuery).toBe('Message ')
    await settle()
    expect(standIn.requests.filter((r) => r.query.query === 'Message')).toHaveLength(1)
    expect(field.element.value).toBe('Message ')
    await field.setValue('Message 2')
    await settle()
    expect(field.element.value).toBe('Message 2')
    expect(spoken().at(-1)).toMatch(/^Showing results for Message 2 in Inbox\./)
  })
})

describe('streamlined mode', () => {
  it('at mount clears the search, hides the sidebar and opens the inbox', async () => {
    const stores = await signedInStore()
    await stores.mailbox.openFolder('sent')
    await stores.mailbox.searchMessages('Message 2')
    await settle()
    localStorage.setItem('ostrafen-mailbox-view', JSON.stringify({ streamlinedMode: true }))
    const view = await mountInbox(stores)
    await settle()
    expect(stores.mailbox).toMatchObject({ currentFolder: 'inbox', searchQuery: '', showSidebar: false })
    expect(view.find('[role="toolbar"][aria-label="Essential email actions"]').exists()).toBe(true)
    expect(view.find('#email-search').exists()).toBe(false)
  })
})
