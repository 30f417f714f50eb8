import { describe, expect, it, vi } from 'vitest'
import { makeMessage, type Session } from '../../support/mailApiStandIn'
import { finish, holdProductAccount, startWithAccounts } from './accountKit'
import { installStoreHooks, runFor, settle, standIn, type Stores } from './storeKit'

installStoreHooks()

const INGEST = '/api/contacts/correspondents/ingest'
const EXPORT = '/api/contacts/correspondents/export'
const SYNC_SENT = '/api/contacts/correspondents/sync-sent'

async function enter(stores: Stores, session: Session) {
  await stores.accounts.handleLoginSuccess(session.token, session.user_email, session.provider, session.session_id, null)
  await settle()
}

/** A store with a product account and one signed-in inbox whose Sent folder holds `sent`. */
async function withInbox(provider: string, sent: ReturnType<typeof makeMessage>[] = []) {
  const stores = await startWithAccounts()
  await holdProductAccount(stores)
  const session = standIn.addSession('ada@example.test', provider, { folders: { inbox: [makeMessage('inbox', 0)], sent } })
  await enter(stores, session)
  return { stores, session }
}

const sentTo = (to: string) => ({ ...makeMessage('sent', 0), to, labels: ['SENT'] })
const people = (n: number) => Array.from({ length: n }, (_, i) => `person${String(i + 1).padStart(4, '0')}@example.test`)

describe('the contacts pipeline', () => {
  it.each([
    ['every chunk is taken', null, [1_000, 1_000, 500]],
    ['the second chunk fails', { status: 500, body: { detail: 'Database locked' } }, [1_000, 1_000]],
  ])('hands 2,500 recipients over in chunks of 1,000 and merges the export back when %s', async (_case, failure, sizes) => {
    const { stores } = await withInbox('other', [sentTo(people(2_500).join(', '))])
    await finish(stores.mailbox.openFolder('sent'))
    standIn.requests.length = 0
    if (failure) standIn.script(`POST ${INGEST}`, { times: 1 }).script(`POST ${INGEST}`, { ...failure, times: 1 })
    standIn.correspondents.set('ada@example.test', new Map([['zoe@example.test', 'Zoe From Elsewhere']]))
    stores.compose.startComposing()
    await settle()
    expect(standIn.requestsTo(INGEST).map((r) => JSON.parse(r.body).addresses.length)).toEqual(sizes)
    expect(JSON.parse(standIn.requestsTo(INGEST)[0].body).addresses[0]).toEqual({ email: 'person0001@example.test', display_name: '' })
    expect(standIn.requestsTo(EXPORT)).toHaveLength(1)
    expect(stores.contacts.mergedSentContacts).toHaveLength(2_501)
    expect(stores.contacts.searchSentContactsForCompose('zoe')).toEqual([{ email: 'zoe@example.test', displayName: 'Zoe From Elsewhere' }])
    expect(JSON.parse(localStorage.getItem('ostrafen_merged_sent_contacts_v1')!)).toHaveLength(2_501)
  })

  it.each([
    ['gmail', 1],
    ['gmail_imap', 0],
    ['other', 0],
  ])('a "%s" inbox runs the Gmail sent scan %i time(s)', async (provider, scans) => {
    const { stores } = await withInbox(provider)
    standIn.requests.length = 0
    stores.compose.startComposing()
    await settle()
    expect(standIn.requestsTo(SYNC_SENT)).toHaveLength(scans)
    expect(standIn.requestsTo(EXPORT)).toHaveLength(1)
  })

  it('does nothing while the onboarding overlay is shown, and runs 10 s after it closes', async () => {
    const { stores } = await withInbox('other')
    stores.productAccount.showOstrafenAccountOnboarding = true
    standIn.requests.length = 0
    stores.compose.startComposing()
    await settle()
    expect(standIn.requestsTo(EXPORT)).toHaveLength(0)
    stores.productAccount.closeOstrafenAccountOnboarding()
    await runFor(9_900, 100)
    expect(standIn.requestsTo(EXPORT)).toHaveLength(0)
    await runFor(300, 50)
    expect(standIn.requestsTo(EXPORT)).toHaveLength(1)
  })
})

describe('suggestions', () => {
  it('gives nothing for a blank query and at most eight matches in address order', async () => {
    const stored = [
      ...Array.from({ length: 20 }, (_, i) => ({ email: `friend${String(20 - i).padStart(2, '0')}@example.test`, displayName: '' })),
      { email: 'noreply@friendly.test', displayName: 'Friendly Robot' },
      { email: 'ann@example.test', displayName: 'Ann Friendship' },
    ].sort((a, b) => a.email.localeCompare(b.email))
    localStorage.setItem('ostrafen_merged_sent_contacts_v1', JSON.stringify(stored))
    const stores = await startWithAccounts()
    expect(stores.contacts.searchSentContactsForCompose('')).toEqual([])
    expect(stores.contacts.searchSentContactsForCompose('   ')).toEqual([])
    expect(stores.contacts.searchSentContactsForCompose(' FRIEND ').map((c) => c.email)).toEqual([
      'ann@example.test',
      ...Array.from({ length: 7 }, (_, i) => `friend${String(i + 1).padStart(2, '0')}@example.test`),
    ])
    expect(stores.contacts.searchSentContactsForCompose('friend', 30)).toHaveLength(21)
  })
})

describe('calendar', () => {
  /** Signs in one inbox per provider, in this order; ids are "<provider>:<name>@example.test". */
  async function inboxes(...providers: string[]) {
    const stores = await startWithAccounts()
    await holdProductAccount(stores)
    const sessions: Session[] = []
    for (const [i, provider] of providers.entries()) {
      const session = standIn.addSession(`${'abcdef'[i]}@example.test`, provider, { folders: { inbox: [makeMessage('inbox', 0)] } })
      sessions.push(session)
      await enter(stores, session)
    }
    return { stores, ids: stores.accounts.accounts.map((a) => a.id), sessions }
  }

  it.each<[string, (stores: Stores, ids: string[]) => Promise<void>, string]>([
    ['sync is off, whatever else is missing', async () => undefined, 'Turn on calendar invites in Settings and pick a target calendar.'],
    [
      'the source is not enabled for the destination',
      async (stores, [graph]) => {
        await stores.calendar.setCalendarSyncEnabled(true)
        await stores.calendar.setCalendarDestinationAccountId(graph)
        await stores.calendar.setCalendarTargetId('primary')
      },
      'This inbox is not enabled for this calendar. Open that calendar in Settings → Account and select it under “Sync with mailbox”.',
    ],
    [
      'no calendar is chosen',
      async (stores, [graph, other]) => {
        await stores.calendar.setCalendarSyncEnabled(true)
        await stores.calendar.setCalendarDestinationAccountId(graph)
        await stores.calendar.toggleCalendarInviteMailboxForDestination(graph, other)
      },
      'Choose a target calendar in Settings first.',
    ],
  ])('refuses an import when %s, before any request', async (_case, arrange, text) => {
    const { stores, ids } = await inboxes('outlook_graph', 'other')
    await arrange(stores, ids)
    standIn.requests.length = 0
    await expect(stores.calendar.importInviteToTargetCalendar('BEGIN:VEVENT', { mailboxAccountId: ids[1] })).rejects.toThrow(text)
    expect(standIn.requests.filter((r) => r.path.includes('/calendar/'))).toHaveLength(0)
  })

  it('imports through the destination inbox\'s session and holds the active inbox again', async () => {
    const { stores, ids, sessions } = await inboxes('outlook_graph', 'other')
    const [graph, other] = ids
    await stores.calendar.setCalendarSyncEnabled(true)
    await stores.calendar.setCalendarDestinationAccountId(graph)
    await stores.calendar.setCalendarTargetId('primary')
    await stores.calendar.toggleCalendarInviteMailboxForDestination(graph, other)
    expect(stores.accounts.activeAccountId).toBe(other)
    const result = await finish(stores.calendar.importInviteToTargetCalendar('BEGIN:VEVENT\nEND:VEVENT', { mailboxAccountId: other }))
    expect(result).toMatchObject({ success: true })
    expect(standIn.calendarImports).toEqual([{ family: 'graph', user_email: 'a@example.test', calendar_id: 'primary', ics_text: 'BEGIN:VEVENT\nEND:VEVENT' }])
    const request = standIn.requestsTo('/api/graph/calendar/import')[0]
    expect(request.headers.authorization).toBe(`Bearer ${sessions[0].token}`)
    expect(stores.accounts.activeAccountId).toBe(other)
  })

  it('moves the destination to the next capable inbox with a chosen calendar when it is disconnected', async () => {
    const { stores, ids } = await inboxes('gmail', 'outlook_graph', 'icloud', 'gmail_imap')
    const [gmail, graph, icloud, gmailImap] = ids
    await stores.calendar.setCalendarDestinationAccountId(icloud)
    await stores.calendar.setCalendarTargetId('c-home')
    await stores.calendar.setCalendarDestinationAccountId(gmail)
    await stores.calendar.setCalendarTargetId('g-work')
    await stores.calendar.toggleCalendarInviteMailboxForDestination(gmail, graph)
    await stores.calendar.disconnectCalendarAccount(gmail)
    expect(stores.calendar).toMatchObject({ calendarTargetAccountId: icloud, calendarTargetId: 'c-home', calendarTargetsByAccount: { [icloud]: 'c-home' }, calendarInviteSourceAccountIdsByDestination: {}, googleCalendarTargetId: null, graphCalendarTargetId: null, icloudCalendarTargetId: 'c-home' })
    await expect(stores.calendar.disconnectCalendarAccount(gmailImap)).rejects.toThrow('That mailbox cannot be used as a calendar destination.')
  })

  it('never takes an app-password Gmail inbox as a calendar destination', async () => {
    const { stores, ids } = await inboxes('gmail_imap', 'other')
    await expect(stores.calendar.setCalendarDestinationAccountId(ids[0])).rejects.toThrow('That mailbox cannot be used as a calendar destination.')
    expect(stores.calendar.getConfiguredCalendarDestination()).toEqual({ accountId: null, account: null, calendarId: null })
    expect(await stores.calendar.loadCalendarTargets({ accountId: ids[0] })).toEqual([])
    await expect(stores.calendar.linkGoogleCalendarForGmailAccount(ids[0])).rejects.toThrow('Google Calendar can only be linked for a Gmail mailbox.')
    expect(standIn.requests.filter((r) => r.path.includes('calendar'))).toHaveLength(0)
  })

  describe('linking Google Calendar', () => {
    async function link(arrange = () => {}) {
      const { stores, ids } = await inboxes('gmail', 'other')
      arrange()
      const open = vi.spyOn(window, 'open').mockImplementation(() => null)
      const linking = stores.calendar.linkGoogleCalendarForGmailAccount(ids[0])
      linking.catch(() => undefined)
      await runFor(100)
      const pending = standIn.requestsTo('/api/sidecar/auth/google-calendar/start')[0]
      expect(pending.headers.authorization).toBe(`Bearer ${standIn.storedSessions().find((s) => s.provider === 'gmail')!.token}`)
      expect(open).toHaveBeenCalledWith(expect.stringContaining('https://accounts.google.com/'), '_blank', 'noopener,noreferrer')
      expect(stores.status.statusMessage).toBe('Complete Google sign-in in your browser, then return here.')
      // The poll needs no session: the inbox active before is held again meanwhile.
      expect(stores.accounts.activeAccountId).toBe(ids[1])
      return { stores, ids, linking, polls: () => standIn.requests.filter((r) => r.path.startsWith('/api/sidecar/auth/poll/')) }
    }

    it('ends once the user allowed access, and the calendars list', async () => {
      const { stores, ids, linking, polls } = await link()
      await runFor(3_000, 100)
      expect(polls().length).toBeGreaterThanOrEqual(2)
      await expect(stores.calendar.loadCalendarTargets({ accountId: ids[0] })).rejects.toThrow('google_calendar_scope_required')
      standIn.allowCalendarConsent([...standIn.calendarConsents.keys()][0])
      await runFor(1_600, 100)
      await expect(linking).resolves.toBeUndefined()
      expect(await finish(stores.calendar.loadCalendarTargets({ accountId: ids[0] }))).toEqual([{ id: 'primary', summary: 'Primary', primary: true }])
    })

    it('keeps asking every 1.5 s while the service does not know the token, until five minutes', async () => {
      const { linking, polls } = await link(() =>
        standIn.script('GET /api/sidecar/auth/poll/*', { status: 404, body: { detail: 'Unknown pending token' } }),
      )
      let outcome: unknown = null
      linking.catch((failure: Error) => (outcome = failure.message))
      await vi.advanceTimersByTimeAsync(299_000)
      expect(outcome).toBeNull()
      // The limit is checked before each poll, so the end comes with the first poll after it.
      await vi.advanceTimersByTimeAsync(3_000)
      expect(outcome).toBe('Google Calendar connection timed out. Close any browser tabs and try again.')
      const times = polls().map((r) => r.at)
      expect(times.length).toBeGreaterThanOrEqual(199)
      expect(times.length).toBeLessThanOrEqual(202)
      expect(times.slice(1).every((t, i) => t - times[i] === 1_500)).toBe(true)
    })

    it('gives up on a refused consent', async () => {
      const { linking } = await link()
      standIn.script('GET /api/sidecar/auth/poll/*', { status: 401, body: { detail: 'Access was denied in the browser.' } })
      await runFor(1_600, 100)
      await expect(linking).rejects.toThrow('HTTP 401: {"detail":"Access was denied in the browser."}')
    })
  })
})
