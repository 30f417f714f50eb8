import { effectScope, nextTick, reactive } from 'vue'
import { afterEach, describe, expect, it, vi } from 'vitest'
import { SIGN_IN_LIMIT_MS, SIGN_IN_POLL_MS } from '../../../../src/services/browserSignIn'
import {
  addedAtValue,
  cardStatus,
  chooseAmong,
  derivePanel,
  useCalendarPanel,
  type CalendarPanelDeps,
  type CalendarPanelStore,
  type CalendarSummary,
  type CardFacts,
  type PanelAccount,
  type PanelFacts,
} from '../../../../src/views/settings/calendarPanel'
import { deferred, WAIT } from '../../../support/deferred'

const OTHER: PanelAccount = { id: 'other:ada', userEmail: 'ada@example.test', provider: 'other' }
const GMAIL: PanelAccount = { id: 'gmail:gus', userEmail: 'gus@gmail.test', provider: 'gmail' }
const GMAIL_IMAP: PanelAccount = { id: 'gmail_imap:ivy', userEmail: 'ivy@gmail.test', provider: 'gmail_imap' }
const OUTLOOK: PanelAccount = { id: 'outlook_graph:olu', userEmail: 'olu@outlook.test', provider: 'outlook_graph' }

describe('derived values', () => {
  const facts = (over: Partial<PanelFacts> & { ids?: Record<string, string> }): PanelFacts => ({
    enabled: true,
    destinationId: '',
    storeCalendarId: null,
    accounts: [OTHER, GMAIL, GMAIL_IMAP, OUTLOOK],
    calendarIdOf: (id) => over.ids?.[id] ?? null,
    detailsExpanded: false,
    chooserAsked: false,
    permissionFlag: false,
    ...over,
  })

  it.each<[string, Partial<PanelFacts> & { ids?: Record<string, string> }, Partial<ReturnType<typeof derivePanel>>]>([
    ['off: nothing is active', { enabled: false }, { panelActive: false, chooserShown: false }],
    ['on without any calendar: the chooser', {}, { panelActive: true, chooserShown: true, connectedDestination: false }],
    [
      'a destination without a calendar is pending and hides the chooser',
      { destinationId: GMAIL.id },
      { pendingDestination: GMAIL, chooserShown: false, panelActive: true, connectedDestination: false },
    ],
    [
      'a connected destination folds the panel until the details open',
      { destinationId: GMAIL.id, ids: { [GMAIL.id]: 'primary' } },
      { connectedDestination: true, effectiveCalendarId: 'primary', panelActive: false, chooserShown: false },
    ],
    [
      'the store\'s own calendar id comes first',
      { destinationId: OUTLOOK.id, storeCalendarId: ' work ', ids: { [OUTLOOK.id]: 'cal-2' }, detailsExpanded: true },
      { effectiveCalendarId: 'work', panelActive: true, chooserShown: false },
    ],
    [
      'asking for the chooser shows it beside connected calendars',
      { destinationId: GMAIL.id, ids: { [GMAIL.id]: 'primary' }, detailsExpanded: true, chooserAsked: true },
      { chooserShown: true },
    ],
    ['Google permission needs a Gmail destination', { destinationId: GMAIL.id, permissionFlag: true }, { googlePermissionNeeded: true }],
    ['and is not asked of an Outlook one', { destinationId: OUTLOOK.id, permissionFlag: true }, { googlePermissionNeeded: false }],
  ])('%s', (_name, input, expected) => {
    expect(derivePanel(facts(input))).toMatchObject(expected)
  })

  it('counts only calendar routes as calendar-capable: a Gmail password mailbox is not', () => {
    const derived = derivePanel(facts({ ids: { [GMAIL_IMAP.id]: 'x', [GMAIL.id]: 'primary' } }))
    expect(derived.capable.map((a) => a.id)).toEqual([GMAIL.id, OUTLOOK.id])
    expect(derived.connected.map((a) => a.id)).toEqual([GMAIL.id])
  })

  it('chooses the destination, else the active account, else the first', () => {
    expect(chooseAmong([GMAIL, OUTLOOK], OUTLOOK.id, GMAIL.id)).toBe(OUTLOOK)
    expect(chooseAmong([GMAIL, OUTLOOK], OTHER.id, OUTLOOK.id)).toBe(OUTLOOK)
    expect(chooseAmong([GMAIL, OUTLOOK], '', null)).toBe(GMAIL)
    expect(chooseAmong([], '', null)).toBeNull()
  })

  it.each<[string, Partial<CardFacts>, string]>([
    ['loading wins for the destination', { loading: true, permissionFlag: true }, 'Loading calendars…'],
    ['then the permission', { permissionFlag: true, calendars: [{ id: 'a' }] }, 'Calendar permission needed'],
    ['a list holding the calendar', { calendars: [{ id: 'a' }, { id: 'b' }], effectiveCalendarId: 'b' }, 'Calendar connected'],
    ['a list without it', { calendars: [{ id: 'a' }], effectiveCalendarId: 'b' }, 'Choose a calendar'],
    ['an error', { error: 'boom' }, 'Could not load calendars'],
    ['nothing else: its own calendar id', { hasCalendarId: true }, 'Calendar connected'],
    ['another card ignores the loading', { isDestination: false, loading: true, error: 'x' }, 'Not connected'],
  ])('card status: %s', (_name, over, expected) => {
    const card: CardFacts = {
      isDestination: true,
      hasCalendarId: false,
      loading: false,
      permissionFlag: false,
      calendars: [],
      effectiveCalendarId: '',
      error: '',
      ...over,
    }
    expect(cardStatus(card)).toBe(expected)
  })

  it('reads added dates as times or numbers, unknown ones oldest', () => {
    expect(addedAtValue('2026-01-02T00:00:00Z')).toBeGreaterThan(addedAtValue('2026-01-01T00:00:00Z'))
    expect(addedAtValue(5)).toBe(5)
    expect(addedAtValue(undefined)).toBe(Number.NEGATIVE_INFINITY)
  })
})

// ---------------------------------------------------------------- behaviour


/** The store's calendar choices in memory, as the mail store keeps them. */
function fakeStore(accounts: PanelAccount[], over: Partial<CalendarPanelStore> = {}) {
  const targets: Record<string, string> = {}
  const store = reactive({
    calendarSyncEnabled: true,
    calendarTargetAccountId: null as string | null,
    calendarTargetId: null as string | null,
    accounts: [...accounts],
    activeAccountId: accounts[0]?.id ?? null,
    showAddInboxModal: false,
    targets,
    statuses: [] as Array<[string, string | undefined]>,
    getCalendarTargetIdForAccount(id: string | null) {
      return (id && store.targets[id]) || null
    },
    async setCalendarSyncEnabled(enabled: boolean) {
      store.calendarSyncEnabled = enabled
    },
    async setCalendarDestinationAccountId(id: string | null) {
      store.calendarTargetAccountId = id
      store.calendarTargetId = null
    },
    async setCalendarTargetId(id: string | null) {
      store.calendarTargetId = id
      if (store.calendarTargetAccountId && id) store.targets[store.calendarTargetAccountId] = id
    },
    loadCalendarTargets: vi.fn(async (_: { accountId?: string | null }): Promise<CalendarSummary[]> => []),
    linkGoogleCalendarForGmailAccount: vi.fn(async (_id: string) => undefined),
    async disconnectCalendarAccount(id: string) {
      delete store.targets[id]
      if (store.calendarTargetAccountId === id) {
        store.calendarTargetAccountId = null
        store.calendarTargetId = null
      }
    },
    isCalendarInviteSourceAllowed: () => false,
    toggleCalendarInviteMailboxForDestination: vi.fn(async () => undefined),
    startAddInboxFlow: vi.fn(async () => ({ opened: true })),
    handleLoginSuccess: vi.fn(async (_token: string, userEmail: string, provider: string) => {
      store.accounts.push({ id: `${provider}:${userEmail}`, userEmail, provider, addedAt: '2026-05-01T00:00:00Z' })
    }),
    showStatus(message: string, tone?: string) {
      store.statuses.push([message, tone])
    },
    ...over,
  })
  return store
}

type Store = ReturnType<typeof fakeStore>

function panelOf(store: Store, deps: Partial<CalendarPanelDeps> = {}) {
  const announced: Array<[string, string | undefined]> = []
  const scope = effectScope()
  const panel = scope.run(() =>
    useCalendarPanel(store as unknown as CalendarPanelStore, {
      announce: (text, politeness) => announced.push([text, politeness]),
      confirm: async () => true,
      openLink: async () => undefined,
      ...deps,
    }),
  )!
  return { panel, announced, stop: () => scope.stop() }
}

describe('loading calendars', () => {
  it('stores the primary calendar, else the first, and empties the list', async () => {
    for (const [list, expected] of [
      [[{ id: 'a' }, { id: 'b', primary: true }], 'b'],
      [[{ id: 'a' }, { id: 'c' }], 'a'],
    ] as const) {
      const store = fakeStore([OUTLOOK])
      store.calendarTargetAccountId = OUTLOOK.id
      store.loadCalendarTargets.mockResolvedValueOnce([...list])
      const { panel } = panelOf(store)
      await panel.loadCalendars()
      expect(store.targets[OUTLOOK.id]).toBe(expected)
      expect(panel.state.calendars.value).toEqual([])
      expect(panel.derived.value.connectedDestination).toBe(true)
    }
  })

  it.each<[string, () => Promise<CalendarSummary[]>, { error: string; permission: boolean }]>([
    ['an empty answer', async () => [], { error: 'No calendars returned.', permission: false }],
    [
      'a missing Google scope',
      async () => {
        throw new Error('HTTP 403: {"detail":{"code":"google_calendar_scope_required"}}')
      },
      { error: 'Allow Google Calendar access to load your calendars.', permission: true },
    ],
    [
      'another failure keeps its message',
      async () => {
        throw new Error('HTTP 502: upstream down')
      },
      { error: 'HTTP 502: upstream down', permission: false },
    ],
    [
      'a failure without words',
      async () => {
        throw new Error('')
      },
      { error: 'Could not load calendars.', permission: false },
    ],
  ])('%s', async (_name, answer, expected) => {
    const store = fakeStore([GMAIL])
    store.calendarTargetAccountId = GMAIL.id
    store.loadCalendarTargets.mockImplementationOnce(answer)
    const { panel } = panelOf(store)
    await panel.loadCalendars()
    expect(panel.state.error.value).toBe(expected.error)
    expect(panel.state.permissionFlag.value).toBe(expected.permission)
    expect(panel.derived.value.googlePermissionNeeded).toBe(expected.permission)
    expect(panel.state.loadingCalendars.value).toBe(false)
  })

  it('asks nothing for a destination that already has its calendar', async () => {
    const store = fakeStore([GMAIL])
    store.calendarTargetAccountId = GMAIL.id
    store.targets[GMAIL.id] = 'primary'
    const { panel } = panelOf(store)
    await panel.loadCalendars()
    expect(store.loadCalendarTargets).not.toHaveBeenCalled()
  })

  it('drops the answer for a destination the user left while it loaded', async () => {
    const store = fakeStore([GMAIL, OUTLOOK])
    store.calendarTargetAccountId = GMAIL.id
    const slow = deferred<CalendarSummary[]>()
    store.loadCalendarTargets.mockReturnValueOnce(slow.promise)
    const { panel } = panelOf(store)
    const loading = panel.loadCalendars()
    await store.setCalendarDestinationAccountId(OUTLOOK.id)
    slow.resolve([{ id: 'gmail-primary', primary: true }])
    await loading
    expect(store.targets).toEqual({})
    expect(store.calendarTargetId).toBeNull()
  })
})

describe('choosing a family', () => {
  it('Google with a Gmail mailbox that has its calendar makes it the destination without any request', async () => {
    const store = fakeStore([OTHER, GMAIL])
    store.targets[GMAIL.id] = 'primary'
    const request = vi.fn()
    const { panel } = panelOf(store, { request })
    await panel.chooseFamily('google')
    expect(store.calendarTargetAccountId).toBe(GMAIL.id)
    expect(panel.derived.value.connectedDestination).toBe(true)
    expect(store.loadCalendarTargets).not.toHaveBeenCalled()
    expect(store.linkGoogleCalendarForGmailAccount).not.toHaveBeenCalled()
    expect(request).not.toHaveBeenCalled()
  })

  // The browser sign-in polls on the service's own timer: these run on an injected clock.
  afterEach(() => void vi.useRealTimers())

  it('Outlook without a Microsoft mailbox signs in through the browser: pending polls wait, the token is encoded', async () => {
    vi.useFakeTimers()
    const store = fakeStore([OTHER])
    const paths: string[] = []
    const polls = [
      () => Promise.resolve({ authenticated: false, pending: true }),
      () => Promise.resolve({ pending: true }),
      () => Promise.resolve({ authenticated: true, token: 't', user_email: 'olu@outlook.test', provider: 'outlook_graph', session_id: 's' }),
    ]
    const request = vi.fn(async (path: string) => {
      paths.push(path)
      if (path === '/sidecar/auth/login') return { success: true, auth_url: 'https://login.test/a', pending_token: 'a/b c' }
      return polls.shift()!()
    })
    const opened: string[] = []
    store.loadCalendarTargets.mockResolvedValueOnce([{ id: 'cal', primary: true }])
    const { panel, announced } = panelOf(store, {
      request: request as CalendarPanelDeps['request'],
      openLink: async (url) => void opened.push(url),
    })
    const choosing = panel.chooseFamily('outlook')
    await vi.advanceTimersByTimeAsync(2 * SIGN_IN_POLL_MS)
    await choosing
    expect(opened).toEqual(['https://login.test/a'])
    expect(paths).toEqual(['/sidecar/auth/login', ...Array(3).fill('/sidecar/auth/poll/a%2Fb%20c')])
    expect(JSON.parse(request.mock.calls[0][1].body)).toEqual({ provider: 'outlook' })
    expect(store.handleLoginSuccess).toHaveBeenCalledWith('t', 'olu@outlook.test', 'outlook_graph', 's', null, 'inbox', 25, {
      promptOstrafenAccountOnboarding: false,
    })
    expect(store.calendarTargetAccountId).toBe('outlook_graph:olu@outlook.test')
    expect(store.targets['outlook_graph:olu@outlook.test']).toBe('cal')
    expect(announced).toEqual([
      ['Outlook sign-in opened in your browser. Complete sign-in there, then return to settings.', undefined],
      ['Successfully signed in as olu@outlook.test', undefined],
    ])
    expect(store.statuses.at(-1)).toEqual(['Signed in as olu@outlook.test', 'success'])
    expect(panel.state.signInFamily.value).toBeNull()
    // Over: nothing polls any more.
    await vi.advanceTimersByTimeAsync(10 * SIGN_IN_POLL_MS)
    expect(paths).toHaveLength(4)
  })

  it.each<[string, (path: string) => unknown, string]>([
    ['a start without a pending token', () => ({ success: true, auth_url: 'https://x.test' }), 'Could not start Google sign-in.'],
    [
      'a finished sign-in without a session',
      (path) => (path.includes('poll') ? { authenticated: true, user_email: 'x@gmail.test' } : { success: true, auth_url: 'https://x.test', pending_token: 'p' }),
      'Google sign-in failed. Please try again.',
    ],
    [
      // The service forgets a token once it has answered it: as in the sign-in wizard, the sign-in is over.
      'a forgotten token (404)',
      (path) => {
        if (path.includes('poll')) throw new Error('HTTP 404: {"detail":"Unknown pending token"}')
        return { success: true, auth_url: 'https://x.test', pending_token: 'p' }
      },
      'Sign-in session expired. Please try again.',
    ],
  ])('a browser sign-in that ends with %s brings the chooser back and says why', async (_name, answer, text) => {
    const store = fakeStore([OTHER])
    const { panel, announced } = panelOf(store, { request: (async (path: string) => answer(path)) as CalendarPanelDeps['request'] })
    await panel.chooseFamily('google')
    expect(panel.state.error.value).toBe(text)
    expect(panel.derived.value.chooserShown).toBe(true)
    expect(announced.at(-1)).toEqual([text, 'assertive'])
    expect(store.statuses.at(-1)).toEqual([text, 'error'])
  })

  it('gives up after 300,000 ms of pending polls', async () => {
    vi.useFakeTimers()
    const store = fakeStore([OTHER])
    const request = (async (path: string) =>
      path.includes('poll') ? { pending: true } : { success: true, auth_url: 'https://x.test', pending_token: 'p' }) as CalendarPanelDeps['request']
    const { panel } = panelOf(store, { request })
    const choosing = panel.chooseFamily('outlook')
    await vi.advanceTimersByTimeAsync(SIGN_IN_LIMIT_MS)
    expect(panel.state.error.value).toBe('')
    await vi.advanceTimersByTimeAsync(SIGN_IN_POLL_MS)
    await choosing
    expect(panel.state.error.value).toBe('Outlook sign-in timed out. Please try again.')
  })

  it('after a Gmail sign-in for the calendar, adopts the newest new Gmail mailbox and links it without a list first', async () => {
    const store = fakeStore([OTHER])
    store.handleLoginSuccess.mockImplementationOnce(async () => {
      store.accounts.push({ id: 'gmail:older', userEmail: 'older@gmail.test', provider: 'gmail', addedAt: '2026-01-01T00:00:00Z' })
      store.accounts.push({ id: 'gmail:newer', userEmail: 'newer@gmail.test', provider: 'gmail', addedAt: '2026-02-01T00:00:00Z' })
    })
    const request = (async (path: string) =>
      path.includes('poll')
        ? { authenticated: true, token: 't', user_email: 'newer@gmail.test', provider: 'gmail' }
        : { success: true, auth_url: 'https://x.test', pending_token: 'p' }) as CalendarPanelDeps['request']
    const { panel } = panelOf(store, { request })
    await panel.chooseFamily('google')
    await nextTick()
    expect(store.calendarTargetAccountId).toBe('gmail:newer')
    expect(store.linkGoogleCalendarForGmailAccount).toHaveBeenCalledWith('gmail:newer')
    expect(store.loadCalendarTargets.mock.invocationCallOrder[0] ?? Infinity).toBeGreaterThan(
      store.linkGoogleCalendarForGmailAccount.mock.invocationCallOrder[0],
    )
  })

  it('Apple opens the add-inbox dialog and adopts the Apple mailbox it adds; a closed dialog without one forgets it', async () => {
    const store = fakeStore([OTHER, { id: 'icloud:old', userEmail: 'old@icloud.test', provider: 'icloud' }])
    const { panel } = panelOf(store)
    await panel.chooseFamily('apple')
    expect(store.startAddInboxFlow).toHaveBeenCalledWith({ initialProviderId: 'apple_mail', autoLaunchOAuth: true })
    store.accounts.push({ id: 'apple_mail:new', userEmail: 'new@icloud.test', provider: 'apple_mail', addedAt: 1 })
    await vi.waitFor(() => expect(store.calendarTargetAccountId).toBe('apple_mail:new'), WAIT)

    await panel.chooseFamily('apple')
    store.showAddInboxModal = true
    await nextTick()
    store.showAddInboxModal = false
    await nextTick()
    store.accounts.push({ id: 'apple_mail:late', userEmail: 'late@icloud.test', provider: 'apple_mail', addedAt: 2 })
    await nextTick()
    await nextTick()
    expect(store.calendarTargetAccountId).toBe('apple_mail:new')
  })
  it('Apple in the settings window: the window makes way for the dialog and the next one adopts what it added', async () => {
    const store = fakeStore([OTHER])
    const addInboxOpened = vi.fn()
    const first = panelOf(store, { addInboxOpened })
    await first.panel.chooseFamily('apple')
    expect(addInboxOpened).toHaveBeenCalledTimes(1)
    first.stop()
    store.accounts.push({ id: 'icloud:new', userEmail: 'new@icloud.test', provider: 'icloud', addedAt: 3 })
    panelOf(store)
    await vi.waitFor(() => expect(store.calendarTargetAccountId).toBe('icloud:new'), WAIT)

    // Nothing added by the time the next window opens: nothing is awaited any more.
    const third = panelOf(store, { addInboxOpened })
    await third.panel.chooseFamily('apple')
    third.stop()
    panelOf(store)
    await flushAll()
    store.accounts.push({ id: 'apple_mail:late', userEmail: 'late@icloud.test', provider: 'apple_mail', addedAt: 4 })
    await flushAll()
    expect(store.calendarTargetAccountId).toBe('icloud:new')
  })
})

const flushAll = async () => {
  for (let i = 0; i < 5; i++) await nextTick()
}

describe('connected calendars', () => {
  it('disconnecting the only one shows the chooser again', async () => {
    const store = fakeStore([OTHER, GMAIL])
    store.calendarTargetAccountId = GMAIL.id
    store.targets[GMAIL.id] = 'primary'
    const { panel } = panelOf(store)
    await panel.toggleCalendars()
    await panel.toggleCalendars()
    panel.toggleDetails()
    await panel.toggleCard(GMAIL)
    expect(panel.state.expandedCardId.value).toBe(GMAIL.id)
    expect(await panel.disconnect(GMAIL)).toBe(true)
    expect(panel.state.expandedCardId.value).toBeNull()
    expect(panel.derived.value.chooserShown).toBe(true)
  })

  it('turning calendars off clears the panel; on again with a Gmail mailbox makes it the destination and loads', async () => {
    const store = fakeStore([OTHER, GMAIL])
    store.calendarSyncEnabled = false
    store.loadCalendarTargets.mockRejectedValueOnce(new Error('google_calendar_scope_required'))
    const { panel } = panelOf(store)
    await panel.toggleCalendars()
    expect(store.calendarTargetAccountId).toBeNull()
    expect(panel.derived.value.chooserShown).toBe(true)
    // Without any calendar yet the chooser is asked for; a Gmail row press would link.
    store.calendarTargetAccountId = GMAIL.id
    await panel.loadCalendars()
    expect(panel.derived.value.googlePermissionNeeded).toBe(true)
    await panel.toggleCalendars()
    expect(panel.state.permissionFlag.value).toBe(false)
    expect(panel.state.error.value).toBe('')
    expect(panel.derived.value.panelActive).toBe(false)
  })

  it('off and on again pressed before the first press has saved ends on, with the permission asked for', async () => {
    const store = fakeStore([GMAIL])
    store.calendarTargetAccountId = GMAIL.id
    const unsaved: Array<() => void> = []
    store.setCalendarSyncEnabled = (enabled: boolean) => {
      store.calendarSyncEnabled = enabled
      return new Promise<void>((resolve) => unsaved.push(resolve))
    }
    store.loadCalendarTargets.mockRejectedValue(new Error('google_calendar_scope_required'))
    const { panel } = panelOf(store)
    const presses = Promise.all([panel.toggleCalendars(), panel.toggleCalendars()])
    // Saves finish newest first: the first press's clean-up must not undo the second press.
    const settle = () => new Promise((resolve) => setTimeout(resolve, 0))
    await settle()
    while (unsaved.length > 0) {
      unsaved.pop()!()
      await settle()
    }
    await presses
    expect(store.calendarSyncEnabled).toBe(true)
    expect(panel.derived.value.googlePermissionNeeded).toBe(true)
  })

  it('a refused switch keeps the setting and says so', async () => {
    const store = fakeStore([OTHER])
    store.setCalendarSyncEnabled = async () => {
      throw new Error('')
    }
    const { panel } = panelOf(store)
    await panel.toggleCalendars()
    expect(store.statuses).toEqual([['Could not update calendar setting.', 'error']])
  })
})
