// The pager against the real service signed in to a private Dovecot.
import 'fake-indexeddb/auto'
import { existsSync, readFileSync } from 'node:fs'
import { join } from 'node:path'
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { NO_MAIL_FIXTURES_REASON, mailFixtureHostBinary, startMailFixtures, type MailFixtures } from '../support/mailFixtures'
import { NO_SERVICE_REASON, postwardenBinary, servePageFrom, startPostwarden, type RunningService } from '../support/realService'
import { apiRequest, setMailProvider, setMailToken } from '../../src/api/mailApi'
import { getMailboxContext } from '../../src/mail/mailboxCache'
import { accountFolderKey } from '../../src/mail/pager/keys'
import { createMailboxPager } from '../../src/mail/pager/mailboxPager'

const missing = !postwardenBinary() ? NO_SERVICE_REASON : !mailFixtureHostBinary() ? NO_MAIL_FIXTURES_REASON : null
const UNIFIED = '/api/sidecar/mailbox/messages'

interface LoginReply {
  token: string
  provider: string
  user_email: string
  mailbox: { messages: unknown[] } | null
}

describe.skipIf(missing)(missing ? `SKIPPED, ${missing}` : 'the pager on a Dovecot mailbox', () => {
  let fixtures: MailFixtures
  let service: RunningService
  const seen: string[] = []
  const pager = createMailboxPager()
  const key = (folder: string) => accountFolderKey('other:a@example.test', folder)

  async function signIn(index: number) {
    const user = fixtures.users[index]
    const reply = await apiRequest<LoginReply>('/sidecar/auth/login', {
      method: 'POST',
      authToken: null,
      body: JSON.stringify({
        provider: 'other',
        email: user.email,
        password: user.password,
        imap_server: '127.0.0.1',
        imap_port: fixtures.imaps_port,
        smtp_server: '127.0.0.1',
        smtp_port: fixtures.smtp_port,
      }),
    })
    expect(reply).toMatchObject({ provider: 'other', user_email: user.email })
    setMailToken(reply.token)
    setMailProvider(reply.provider)
    // As in the desktop runtime, where the provider is never written to web storage:
    // the default cache namespace is then not the account's own.
    localStorage.removeItem('ostrafen_provider')
    localStorage.setItem('ostrafen_user_email', user.email)
    return reply
  }

  beforeAll(async () => {
    fixtures = await startMailFixtures({
      users: ['a@example.test', 'b@example.test'],
      seed: { inbox: 60, attachments: 3, inline: 1, invite: 1 },
      sent: { 'b@example.test': 5 },
    })
    service = await startPostwarden({ adminUrl: fixtures.admin_url, ispdbUrl: fixtures.ispdb_url, mailCaFile: fixtures.ca_file })
    servePageFrom(service)
    const pageFetch = globalThis.fetch
    vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
      seen.push(String(input))
      return pageFetch(input, init)
    })
    vi.spyOn(console, 'debug').mockImplementation(() => undefined)
  }, 90_000)

  afterAll(async () => {
    // Background paging and warm-up stop before the servers do.
    pager.resetRuntimeState()
    vi.unstubAllGlobals()
    await service?.stop()
    await fixtures?.stop()
  })

  it('finds the servers of example.test in the settings database', async () => {
    const settings = await apiRequest('/sidecar/auth/mail-autoconfig?email=a%40example.test')
    expect(settings).toMatchObject({
      ok: true,
      imap_host: '127.0.0.1',
      imap_port: fixtures.imaps_port,
      smtp_host: '127.0.0.1',
      smtp_port: fixtures.smtp_port,
      smtp_starttls: true,
    })
  })

  it('pages through the inbox', async () => {
    const login = await signIn(0)
    expect(login.mailbox?.messages).toHaveLength(25)
    // Unread first: its snapshot is kept under the account's own namespace.
    const unread = await pager.loadFolder(key('unread'))
    expect(unread!.messages.map((m) => m.subject).sort()).toEqual(
      ['Invitation: Planning meeting', 'Newsletter with a picture', 'Report 1 attached', 'Report 2 attached', 'Report 3 attached'],
    )
    // Stored once the pager's batched write has run.
    await vi.waitFor(async () => expect(await getMailboxContext(`folder:${key('unread')}:pageSize:25`)).not.toBeNull())
    await pager.loadFolder(key('inbox'))
    expect(pager.messages.value).toHaveLength(25)
    const third = await pager.goToPage(3)
    expect(third!.messages).toHaveLength(15)
    expect(pager.totalPages.value).toBe(3)
    expect(pager.isAtKnownLastPage.value).toBe(true)
    expect(new Set(Object.values(pager.pageCache.value).flat().map((m) => m.id)).size).toBe(65)
  })

  let reportId = ''

  it('opens a message with its attachment, marks it read and starred on the server', async () => {
    const report = pager.pageCache.value[1].find((m) => m.subject === 'Report 2 attached')!
    expect(report).toMatchObject({ is_preview: true, is_unread: true })
    reportId = report.id
    const opened = await pager.getMessage(reportId)
    expect(opened.body_text).toContain('The report 2 is attached.')
    expect(opened.attachments).toEqual([expect.objectContaining({ filename: 'report-2.pdf', mime_type: 'application/pdf' })])
    expect(await pager.markAsRead(reportId)).toBe(true)
    expect(await pager.starMessage(reportId)).toBe(true)

    const reloaded = await pager.loadFolder(key('inbox'), 25, null, { force: true })
    expect(reloaded!.messages.find((m) => m.id === reportId)).toMatchObject({ is_unread: false, is_starred: true })
    expect(await pager.getMessage(reportId)).toMatchObject({ is_unread: false, is_starred: true, body_text: opened.body_text })
  })

  it('deletes it into Trash: gone after a forced refresh and from "unread" reopened from its cache', async () => {
    expect(await pager.deleteMessage(reportId)).toBe(true)
    expect(pager.currentMessage.value).toBeNull()
    const refreshed = await pager.refreshMessages({ force: true })
    expect(refreshed!.messages.map((m) => m.id)).not.toContain(reportId)
    expect(pager.messages.value.map((m) => m.id)).not.toContain(reportId)
    const unread = await pager.loadFolder(key('unread'), 25, null, { preferCache: true, skipNetworkIfFresh: true })
    expect(unread!.messages.map((m) => m.id)).not.toContain(reportId)
    const trash = await pager.loadFolder(key('trash'), 25, null, { force: true })
    expect(trash!.messages.map((m) => [m.subject, m.labels.at(-1)])).toEqual([['Report 2 attached', 'TRASH']])
  })

  it('passes a missing message on to the caller and keeps the unified route', async () => {
    const failure = pager.getMessage('999999')
    await expect(failure).rejects.toThrow(/^HTTP 500: .*Message 999999 not found/)
    seen.length = 0
    await pager.loadFolder(key('sent'), 25, null, { force: true })
    expect(seen.some((url) => new URL(url, service.url).pathname === UNIFIED)).toBe(true)
    expect(seen.some((url) => new URL(url, service.url).pathname.startsWith('/api/imap/'))).toBe(false)
  })

  it('sends as a second mailbox through its own SMTP login, and lists its Sent folder', async () => {
    // Another inbox: the store resets the pager when it switches.
    pager.resetRuntimeState()
    await signIn(1)
    const sent = await pager.loadFolder(accountFolderKey('other:b@example.test', 'sent'), 25, null, { force: true })
    expect(sent!.messages).toHaveLength(5)
    expect(sent!.messages.every((m) => m.to.includes('c@example.test'))).toBe(true)
    const reply = await pager.sendEmail({ to: 'c@example.test', subject: 'Hello from b', body: 'Hi Cleo', is_html: false })
    expect(reply.success).toBe(true)
    const record = join(fixtures.smtp_out, '0001.json')
    expect(existsSync(record)).toBe(true)
    expect(JSON.parse(readFileSync(record, 'utf8'))).toMatchObject({ auth_user: 'b@example.test', rcpt_tos: ['c@example.test'] })
  })
})
