import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { MailApiStandIn } from '../../support/mailApiStandIn'

type FolderPage = typeof import('../../../src/mail/folderPage')
type Route = import('../../../src/mail/folderPage').PageRoute

const UNIFIED = '/api/sidecar/mailbox/messages'
let standIn: MailApiStandIn
let folderPage: FolderPage

/** A mailbox session of the stand-in; its token is also the page's held one, which the session route sends. */
async function addSession() {
  const session = standIn.addSession('me@example.test', 'other')
  ;(await import('../../../src/api/mailApi')).setMailToken(session.token)
  return session
}

beforeEach(async () => {
  vi.resetModules()
  vi.spyOn(console, 'debug').mockImplementation(() => undefined)
  standIn = new MailApiStandIn({ messagesPerFolder: 30 })
  vi.stubGlobal('fetch', standIn.fetch)
  folderPage = await import('../../../src/mail/folderPage')
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

const asked = () => standIn.requests.filter((r) => r.path !== '/api/sidecar-id').map((r) => r.path)

describe("one account's page through its routes", () => {
  const ALL: Route[] = ['provider', 'unified', 'session']

  it.each([
    // name, what the account has, routes, failing paths, expected paths asked, expected outcome
    ['the provider folder route answers first', { token: true, session: true }, ALL, [], ['/api/imap/inbox'], 'page'],
    ['a failing route gives way to the next', { token: true, session: true }, ALL, ['/api/imap/inbox', UNIFIED], ['/api/imap/inbox', UNIFIED, 'session'], 'page'],
    ['the last listed route fails with its own reason', { token: true, session: true }, ALL, ['/api/imap/inbox', UNIFIED, 'session'], ['/api/imap/inbox', UNIFIED, 'session'], 'IMAP down'],
    ['a token alone whose routes fail lacks a session', { token: true, session: false }, ALL, ['/api/imap/inbox', UNIFIED], ['/api/imap/inbox', UNIFIED], 'missing'],
    ['a single route fails with its own reason', { token: true, session: false }, ['unified'], [UNIFIED], [UNIFIED], 'IMAP down'],
    ['nothing to ask with', { token: false, session: false }, ALL, [], [], 'missing'],
  ] as const)('%s', async (_name, has, routes, failing, expectedPaths, outcome) => {
    const session = await addSession()
    const sessionPath = `/api/sidecar/auth/accounts/${session.session_id}/messages`
    for (const path of failing) {
      standIn.script(`GET ${path === 'session' ? sessionPath : path}`, { status: 503, body: { detail: 'IMAP down' } })
    }
    const account = { token: has.token ? session.token : null, sessionId: has.session ? session.session_id : null, provider: 'other' }
    const page = folderPage.fetchAccountPage(account, { folder: 'inbox', maxResults: 25 }, routes)
    if (outcome === 'page') expect((await page).messages).toHaveLength(25)
    else await expect(page).rejects.toThrow(outcome === 'missing' ? folderPage.MISSING_SESSION_TEXT : 'IMAP down')
    expect(asked()).toEqual(expectedPaths.map((p) => (p === 'session' ? sessionPath : p)))
  })

  it('asks a search on the unified route, the provider having no route of that name', async () => {
    const session = await addSession()
    const account = { token: session.token, sessionId: session.session_id, provider: 'other' }
    await folderPage.fetchAccountPage(account, { contextType: 'query', folder: 'inbox', query: 'Message', maxResults: 5 }, ALL)
    expect(standIn.requests.filter((r) => r.path === UNIFIED).map((r) => r.query)).toEqual([
      { context_type: 'query', folder: 'inbox', query: 'Message', max_results: '5' },
    ])
    expect(asked()).toEqual([UNIFIED])
  })
})
