// The message detail over a small store: the full fetch of a preview and its
// retry, the body it opens with, renderings that overtake each other,
// confirmations that follow only a confirmed change, the toolbar's buttons
// by folder and the delayed reading aloud.
import { flushPromises, mount, type VueWrapper } from '@vue/test-utils'
import { createPinia, defineStore, setActivePinia } from 'pinia'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { reactive, toRefs } from 'vue'
import { settings } from '../../../../src/a11y/accessibilitySettings'
import { isScreenReaderActive } from '../../../../src/a11y/useAccessibility'
import { normalizeMessage, type MailMessage } from '../../../../src/mail/pager/normalize'

const announce = vi.hoisted(() => vi.fn())
vi.mock('../../../../src/a11y/useAccessibility', async (original) => ({
  ...(await original<typeof import('../../../../src/a11y/useAccessibility')>()),
  announceToScreenReader: announce,
}))

// Inline image bytes arrive when the test says so.
const downloads = vi.hoisted(() => [] as { id: string; resolve: (bytes: ArrayBuffer) => void }[])
vi.mock('../../../../src/mail/attachments', async (original) => ({
  ...(await original<typeof import('../../../../src/mail/attachments')>()),
  downloadAttachmentBytes: (body: { message_id: string }) =>
    new Promise<ArrayBuffer>((resolve) => downloads.push({ id: body.message_id, resolve })),
}))

const message = (fields: Partial<MailMessage> & { id: string }): MailMessage =>
  normalizeMessage({ subject: `Subject ${fields.id}`, from: 'Ada Example <ada@example.test>', to: 'me@example.test', ...fields })

/** The store that owns each member the view uses. */
const OWNER: Record<string, string> = {
  selectedMessageId: 'messageActions',
  selectedMessageAccountId: 'messageActions',
  currentMessage: 'messageActions',
  ensureMessageLoaded: 'messageActions',
  toggleStarred: 'messageActions',
  markAsRead: 'messageActions',
  markAsUnread: 'messageActions',
  archiveMessage: 'messageActions',
  markAsSpam: 'messageActions',
  deleteMessage: 'messageActions',
  closeMessage: 'messageActions',
  getSenderName: 'messageActions',
  getSenderEmail: 'messageActions',
  loading: 'mailbox',
  currentFolder: 'mailbox',
  activeAccountId: 'accounts',
  calendarSyncEnabled: 'calendar',
  importInviteToTargetCalendar: 'calendar',
  getConfiguredCalendarDestination: 'calendar',
  isCalendarInviteSourceAllowed: 'calendar',
  startReply: 'compose',
  startForward: 'compose',
  showStatus: 'status',
}

function makeStore() {
  const state = reactive({
    selectedMessageId: null as string | null,
    selectedMessageAccountId: null as string | null,
    currentMessage: null as MailMessage | null,
    loading: false,
    currentFolder: 'inbox',
    activeAccountId: 'gmail:me@example.test',
    calendarSyncEnabled: false,
  })
  const calls = {
    ensureMessageLoaded: vi.fn(async (_id: string, _options: unknown): Promise<MailMessage> => {
      throw new Error('HTTP 503: {"detail":"Mailbox busy"}')
    }),
    toggleStarred: vi.fn(async () => true),
    markAsRead: vi.fn(async () => true),
    markAsUnread: vi.fn(async () => true),
    archiveMessage: vi.fn(async () => true),
    markAsSpam: vi.fn(async () => true),
    deleteMessage: vi.fn(async () => true),
    startReply: vi.fn(),
    startForward: vi.fn(),
    closeMessage: vi.fn(),
    showStatus: vi.fn(),
    importInviteToTargetCalendar: vi.fn(),
  }
  const helpers = {
    getSenderName: (from: string) => from.replace(/\s*<.*>$/, ''),
    getSenderEmail: (from: string) => /<(.*)>/.exec(from)?.[1] ?? from,
    getConfiguredCalendarDestination: () => ({ accountId: null, calendarId: null }),
    isCalendarInviteSourceAllowed: () => false,
  }
  // Made first under the stores' own ids, so that the view is handed these.
  // Refs of the same state: the view reads what the test writes.
  const refs = toRefs(state)
  const members: Record<string, unknown> = { ...refs, ...calls, ...helpers }
  const byStore = new Map<string, Record<string, unknown>>()
  for (const [name, member] of Object.entries(members)) {
    const id = OWNER[name]
    byStore.set(id, { ...byStore.get(id), [name]: member })
  }
  for (const [id, storeMembers] of byStore) defineStore(id, () => storeMembers)()
  return { state, calls }
}

let wrapper: VueWrapper | null = null
let kit: ReturnType<typeof makeStore>

beforeEach(() => {
  setActivePinia(createPinia())
  kit = makeStore()
  downloads.length = 0
  settings.value = { ...settings.value, alwaysPreferPlainText: false, autoReadMessage: false, speechRate: 'normal' }
})

afterEach(() => {
  wrapper?.unmount()
  wrapper = null
  announce.mockReset()
  isScreenReaderActive.value = false
  vi.useRealTimers()
})

async function mountDetail() {
  const { default: EmailMessageDetail } = await import('../../../../src/views/detail/EmailMessageDetail.vue')
  wrapper = mount(EmailMessageDetail, { attachTo: document.body })
  await flushPromises()
  return wrapper
}

function show(shown: MailMessage) {
  kit.state.selectedMessageId = shown.id
  kit.state.currentMessage = shown
}

describe('loading the full message', () => {
  it('fetches a preview once, quietly; a failure keeps the preview with its reason and Retry fetches again', async () => {
    show(message({ id: 'p1', is_preview: true, snippet: 'First words' }))
    const view = await mountDetail()
    expect(kit.calls.ensureMessageLoaded).toHaveBeenCalledTimes(1)
    expect(kit.calls.ensureMessageLoaded.mock.calls[0]).toEqual(['p1', { suppressErrorStatus: true, mailboxAccountId: null }])
    const placeholder = view.get('.mail-placeholder')
    expect(placeholder.text()).toContain('First words')
    expect(placeholder.text()).toContain('HTTP 503: {"detail":"Mailbox busy"}')

    kit.calls.ensureMessageLoaded.mockImplementationOnce(async () => {
      const full = message({ id: 'p1', body_text: 'The whole text.' })
      kit.state.currentMessage = full
      return full
    })
    await view.get('.mail-placeholder button').trigger('click')
    await flushPromises()
    expect(kit.calls.ensureMessageLoaded).toHaveBeenCalledTimes(2)
    expect(view.get('.mail-text').text()).toBe('The whole text.')
    // The full record arriving is no second fetch.
    expect(kit.calls.ensureMessageLoaded).toHaveBeenCalledTimes(2)
  })
})

describe('the body a message opens with', () => {
  it.each([
    { case: 'HTML longer than the text', html: '<p>Longer formatted body</p>', text: 'Short', prefer: false, view: '.mail-html' },
    { case: 'HTML not longer than the text', html: '<p>x</p>', text: 'A text body that is longer', prefer: false, view: '.mail-text' },
    { case: 'plain text preferred', html: '<p>Longer formatted body</p>', text: 'Short', prefer: true, view: '.mail-text' },
    { case: 'only HTML, plain text preferred', html: '<p>Only formatted</p>', text: '', prefer: true, view: null },
  ])('$case', async ({ html, text, prefer, view }) => {
    settings.value = { ...settings.value, alwaysPreferPlainText: prefer }
    show(message({ id: 'm1', body_html: html, body_text: text }))
    const detail = await mountDetail()
    if (view) expect(detail.find(view).exists()).toBe(true)
    else expect(detail.find('.mail-html').exists() || detail.find('.mail-text').exists()).toBe(false)
    expect(detail.get('#message-detail-heading').element).toBe(document.activeElement)
    expect(announce).toHaveBeenCalledWith('Reading message from Ada Example. Subject m1.')
  })
})

describe('renderings that overtake each other', () => {
  it('lands only the newest; the older one makes no image URL and the last is released on unmount', async () => {
    const made: string[] = []
    const revoked: string[] = []
    vi.spyOn(URL, 'createObjectURL').mockImplementation(() => {
      made.push(`blob:image-${made.length + 1}`)
      return made.at(-1)!
    })
    vi.spyOn(URL, 'revokeObjectURL').mockImplementation((url) => void revoked.push(url))
    // The left message's image fails on arrival, as it should, with a warning.
    vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const withImage = (id: string) =>
      message({ id, body_html: `<p>${id}-body</p><img src="cid:logo">`, attachments: [{ filename: 'logo.png', mime_type: 'image/png', content_id: '<logo>' }] as never })

    show(withImage('first'))
    const view = await mountDetail()
    show(withImage('second'))
    await flushPromises()
    expect(downloads.map((d) => d.id)).toEqual(['first', 'second'])
    downloads[1].resolve(new ArrayBuffer(4))
    await flushPromises()
    downloads[0].resolve(new ArrayBuffer(4))
    await flushPromises()

    const frame = view.get('iframe.mail-frame')
    expect(frame.attributes('sandbox')).toBe('allow-same-origin allow-popups')
    expect(frame.attributes('srcdoc')).toContain('second-body')
    expect(frame.attributes('srcdoc')).not.toContain('first-body')
    expect(frame.attributes('srcdoc')).toContain('src="blob:image-1"')
    // The first message's image came after it was left: no URL was made for it.
    expect(made).toEqual(['blob:image-1'])
    wrapper!.unmount()
    wrapper = null
    expect(revoked).toEqual(['blob:image-1'])
  })
})

describe('toolbar', () => {
  it('confirms a star or read change only when the store reports it done', async () => {
    show(message({ id: 'm1', body_text: 'Hi', is_starred: false, is_unread: true }))
    const view = await mountDetail()
    kit.calls.toggleStarred.mockResolvedValueOnce(false)
    await view.get('button[aria-label="Star this message"]').trigger('click')
    await flushPromises()
    expect(kit.calls.showStatus).not.toHaveBeenCalled()
    await view.get('button[aria-label="Star this message"]').trigger('click')
    await view.get('button[aria-label="Mark as read"]').trigger('click')
    await flushPromises()
    expect(kit.calls.showStatus.mock.calls).toEqual([
      ['Starred this message.', 'success'],
      ['Marked message as read.', 'success'],
    ])
  })

  it.each([
    { folder: 'inbox', to: 'me@example.test', spam: true, remove: true, replyAll: false },
    { folder: 'spam', to: 'me@example.test, you@example.test', spam: false, remove: true, replyAll: true },
    { folder: 'trash', to: 'me@example.test', spam: false, remove: false, replyAll: false },
  ])('in $folder: Spam $spam, Delete $remove, Reply All $replyAll', async ({ folder, to, spam, remove, replyAll }) => {
    kit.state.currentFolder = folder
    show(message({ id: 'm1', body_text: 'Hi', to }))
    const view = await mountDetail()
    const has = (label: string) => view.find(`button[aria-label="${label}"]`).exists()
    expect([has('Mark this message as spam'), has('Delete this message'), has('Reply to all recipients')]).toEqual([spam, remove, replyAll])
  })
})

describe('reading aloud when a message opens', () => {
  const spoken: string[] = []
  beforeEach(() => {
    spoken.length = 0
    vi.stubGlobal('SpeechSynthesisUtterance', class {
      rate = 1
      onstart: (() => void) | null = null
      constructor(readonly text: string) {}
    })
    Object.defineProperty(window, 'speechSynthesis', {
      configurable: true,
      value: { speak: (u: { text: string }) => spoken.push(u.text), cancel: () => undefined },
    })
  })
  afterEach(() => {
    wrapper?.unmount()
    wrapper = null
    vi.unstubAllGlobals()
    delete (window as unknown as Record<string, unknown>).speechSynthesis
  })

  it.each([
    { case: 'no screen reader, same message', screenReader: false, switchAway: false, reads: true },
    { case: 'a screen reader is active', screenReader: true, switchAway: false, reads: false },
    { case: 'another message opened meanwhile', screenReader: false, switchAway: true, reads: false },
  ])('$case', async ({ screenReader, switchAway, reads }) => {
    vi.useFakeTimers()
    settings.value = { ...settings.value, autoReadMessage: true }
    isScreenReaderActive.value = screenReader
    show(message({ id: 'm1', body_text: 'Hello there.' }))
    await mountDetail()
    if (switchAway) kit.state.selectedMessageId = 'other'
    await vi.advanceTimersByTimeAsync(449)
    expect(spoken).toEqual([])
    await vi.advanceTimersByTimeAsync(1)
    expect(spoken).toEqual(reads ? ['Subject: Subject m1. From: Ada Example. To: me@example.test. Hello there.'] : [])
  })
})
