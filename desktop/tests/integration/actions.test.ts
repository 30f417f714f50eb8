// Sending, saving a draft and the suggestions road of the mail store against
// the real service on two Dovecot mailboxes and the SMTP sink. The remote
// account service cannot be reached from here: its loopback fake answers.
import 'fake-indexeddb/auto'
import { appendFileSync, existsSync, readFileSync, readdirSync } from 'node:fs'
import { join } from 'node:path'
import { createPinia, setActivePinia } from 'pinia'
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { AccountServiceFake } from '../support/accountServiceFake'
import {
  NO_MAIL_FIXTURES_REASON,
  fixtureLoginBody,
  mailFixtureHostBinary,
  startMailFixtures,
  type MailFixtures,
} from '../support/mailFixtures'
import { NO_SERVICE_REASON, postwardenBinary, servePageFrom, startPostwarden, type RunningService } from '../support/realService'
import { apiRequest } from '../../src/api/mailApi'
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

interface SinkRecord {
  mail_from: string
  rcpt_tos: string[]
  auth_user?: string
}

describe.skipIf(missing)(missing ? `SKIPPED, ${missing}` : 'sending and drafts of the mail store on Dovecot and the SMTP sink', () => {
  let fixtures: MailFixtures
  let service: RunningService
  let stores: PageStores
  const accountService = new AccountServiceFake()
  const subject = `Plans for the week ${Date.now()}`

  /** The newest message the sink accepted: its envelope and its text. */
  function newestSent(): { record: SinkRecord; eml: string } | null {
    const names = existsSync(fixtures.smtp_out) ? readdirSync(fixtures.smtp_out).filter((n) => /^\d{4}\.json$/.test(n)).sort() : []
    const newest = names.at(-1)
    if (!newest) return null
    const base = join(fixtures.smtp_out, newest.slice(0, 4))
    return { record: JSON.parse(readFileSync(`${base}.json`, 'utf8')), eml: readFileSync(`${base}.eml`, 'utf8') }
  }

  async function signIn(index: number) {
    const user = fixtures.users[index]
    const reply = await apiRequest<LoginReply>('/sidecar/auth/login', {
      method: 'POST',
      authToken: '',
      body: fixtureLoginBody(fixtures, index),
    })
    // The product account is registered under a's address; single sign-on takes a's mail token.
    if (user.email === A) accountService.mailTokens.set(reply.token, A)
    await stores.accounts.handleLoginSuccess(reply.token, reply.user_email, reply.provider, reply.session_id, reply.mailbox as never, 'inbox', 25, {
      connectedAccountSync: 'blocking',
    })
    await vi.waitFor(() => expect(stores.mailbox.startupPreloading).toBe(false), { timeout: 20_000, interval: 50 })
  }

  beforeAll(async () => {
    fixtures = await startMailFixtures({ users: [A, B], seed: { inbox: 2 }, sent: { [A]: 1 } })
    service = await startPostwarden({ adminUrl: fixtures.admin_url, ispdbUrl: fixtures.ispdb_url, mailCaFile: fixtures.ca_file })
    servePageFrom(service)
    accountService.addAccount(A, 'pw-correct-horse', { gender: 'female', birthday: '1990-04-01' })
    const pageFetch = globalThis.fetch
    vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
      const url = new URL(input instanceof Request ? input.url : String(input), window.location.href)
      return url.port === '8011' ? accountService.fetch(input, init) : pageFetch(input, init)
    })
    setActivePinia(createPinia())
    stores = pageStores()
    for (const level of ['debug', 'info', 'warn', 'error'] as const) vi.spyOn(console, level).mockImplementation(() => undefined)
  }, 90_000)

  afterAll(async () => {
    stores?.accounts.lockMailboxAccess()
    vi.unstubAllGlobals()
    vi.restoreAllMocks()
    await service?.stop()
    await fixtures?.stop()
  })

  it('signs in to both inboxes and attaches the product account by single sign-on', async () => {
    await signIn(0)
    expect(stores.productAccount.ostrafenAccount).toMatchObject({ account: { email: A } })
    await signIn(1)
    expect(stores.accounts).toMatchObject({ activeAccountId: `other:${B}`, isAuthenticated: true })
    expect(stores.productAccount).toMatchObject({ showOstrafenAccountOnboarding: false })
  })

  it('sends from a to b through the SMTP sink while b is the active inbox', async () => {
    stores.compose.startComposing(B, subject, 'Shall we meet on Tuesday?')
    stores.compose.updateDraft('fromAccountId', `other:${A}`)
    expect(await stores.compose.sendEmail()).toBe(true)
    expect(stores.accounts.activeAccountId).toBe(`other:${B}`)
    expect(stores.compose).toMatchObject({ isComposing: false })
    expect(stores.status).toMatchObject({ statusMessage: 'Email sent successfully', error: null })
    const sent = newestSent()
    expect(sent?.record).toMatchObject({ rcpt_tos: [B], auth_user: A })
    expect(sent?.eml).toContain(`Subject: ${subject}`)
    if (process.env.CHECK_REPORT) {
      appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ sendRecipients: sent!.record.rcpt_tos.length })}\n`)
    }
  })

  it('offers b as a suggestion, also from the service\'s list alone', async () => {
    expect(stores.contacts.searchSentContactsForCompose('b')).toEqual([{ email: B, displayName: '' }])
    // Forget the local list: the pipeline brings b back from the correspondents the service
    // filed for a when it sent the mail.
    await stores.mailbox.switchToAccount(`other:${A}`, { folder: 'inbox' })
    stores.contacts.mergedSentContacts = []
    localStorage.removeItem('ostrafen_merged_sent_contacts_v1')
    stores.compose.startComposing()
    await vi.waitFor(() => expect(stores.contacts.searchSentContactsForCompose('b')).toEqual([{ email: B, displayName: '' }]), { timeout: 10_000 })
    stores.compose.discardDraft()
  })

  it('saves a draft that the Drafts folder shows when reopened from the service', async () => {
    const draftSubject = `Draft: ${subject}`
    stores.compose.startComposing(A, draftSubject, 'Still thinking about it.')
    expect(await stores.compose.saveDraft()).toBe(true)
    expect(stores.compose).toMatchObject({ isComposing: true })
    expect(stores.status).toMatchObject({ statusMessage: 'Draft saved', error: null })
    await stores.mailbox.openFolder('drafts', { force: true })
    expect(stores.mailbox.messages.map((m) => m.subject)).toContain(draftSubject)
    if (process.env.CHECK_REPORT) appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ draftSaved: true })}\n`)
  })
})
