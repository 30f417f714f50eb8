import { describe, expect, it, vi } from 'vitest'
import { makeMessage } from '../../support/mailApiStandIn'
import { normalizeMessage } from '../../../src/mail/pager/normalize'
import {
  UNIFIED,
  cache,
  debug,
  detailRequests,
  ids,
  installPagerHooks,
  mailRequests,
  range,
  runFor,
  standIn,
  start,
} from './pagerKit'

installPagerHooks()

const fullCopy = (folder: string, index: number, extra: Record<string, unknown> = {}) =>
  normalizeMessage({ ...makeMessage(folder, index, true), ...extra })

describe('opening a message', () => {
  it('shows the preview at once, then the full message, in every copy', async () => {
    const pager = await start()
    await pager.loadFolder('inbox')
    const opening = pager.getMessage('inbox-2')
    expect(pager.currentMessage.value).toMatchObject({ id: 'inbox-2', is_preview: true, body_text: '' })
    const opened = await opening
    expect(opened).toMatchObject({ id: 'inbox-2', is_preview: false, body_text: 'Body of Message 2 in inbox.' })
    expect(pager.currentMessage.value).toBe(opened)
    expect(pager.messages.value[1]).toBe(opened)
    expect(detailRequests().map((r) => [r.path, r.query.folder])).toEqual([[`${UNIFIED}/inbox-2`, 'inbox']])
    // Opening it again needs nothing more.
    await pager.getMessage('inbox-2')
    expect(detailRequests()).toHaveLength(1)
  })

  it('opens a message cached within 24 hours with no request, filling the shown pages and every snapshot', async () => {
    const pager = await start()
    await cache.setMessage(fullCopy('inbox', 1), 'inbox/inbox-2')
    await pager.loadFolder('inbox')
    await pager.searchMessages('Message 2')
    expect(pager.messages.value.find((m) => m.id === 'inbox-2')?.is_preview).toBe(true)
    const opened = await pager.getMessage('inbox-2')
    expect(opened.body_text).toBe('Body of Message 2 in inbox.')
    expect(detailRequests()).toEqual([])
    expect(pager.messages.value.find((m) => m.id === 'inbox-2')).toBe(opened)
    const inbox = await pager.getCachedMailboxSnapshot('inbox')
    expect(inbox!.messages.find((m) => m.id === 'inbox-2')?.body_text).toBe('Body of Message 2 in inbox.')
  })

  it('loads again a full message whose attachments were counted but not listed', async () => {
    const pager = await start()
    await cache.setMessage(fullCopy('inbox', 0, { attachment_count: 2, attachments: [] }), 'inbox/inbox-1')
    await pager.loadFolder('inbox')
    await pager.loadFullMessage('inbox-1')
    expect(detailRequests()).toHaveLength(0)
    await pager.loadFullMessage('inbox-1', { attachmentInventory: true })
    expect(detailRequests()).toHaveLength(1)
  })

  it('puts the id into the path as one segment', async () => {
    const pager = await start()
    standIn.folders.get('inbox')!.unshift({ ...makeMessage('inbox', 0, false), id: 'a/b?c#d..' })
    await pager.loadFolder('inbox')
    const opened = await pager.getMessage('a/b?c#d..')
    expect(opened.id).toBe('a/b?c#d..')
    expect(detailRequests().map((r) => [r.path, r.query])).toEqual([[`${UNIFIED}/a%2Fb%3Fc%23d..`, { folder: 'inbox' }]])
    expect(await pager.deleteMessage('a/b?c#d..')).toBe(true)
    expect(mailRequests().at(-1)).toMatchObject({ method: 'DELETE', path: '/api/imap/messages/a%2Fb%3Fc%23d..', query: { folder: 'inbox' } })
  })

  it.each([
    ['a missing message', { status: 500, body: { detail: 'Message 7 not found' } }, 'HTTP 500: {"detail":"Message 7 not found"}'],
    [
      'previews everywhere',
      null,
      'Provider returned message preview instead of full content. Please try again.',
    ],
  ])('fails with %s and keeps the preview open', async (_name, reply, text) => {
    const pager = await start({ previewOnlyDetail: reply === null })
    await pager.loadFolder('inbox')
    if (reply) standIn.script(`GET ${UNIFIED}/*`, reply)
    await expect(pager.getMessage('inbox-7')).rejects.toThrow(text)
    expect(pager.error.value).toBe(reply ? text : null)
    expect(pager.currentMessage.value).toMatchObject({ id: 'inbox-7', is_preview: true })
    expect(detailRequests().map((r) => r.query.folder ?? 'none')).toEqual(['inbox', 'none'])
  })

  it('loads pages 6 to 10 in full three at a time when page 10 opens, and only once', async () => {
    const pager = await start({ messagesPerFolder: 300 })
    let running = 0
    let most = 0
    vi.stubGlobal('fetch', async (input: RequestInfo | URL, init?: RequestInit) => {
      const detail = String(input).includes(`${UNIFIED}/`)
      running += detail ? 1 : 0
      most = Math.max(most, running)
      try {
        return await standIn.fetch(input, init)
      } finally {
        running -= detail ? 1 : 0
      }
    })
    standIn.script(`GET ${UNIFIED}/*`, { delayMs: 5 })
    await pager.loadFolder('inbox')
    await pager.goToPage(10)
    await runFor(3_000, 5)
    const loaded = detailRequests().map((r) => r.path.slice(UNIFIED.length + 1))
    expect(loaded.sort()).toEqual(range('inbox', 126, 250).sort())
    expect(most).toBe(3)
    await pager.goToPage(9)
    await pager.goToPage(10)
    await runFor(500, 50)
    expect(detailRequests()).toHaveLength(125)
    expect(debug).not.toHaveBeenCalledWith('[Email] Background message hydration skipped:', expect.anything())
  })
})

describe('ids numbered per folder', () => {
  // IMAP numbers messages per folder: "7" in the inbox and "7" in Sent are two messages.
  const inboxSeven = () => normalizeMessage({ ...makeMessage('inbox', 0, true), id: '7', body_text: 'Inbox body.' })
  const sentSeven = { ...makeMessage('sent', 0, true), id: '7', body_text: 'Sent body.' }

  it('never opens a cached or shown message of another folder under the same id', async () => {
    const pager = await start()
    await cache.setMessage(inboxSeven(), 'inbox/7')
    await pager.loadFolder('sent')
    standIn.script(`GET ${UNIFIED}/7`, { body: sentSeven })
    const opened = await pager.getMessage('7')
    expect(opened.body_text).toBe('Sent body.')
    expect(detailRequests().map((r) => r.query.folder)).toEqual(['sent'])
    expect((await cache.getMessage('inbox/7'))?.body_text).toBe('Inbox body.')
    expect((await cache.getMessage('sent/7'))?.body_text).toBe('Sent body.')
  })

  it('does not ask for the inbox copy when the folder read fails', async () => {
    const pager = await start()
    await pager.loadFolder('sent')
    standIn.script(`GET ${UNIFIED}/7`, { status: 500, body: { detail: 'Message 7 not found' } })
    await expect(pager.getMessage('7')).rejects.toThrow('Message 7 not found')
    expect(standIn.requests.filter((r) => r.path.endsWith('/7')).map((r) => r.query.folder)).toEqual(['sent'])
  })

  it('keeps one cache entry per message where ids are the whole mailbox\'s', async () => {
    const pager = await start({ provider: 'gmail' })
    await pager.loadFolder('inbox')
    await pager.getMessage('inbox-2')
    expect(await cache.getMessage('inbox-2')).not.toBeNull()
  })
})

describe('flag actions', () => {
  it('keeps a starred message in "unread", takes a read one off, and lowers the estimate', async () => {
    const pager = await start()
    await pager.loadFolder('unread')
    const estimate = pager.totalMessagesEstimate.value
    expect(await pager.starMessage('unread-1')).toBe(true)
    expect(pager.messages.value[0]).toMatchObject({ id: 'unread-1', is_starred: true })
    expect(pager.messages.value[0].labels).toContain('STARRED')
    expect(await pager.markAsRead('unread-1')).toBe(true)
    expect(ids(pager.messages.value)).not.toContain('unread-1')
    expect(pager.totalMessagesEstimate.value).toBe(estimate - 1)
    const posts = mailRequests().filter((r) => r.method === 'POST')
    expect(posts.map((r) => [r.path, JSON.parse(r.body)])).toEqual([
      ['/api/imap/messages/star', { message_id: 'unread-1', folder: 'unread' }],
      ['/api/imap/messages/mark-read', { message_id: 'unread-1', folder: 'unread' }],
    ])
  })

  it.each([
    ['answers success false', { status: 200, body: { success: false } }, false],
    ['fails with 500', { status: 500, body: { detail: 'Lost connection' } }, 'HTTP 500: {"detail":"Lost connection"}'],
  ])('changes no copy when the service %s', async (_name, reply, outcome) => {
    const pager = await start()
    await pager.loadFolder('inbox')
    await pager.getMessage('inbox-2')
    const pages = pager.pageCache.value
    const open = pager.currentMessage.value
    standIn.script('POST /api/imap/messages/star', reply)
    const star = pager.starMessage('inbox-2')
    if (outcome === false) expect(await star).toBe(false)
    else await expect(star).rejects.toThrow(outcome as string)
    expect(pager.pageCache.value).toBe(pages)
    expect(pager.currentMessage.value).toBe(open)
    expect((await cache.getMessage('inbox/inbox-2'))?.is_starred).toBe(false)
    await runFor(200, 50)
    expect(mailRequests().filter((r) => r.method === 'GET' && r.path === UNIFIED)).toHaveLength(1)
  })
})

describe('moving and deleting', () => {
  it('drops the snapshots of the account on screen, so a deleted message does not come back', async () => {
    const pager = await start({ provider: 'yahoo' })
    // Another address is signed in by default: the account's snapshots file under their own namespace.
    localStorage.setItem('ostrafen_user_email', 'someone@else.test')
    const shared = { ...makeMessage('inbox', 0, false), id: 'shared-1', is_unread: true, labels: ['INBOX', 'UNREAD'] }
    standIn.folders.get('inbox')!.unshift(shared)
    standIn.folders.get('unread')!.unshift({ ...shared })
    const account = 'acct:yahoo%3Ame%40example.test'
    await pager.loadFolder(`${account}:unread`)
    await pager.loadFolder(`${account}:inbox`)
    await runFor(200, 50)
    await pager.getMessage('shared-1')
    const estimate = pager.totalMessagesEstimate.value

    expect(await pager.deleteMessage('shared-1')).toBe(true)
    expect(ids(pager.messages.value)).not.toContain('shared-1')
    expect(pager.totalMessagesEstimate.value).toBe(estimate - 1)
    expect(pager.currentMessage.value).toBeNull()
    const reopened = await pager.loadFolder(`${account}:unread`, 25, null, { preferCache: true, skipNetworkIfFresh: true })
    expect(ids(reopened!.messages)).not.toContain('shared-1')
    expect(ids(reopened!.messages)[0]).toBe('unread-1')
  })

  it('archives only after the service moved the message', async () => {
    const pager = await start()
    await pager.loadFolder('inbox')
    standIn.script('POST /api/imap/messages/archive', { status: 200, body: { success: false }, times: 1 })
    expect(await pager.archiveMessage('inbox-1')).toBe(false)
    expect(ids(pager.messages.value)[0]).toBe('inbox-1')
    expect(await pager.archiveMessage('inbox-1')).toBe(true)
    expect(ids(pager.messages.value)).toEqual(range('inbox', 2, 25))
    await runFor(3_000, 50)
    // The warm-up reloads the folders from the service, two at a time.
    expect(mailRequests().filter((r) => r.path === UNIFIED).map((r) => r.query.folder)).toEqual(
      expect.arrayContaining(['sent', 'drafts', 'starred', 'unread', 'spam', 'archive', 'trash']),
    )
  })
})

describe('sending and mailbox data', () => {
  it('sends, saves drafts where the family has the route, and loads profile and labels', async () => {
    const pager = await start()
    const request = { to: 'you@example.test', subject: 'Hi', body: 'Hello', is_html: false }
    expect(await pager.sendEmail(request)).toMatchObject({ success: true })
    expect(await pager.saveDraft(request)).toMatchObject({ success: true })
    expect(standIn.outbox.map((o) => [o.kind, o.request])).toEqual([
      ['send', request],
      ['draft', request],
    ])
    expect(await pager.loadProfile()).toMatchObject({ email: 'me@example.test' })
    expect(pager.userProfile.value).toMatchObject({ email: 'me@example.test' })
    expect((await pager.loadLabels()).map((l) => l.id)).toContain('INBOX')
    expect(pager.labels.value.map((l) => l.id)).toContain('INBOX')

    const gmail = await start({ provider: 'gmail' })
    await expect(gmail.saveDraft(request)).rejects.toThrow('HTTP 404: {"detail":"Not Found"}')
  })
})

describe('pools and texts', () => {
  it('keeps the richest copy of a message for local search, and marks pooled copies with their folder', async () => {
    const pager = await start()
    await pager.loadFolder('sent')
    await pager.getMessage('sent-1')
    pager.currentMessage.value = null
    await pager.loadFolder('inbox')
    await pager.loadFolder('drafts')
    await pager.searchMessages('Message 1', { folder: 'sent' })
    expect(pager.messages.value.find((m) => m.id === 'sent-1')?.is_preview).toBe(true)
    const pool = pager.getSearchMatchPool('sent')
    expect(pool.find((m) => m.id === 'sent-1')).toMatchObject({ body_text: 'Body of Message 1 in sent.', snippet: 'Snippet of Message 1 in sent' })
    expect(pool).toHaveLength(50)
    const sentAndDrafts = pager.getCachedSentDraftMessagesForCorrespondents()
    expect(sentAndDrafts).toHaveLength(50)
    expect(sentAndDrafts.find((m) => m.id === 'drafts-3')?.mailbox_source_folder).toBe('drafts')
    expect(sentAndDrafts.find((m) => m.id === 'sent-3')?.mailbox_source_folder).toBe('sent')
  })

  it.each([
    ['Ada Example <ada@example.test>', 'Ada Example', 'ada@example.test'],
    ['  "Ben Sample"   <ben@example.test>', 'Ben Sample', 'ben@example.test'],
    ['"Doe, John" <john@example.com>', 'Doe, John', 'john@example.com'],
    ['cleo@example.test', 'cleo@example.test', 'cleo@example.test'],
    ['<dan@example.test>', 'dan@example.test', 'dan@example.test'],
  ])('reads the sender of %s', async (from, name, email) => {
    const pager = await start()
    expect(pager.getSenderName(from)).toBe(name)
    expect(pager.getSenderEmail(from)).toBe(email)
  })

  it('cuts previews and keeps an unreadable date as it stands', async () => {
    const pager = await start()
    expect(pager.getMessagePreview({ body_text: 'x'.repeat(120), snippet: 's' })).toBe(`${'x'.repeat(100)}...`)
    expect(pager.getMessagePreview({ body_text: '', snippet: 'short' }, 3)).toBe('sho...')
    expect(pager.formatDate('not a date')).toBe('not a date')
    expect(pager.formatDate('2026-03-01T09:00:00Z')).toMatch(/2026/)
  })
})
