// The mail store against the real service signed in to two Dovecot mailboxes.
import 'fake-indexeddb/auto'
import { appendFileSync } from 'node:fs'
import { createPinia, setActivePinia } from 'pinia'
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { NO_MAIL_FIXTURES_REASON, mailFixtureHostBinary, startMailFixtures, type MailFixtures } from '../support/mailFixtures'
import { NO_SERVICE_REASON, postwardenBinary, servePageFrom, startPostwarden, type RunningService } from '../support/realService'
import { apiRequest, getMailToken } from '../../src/api/mailApi'
import { pageStores, type PageStores } from '../../e2e/pageStores'

const missing = !postwardenBinary() ? NO_SERVICE_REASON : !mailFixtureHostBinary() ? NO_MAIL_FIXTURES_REASON : null
const A = 'a@example.test'
const B = 'b@example.test'

interface LoginReply {
  token: string
  session_id: string
  user_email: string
  provider: string
  mailbox: Record<string, unknown> | null
}

describe.skipIf(missing)(missing ? `SKIPPED, ${missing}` : 'the mail store on two Dovecot mailboxes', () => {
  let fixtures: MailFixtures
  let service: RunningService
  let stores: PageStores
  const tokens: Record<string, string> = {}
  const row = (m: { mailbox_account_email?: string; subject: string }) => `${m.mailbox_account_email?.[0]}: ${m.subject}`
  // One inbox lists in the service's order; the merge sorts by date.
  const subjects = () => stores.mailbox.messages.map((m) => m.subject).sort()

  async function signIn(index: number) {
    const user = fixtures.users[index]
    const reply = await apiRequest<LoginReply>('/sidecar/auth/login', {
      method: 'POST',
      authToken: '',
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
    tokens[user.email] = reply.token
    await stores.accounts.handleLoginSuccess(reply.token, reply.user_email, reply.provider, reply.session_id, reply.mailbox as never, 'inbox', 25, {
      connectedAccountSync: 'blocking',
      promptOstrafenAccountOnboarding: false,
    })
    // The folder preload runs behind the sign-in.
    await vi.waitFor(() => expect(stores.mailbox.startupPreloading).toBe(false), { timeout: 20_000, interval: 50 })
  }

  beforeAll(async () => {
    fixtures = await startMailFixtures({ users: [A, B], seed: { inbox: 3 }, sent: { [A]: 2, [B]: 3 } })
    service = await startPostwarden({ adminUrl: fixtures.admin_url, ispdbUrl: fixtures.ispdb_url, mailCaFile: fixtures.ca_file })
    servePageFrom(service)
    setActivePinia(createPinia())
    stores = pageStores()
    vi.spyOn(console, 'debug').mockImplementation(() => undefined)
  }, 90_000)

  afterAll(async () => {
    // Background work stops before the servers do.
    stores?.accounts.lockMailboxAccess()
    vi.restoreAllMocks()
    await service?.stop()
    await fixtures?.stop()
  })

  it('signs in to both inboxes with their passwords', async () => {
    await signIn(1)
    await signIn(0)
    expect(stores.accounts.accounts.map((a) => a.id)).toEqual([`other:${B}`, `other:${A}`])
    expect(stores.accounts).toMatchObject({ activeAccountId: `other:${A}`, isAuthenticated: true, userEmail: A })
    expect(subjects()).toEqual(['Seeded message 1', 'Seeded message 2', 'Seeded message 3'])
  })

  it('switches to the second inbox and shows its own Sent folder', async () => {
    await stores.mailbox.switchToAccount(`other:${B}`, { folder: 'sent' })
    expect(stores.accounts).toMatchObject({ activeAccountId: `other:${B}`, userEmail: B })
    expect(stores.mailbox).toMatchObject({ currentFolder: 'sent' })
    expect(stores.status).toMatchObject({ error: null })
    expect(getMailToken()).not.toBe(tokens[A])
    expect(subjects()).toEqual(['Sent message 1', 'Sent message 2', 'Sent message 3'])
  })

  it('merges both inboxes newest first in All Inboxes', async () => {
    await stores.allInboxes.openAllInboxes('sent')
    // Equal times keep the account order: b was connected first.
    expect(stores.mailbox.messages.map(row)).toEqual([
      'b: Sent message 3',
      'b: Sent message 2',
      'a: Sent message 2',
      'b: Sent message 1',
      'a: Sent message 1',
    ])
    await stores.mailbox.openFolder('inbox')
    expect(stores.mailbox.messages.map(row)).toEqual([3, 2, 1].flatMap((n) => [`b: Seeded message ${n}`, `a: Seeded message ${n}`]))
    expect(stores.mailbox).toMatchObject({ isAllInboxesView: true, totalMessagesEstimate: 6 })
    expect(stores.status).toMatchObject({ error: null })
    if (process.env.CHECK_REPORT) {
      appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ allInboxesRows: stores.mailbox.messages.length })}\n`)
    }
  })

  it('signs out of one inbox and leaves the other active, also in the service\'s list', async () => {
    await stores.mailbox.switchToAccount(`other:${A}`, { folder: 'inbox' })
    await stores.accounts.logout()
    expect(stores.accounts.accounts.map((a) => a.id)).toEqual([`other:${B}`])
    expect(stores.accounts).toMatchObject({ activeAccountId: `other:${B}`, isAuthenticated: true })
    expect(stores.status).toMatchObject({ statusMessage: `Removed ${A}.` })
    expect(subjects()).toEqual(['Seeded message 1', 'Seeded message 2', 'Seeded message 3'])
    const listed = await apiRequest<{ accounts: { user_email: string }[] }>('/sidecar/auth/accounts')
    expect(listed.accounts.map((a) => a.user_email)).toEqual([B])
  })
})
