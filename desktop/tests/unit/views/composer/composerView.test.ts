// The composer view over the store and the stand-in: the questions it asks
// before work is lost, what Send and Save Draft hand the store, and that a
// failed send or save leaves the composer open with its content.
import { describe, expect, it, vi } from 'vitest'
import { installStoreHooks, installViewHooks, runFor, settle, signIn, standIn, startStores, type Stores } from '../../stores/storeKit'

installStoreHooks()
const view = installViewHooks(() => import('../../../../src/views/composer/EmailComposer.vue'))

type DialogModule = typeof import('../../../../src/services/dialog')
let dialogs: DialogModule

async function openComposer(fields: { to?: string; subject?: string; body?: string } = {}) {
  const stores = await startStores()
  await signIn(stores, 'ada@example.test')
  await settle()
  dialogs = await import('../../../../src/services/dialog')
  stores.compose.startComposing(fields.to ?? '', fields.subject ?? '', fields.body ?? '')
  await view.mount()
  await runFor(50)
  return stores
}

const button = (name: string) =>
  [...document.querySelectorAll<HTMLButtonElement>('.email-composer button')].find(
    (b) => (b.getAttribute('aria-label') ?? b.textContent?.trim()) === name,
  )!

async function press(name: string) {
  button(name).click()
  await runFor(20)
}

/** The open question, answered; null when none was asked. */
async function answer(confirmed: boolean) {
  const asked = dialogs.dialogState.options
  if (asked) dialogs.closeDialog({ confirmed, value: '' })
  await runFor(50)
  return asked
}

function attach(files: File[]) {
  const input = document.querySelector<HTMLInputElement>('.email-composer input[type="file"]')!
  Object.defineProperty(input, 'files', { value: files, configurable: true })
  input.dispatchEvent(new Event('change'))
}

const sends = () => standIn.outbox.filter((entry) => entry.kind === 'send')

describe('questions before work is lost', () => {
  it.each([
    { case: 'closing an empty draft', name: 'Close composer', fields: {}, asked: null },
    {
      case: 'closing a draft with a subject',
      name: 'Close composer',
      fields: { subject: 'Plans' },
      asked: {
        title: 'Discard unsaved draft?',
        description: 'Your unsaved text, attachments, and any recorded audio preview will be lost.',
        confirmLabel: 'Discard draft',
        cancelLabel: 'Keep editing',
        priority: 'danger',
      },
    },
    {
      case: 'discarding an empty draft',
      name: 'Discard this draft',
      fields: {},
      asked: {
        title: 'Discard this draft?',
        description:
          'This draft will be closed and its unsaved text, attachments, and any recorded audio preview will be lost.',
        confirmLabel: 'Discard draft',
        cancelLabel: 'Keep draft',
        priority: 'danger',
      },
    },
  ])('$case asks $asked.title', async ({ name, fields, asked }) => {
    const stores = await openComposer(fields)
    await press(name)
    const question = await answer(false)
    if (!asked) {
      expect(question).toBeNull()
      expect(stores.compose.isComposing).toBe(false)
      return
    }
    expect(question).toMatchObject(asked)
    // Declined: nothing changes.
    expect(stores.compose).toMatchObject({ isComposing: true, currentDraft: { subject: fields.subject ?? '' } })
    await press(name)
    await answer(true)
    expect(stores.compose.isComposing).toBe(false)
  })

  it('an attachment alone counts as unsaved work', async () => {
    const stores = await openComposer()
    attach([new File(['x'], 'a.txt', { type: 'text/plain' })])
    await press('Close composer')
    expect((await answer(false))?.title).toBe('Discard unsaved draft?')
    expect(stores.compose.isComposing).toBe(true)
  })
})

describe('focus on closing', () => {
  it.each([
    ['returns to the element that opened the composer', true, 'opener'],
    // A reply closes the message (and its Reply button) as the composer opens.
    ['goes to the mailbox when nothing held focus on opening', false, 'main-content'],
  ])('%s', async (_name, openerFocused, expected) => {
    document.body.insertAdjacentHTML('beforeend', '<main id="main-content" tabindex="-1"><button id="opener">Compose</button></main>')
    if (openerFocused) document.getElementById('opener')!.focus()
    await openComposer()
    expect(document.activeElement?.id).toBe('compose-to')
    view.unmount()
    expect(document.activeElement?.id).toBe(expected)
  })
})

describe('sending and saving', () => {
  it('checks every address field on Send and keeps the draft when one fails', async () => {
    const stores = await openComposer({ to: 'bo@example.test, ada@example', subject: 'Plans' })
    const { dispatchComposerCommand } = await import('../../../../src/services/composerCommands')
    // Send is allowed until the field is checked; the check then stops it.
    dispatchComposerCommand('send')
    await runFor(50)
    expect(document.getElementById('error-to')?.textContent).toBe('Invalid email address: ada@example')
    expect(sends()).toHaveLength(0)
    expect(stores.compose.isComposing).toBe(true)
  })

  it('sends chosen files as Base64 records, the same file twice when chosen twice, and closes', async () => {
    const stores = await openComposer({ to: 'bo@example.test', subject: 'Plans', body: 'See attached.' })
    const file = new File(['hello'], 'notes.TXT', { type: '' })
    attach([file])
    attach([file])
    await runFor(20)
    expect(stores.status.statusMessage).toBe('1 attachment added')
    expect(document.querySelectorAll('.attachment-item')).toHaveLength(2)
    await press('Send email')
    // The files are read by the page's file reader, which takes real turns: a busy machine needs more of them.
    for (let i = 0; i < 50 && !sends().length; i++) await runFor(20)
    await runFor(100)
    const record = { filename: 'notes.TXT', mime_type: 'text/plain', data: 'aGVsbG8=' }
    expect(sends().at(-1)?.request).toMatchObject({ to: 'bo@example.test', subject: 'Plans', attachments: [record, record] })
    expect(stores.compose.isComposing).toBe(false)
  })

  it('an attachment that cannot be read ends the send with the composer open and says why', async () => {
    const stores = await openComposer({ to: 'bo@example.test', subject: 'Plans', body: 'Text' })
    vi.stubGlobal('FileReader', undefined)
    attach([new File(['x'], 'a.pdf')])
    await press('Send email')
    await runFor(100)
    expect(sends()).toHaveLength(0)
    expect(view.errors.mock.calls.map((call) => call[0])).toContain('Failed to send email:')
    expect(stores.compose).toMatchObject({ isComposing: true, currentDraft: { subject: 'Plans', body: 'Text' } })
    expect(stores.status).toMatchObject({ statusMessage: 'Failed to send email: This device cannot read attachments yet.' })
    expect(document.querySelectorAll('.attachment-item')).toHaveLength(1)
  })

  it('saves a draft without checking the fields and stays open; a refused save keeps it too', async () => {
    const stores = await openComposer({ to: 'not an address', body: 'Half a thought' })
    await press('Save as draft')
    await runFor(200)
    expect(standIn.outbox.at(-1)).toMatchObject({ kind: 'draft', request: { to: 'not an address', subject: '(No subject)' } })
    expect(stores.compose).toMatchObject({ isComposing: true })
    expect(stores.status).toMatchObject({ statusMessage: 'Draft saved' })

    standIn.script('POST /api/imap/drafts/save', { status: 500, body: { detail: 'Mailbox full' } })
    await press('Save as draft')
    await runFor(200)
    expect(stores.compose).toMatchObject({ isComposing: true })
    expect(stores.status).toMatchObject({ statusMessage: 'Failed to save draft: Mailbox full' })
    expect(stores.compose.currentDraft.body).toBe('Half a thought')
  })
})

describe('dictation', () => {
  class FakeRecognition {
    static last: FakeRecognition | null = null
    continuous = false
    interimResults = true
    lang = ''
    maxAlternatives = 0
    onresult: ((event: unknown) => void) | null = null
    onerror: ((event: unknown) => void) | null = null
    onend: (() => void) | null = null
    constructor() {
      FakeRecognition.last = this
    }
    start() {}
    stop() {}
    abort() {}
  }

  const heard = (text: string) => ({ resultIndex: 0, results: [Object.assign([{ transcript: text }], { isFinal: true })] })

  it('puts what is heard into the subject after its text, with a blank between', async () => {
    vi.stubGlobal('SpeechRecognition', FakeRecognition)
    const stores = await openComposer({ subject: 'Hello' })
    const subject = document.getElementById('compose-subject') as HTMLInputElement
    await press('Dictate Subject')
    expect(document.activeElement).toBe(subject)
    subject.setSelectionRange(5, 5)
    FakeRecognition.last!.onresult!(heard('  dear   world '))
    await runFor(20)
    expect(stores.compose.currentDraft.subject).toBe('Hello dear world')
    expect(button('Stop Subject Dictation').getAttribute('aria-pressed')).toBe('true')
  })

  it('without speech recognition points to the system dictation', async () => {
    vi.stubGlobal('SpeechRecognition', undefined)
    vi.stubGlobal('webkitSpeechRecognition', undefined)
    await openComposer()
    expect(document.querySelector('.composer-dictation')?.textContent).toContain(
      'This runtime does not expose in-app speech recognition, so use your operating system dictation for free speech to text.',
    )
    await press('Dictate Message')
    expect(document.querySelector('.composer-dictation-message')?.textContent).toBe(
      'In-app speech recognition is unavailable here. Use your system dictation.',
    )
  })
})
