// The calendar section of the Account tab without its markup: the three
// calendar families, what the panel derives from the store, its transient
// state and every step it takes. The store keeps the choices; this keeps
// only what the open settings window needs.
import { computed, nextTick, ref, watch, type Ref } from 'vue'
import { announceToScreenReader, type Politeness } from '../../a11y/useAccessibility'
import { apiRequest, type ApiInit } from '../../api/mailApi'
import { confirmAction, type DialogOptions } from '../../services/dialog'
import { supportsCalendarImport } from '../../services/inboxRegistry'
import { pollBrowserSignIn, startBrowserSignIn, type BrowserSignInAnswer } from '../../services/browserSignIn'
import { openExternalLink, type OpenLinkOptions } from '../../services/openExternalLink'
import { errorText } from '../../platform/raceWithTimeout'
import { PAGE_SIZE } from '../../stores/shared'

export type CalendarFamilyId = 'apple' | 'google' | 'outlook'

export interface CalendarFamily {
  id: CalendarFamilyId
  connectLabel: string
  shortTitle: string
  /** Provider card of the add-inbox dialog, also the source of the row's look. */
  addInboxProvider: 'apple_mail' | 'gmail' | 'outlook'
  /** Provider the service's browser sign-in is started with; null: the add-inbox dialog. */
  signInProvider: 'gmail' | 'outlook' | null
  providers: readonly string[]
}

export const CALENDAR_FAMILIES: readonly CalendarFamily[] = [
  { id: 'apple', connectLabel: 'Apple Calendar', shortTitle: 'Apple', addInboxProvider: 'apple_mail', signInProvider: null, providers: ['apple_mail', 'icloud'] },
  { id: 'google', connectLabel: 'Google Calendar', shortTitle: 'Google', addInboxProvider: 'gmail', signInProvider: 'gmail', providers: ['gmail'] },
  { id: 'outlook', connectLabel: 'Outlook Calendar', shortTitle: 'Outlook', addInboxProvider: 'outlook', signInProvider: 'outlook', providers: ['outlook_graph'] },
]

export const familyById = (id: CalendarFamilyId): CalendarFamily => CALENDAR_FAMILIES.find((f) => f.id === id)!

export const CALENDAR_PANEL_TEXTS = {
  switchFailed: 'Could not update calendar setting.',
  noCalendars: 'No calendars returned.',
  permission: 'Allow Google Calendar access to load your calendars.',
  loadFailed: 'Could not load calendars.',
  linkFailed: 'Could not connect Google Calendar.',
  browserFailed: 'Could not open the sign-in page in your desktop browser.',
  mailboxFailed: 'Could not connect mailbox.',
} as const

export interface PanelAccount {
  id: string
  userEmail: string
  provider: string
  addedAt?: unknown
}

export interface CalendarSummary {
  id: string
  summary?: string
  primary?: boolean
}

/** The destination when it is among the candidates, else the active account, else the first. */
export function chooseAmong<A extends { id: string }>(
  candidates: readonly A[],
  destinationId: string,
  activeId: string | null | undefined,
): A | null {
  return candidates.find((a) => a.id === destinationId) ?? candidates.find((a) => a.id === activeId) ?? candidates[0] ?? null
}

export interface PanelFacts {
  enabled: boolean
  /** The store's destination account id, trimmed. */
  destinationId: string
  /** The store's `calendarTargetId`. */
  storeCalendarId: string | null | undefined
  accounts: readonly PanelAccount[]
  calendarIdOf(accountId: string): string | null
  detailsExpanded: boolean
  chooserAsked: boolean
  permissionFlag: boolean
}

export interface PanelDerived {
  capable: PanelAccount[]
  connected: PanelAccount[]
  destination: PanelAccount | null
  pendingDestination: PanelAccount | null
  effectiveCalendarId: string
  connectedDestination: boolean
  panelActive: boolean
  chooserShown: boolean
  googlePermissionNeeded: boolean
}

export function derivePanel(facts: PanelFacts): PanelDerived {
  const capable = facts.accounts.filter((a) => supportsCalendarImport(a.provider))
  const connected = capable.filter((a) => Boolean(facts.calendarIdOf(a.id)))
  const destination = facts.destinationId ? (facts.accounts.find((a) => a.id === facts.destinationId) ?? null) : null
  const pendingDestination = destination && !facts.calendarIdOf(destination.id) ? destination : null
  const effectiveCalendarId =
    (facts.storeCalendarId ?? '').trim() || (destination ? (facts.calendarIdOf(destination.id) ?? '') : '')
  const connectedDestination = destination !== null && effectiveCalendarId !== ''
  const panelActive = facts.enabled && (!connectedDestination || facts.detailsExpanded)
  const chooserShown = panelActive && (facts.chooserAsked || (connected.length === 0 && pendingDestination === null))
  const googlePermissionNeeded = destination !== null && destination.provider === 'gmail' && facts.permissionFlag
  return {
    capable,
    connected,
    destination,
    pendingDestination,
    effectiveCalendarId,
    connectedDestination,
    panelActive,
    chooserShown,
    googlePermissionNeeded,
  }
}

export interface CardFacts {
  isDestination: boolean
  hasCalendarId: boolean
  loading: boolean
  permissionFlag: boolean
  calendars: readonly CalendarSummary[]
  effectiveCalendarId: string
  error: string
}

/** The status a connected calendar's card says. */
export function cardStatus(card: CardFacts): string {
  if (card.isDestination) {
    if (card.loading) return 'Loading calendars…'
    if (card.permissionFlag) return 'Calendar permission needed'
    if (card.calendars.some((c) => c.id === card.effectiveCalendarId)) return 'Calendar connected'
    if (card.calendars.length > 0) return 'Choose a calendar'
    if (card.error) return 'Could not load calendars'
  }
  return card.hasCalendarId ? 'Calendar connected' : 'Not connected'
}

/** Newest first; an account without a readable date counts as oldest. */
export function addedAtValue(value: unknown): number {
  if (typeof value === 'number' && Number.isFinite(value)) return value
  if (typeof value === 'string') {
    const parsed = Date.parse(value)
    if (Number.isFinite(parsed)) return parsed
    const numeric = Number(value)
    if (value.trim() && Number.isFinite(numeric)) return numeric
  }
  return Number.NEGATIVE_INFINITY
}

// ------------------------------------------------------------- behaviour

/** What the panel uses of the mail store. */
export interface CalendarPanelStore {
  calendarSyncEnabled: boolean
  calendarTargetAccountId: string | null
  calendarTargetId: string | null
  accounts: PanelAccount[]
  activeAccountId: string | null
  showAddInboxModal: boolean
  getCalendarTargetIdForAccount(accountId: string | null): string | null
  setCalendarSyncEnabled(enabled: boolean): Promise<void>
  setCalendarDestinationAccountId(accountId: string | null): Promise<void>
  setCalendarTargetId(calendarId: string | null): Promise<void>
  loadCalendarTargets(options: { accountId?: string | null }): Promise<CalendarSummary[]>
  linkGoogleCalendarForGmailAccount(accountId: string): Promise<void>
  disconnectCalendarAccount(accountId: string): Promise<void>
  isCalendarInviteSourceAllowed(sourceAccountId: string, destinationAccountId?: string | null): boolean
  toggleCalendarInviteMailboxForDestination(destinationAccountId: string, sourceAccountId: string): Promise<void>
  startAddInboxFlow(options: { initialProviderId?: string; autoLaunchOAuth?: boolean }): Promise<{ opened: boolean } | null | undefined>
  handleLoginSuccess(
    token: string,
    userEmail: string,
    provider: string,
    sessionId: string | null | undefined,
    mailbox?: never | null,
    folder?: string,
    maxResults?: number,
    options?: { promptOstrafenAccountOnboarding?: boolean },
  ): Promise<void>
  showStatus(message: string, tone?: 'info' | 'success' | 'warning' | 'error'): void
}

export interface CalendarPanelDeps {
  /** The add-inbox dialog opened for an Apple calendar: the settings window makes way for it. */
  addInboxOpened?: () => void
  request<T>(endpoint: string, init?: ApiInit): Promise<T>
  openLink(address: string, options?: OpenLinkOptions): Promise<void>
  announce(text: string, politeness?: Politeness): void
  confirm(options: DialogOptions): Promise<boolean>
}

const defaultDeps: CalendarPanelDeps = {
  request: (endpoint, init) => apiRequest(endpoint, init),
  openLink: openExternalLink,
  announce: announceToScreenReader,
  confirm: confirmAction,
}

interface AwaitedAccount {
  family: CalendarFamilyId
  existing: Set<string>
}

const messageOf = (failure: unknown) => errorText(failure).trim()

// The settings window closes for the add-inbox dialog; the next window's
// panel adopts the mailbox that dialog added.
let awaitedAfterWindow: AwaitedAccount | null = null

export function useCalendarPanel(store: CalendarPanelStore, overrides: Partial<CalendarPanelDeps> = {}) {
  const deps: CalendarPanelDeps = { ...defaultDeps, ...overrides }

  const detailsExpanded = ref(false)
  const expandedCardId = ref<string | null>(null)
  const chooserAsked = ref(false)
  const signInFamily = ref<CalendarFamilyId | null>(null)
  const calendars = ref<CalendarSummary[]>([]) as Ref<CalendarSummary[]>
  const loadingCalendars = ref(false)
  const error = ref('')
  const permissionFlag = ref(false)
  const linkingGoogle = ref(false)
  let awaited: AwaitedAccount | null = null
  let loadRun = 0

  const destinationId = () => (store.calendarTargetAccountId ?? '').trim()
  const calendarIdOf = (accountId: string) => (store.getCalendarTargetIdForAccount(accountId) ?? '').trim() || null

  const derived = computed(() =>
    derivePanel({
      enabled: store.calendarSyncEnabled,
      destinationId: destinationId(),
      storeCalendarId: store.calendarTargetId,
      accounts: store.accounts,
      calendarIdOf,
      detailsExpanded: detailsExpanded.value,
      chooserAsked: chooserAsked.value,
      permissionFlag: permissionFlag.value,
    }),
  )

  function clearFindings(): void {
    calendars.value = []
    error.value = ''
    permissionFlag.value = false
  }

  async function makeDestination(accountId: string): Promise<void> {
    if (destinationId() !== accountId) await store.setCalendarDestinationAccountId(accountId)
  }

  async function ensureDestination(): Promise<boolean> {
    const { panelActive, capable } = derived.value
    if (panelActive && capable.length > 0 && !capable.some((a) => a.id === destinationId())) {
      const chosen = chooseAmong(capable, destinationId(), store.activeAccountId)
      if (chosen) {
        await store.setCalendarDestinationAccountId(chosen.id)
        clearFindings()
      }
    }
    return destinationId() !== ''
  }

  async function loadCalendars(): Promise<void> {
    permissionFlag.value = false
    error.value = ''
    const destination = derived.value.destination
    if (!destination || calendarIdOf(destination.id)) {
      calendars.value = []
      return
    }
    const run = ++loadRun
    loadingCalendars.value = true
    try {
      const list = await store.loadCalendarTargets({ accountId: destination.id })
      // A result for a destination the user has left meanwhile is of no use.
      if (destinationId() !== destination.id) return
      calendars.value = list
      if (list.length === 0) error.value = CALENDAR_PANEL_TEXTS.noCalendars
      else if (!calendarIdOf(destination.id)) {
        const pick = list.find((c) => c.primary) ?? list[0]
        await store.setCalendarTargetId(pick.id)
        calendars.value = []
      }
    } catch (failure) {
      if (destinationId() !== destination.id) return
      const text = messageOf(failure)
      if (text.includes('google_calendar_scope_required')) {
        permissionFlag.value = true
        error.value = CALENDAR_PANEL_TEXTS.permission
      } else {
        error.value = text || CALENDAR_PANEL_TEXTS.loadFailed
      }
      calendars.value = []
    } finally {
      if (run === loadRun) loadingCalendars.value = false
    }
  }

  async function linkGoogleCalendar(): Promise<void> {
    const destination = derived.value.destination
    if (!destination) return
    linkingGoogle.value = true
    error.value = ''
    let linked = false
    try {
      await store.linkGoogleCalendarForGmailAccount(destination.id)
      linked = true
    } catch (failure) {
      error.value = messageOf(failure) || CALENDAR_PANEL_TEXTS.linkFailed
    } finally {
      linkingGoogle.value = false
    }
    if (!linked) return
    permissionFlag.value = false
    await loadCalendars()
  }

  // Presses are applied one after another: a second press while the first one
  // is still saving must not let the first one's clean-up undo the second.
  let toggling: Promise<void> = Promise.resolve()
  function toggleCalendars(): Promise<void> {
    toggling = toggling.then(applyToggle, applyToggle)
    return toggling
  }

  async function applyToggle(): Promise<void> {
    const next = !store.calendarSyncEnabled
    try {
      await store.setCalendarSyncEnabled(next)
    } catch (failure) {
      store.showStatus(messageOf(failure) || CALENDAR_PANEL_TEXTS.switchFailed, 'error')
      return
    }
    if (!next) {
      clearFindings()
      chooserAsked.value = false
      detailsExpanded.value = false
      expandedCardId.value = null
      return
    }
    detailsExpanded.value = false
    const { connectedDestination, connected, pendingDestination } = derived.value
    if (connectedDestination) {
      if (destinationId()) {
        chooserAsked.value = false
        await loadCalendars()
      }
      return
    }
    if (connected.length === 0 && pendingDestination === null) chooserAsked.value = true
    if (!chooserAsked.value) {
      await ensureDestination()
      await loadCalendars()
    }
  }

  function toggleDetails(): void {
    detailsExpanded.value = !detailsExpanded.value
    if (!detailsExpanded.value) expandedCardId.value = null
  }

  /** Adopts the awaited account once it is there; `load` false leaves its calendars alone. */
  async function adoptNewAccount(load = true): Promise<PanelAccount | null> {
    const waiting = awaited
    if (!waiting) return null
    const family = familyById(waiting.family)
    const fresh = store.accounts
      .filter((a) => family.providers.includes(a.provider) && !waiting.existing.has(a.id))
      .sort((a, b) => addedAtValue(b.addedAt) - addedAtValue(a.addedAt))
    const adopted = fresh[0]
    if (!adopted) return null
    awaited = null
    detailsExpanded.value = true
    chooserAsked.value = false
    clearFindings()
    await store.setCalendarDestinationAccountId(adopted.id)
    if (load) await loadCalendars()
    return adopted
  }

  /** Polls until the browser sign-in ends; fails with the panel's text for an end that is no sign-in. */
  function signedInSession(pendingToken: string, short: string): Promise<BrowserSignInAnswer> {
    return new Promise((resolve, reject) => {
      pollBrowserSignIn(deps.request, pendingToken, (end) => {
        if (end.kind === 'signed-in') resolve(end.answer)
        else if (end.kind === 'timed-out') reject(new Error(`${short} sign-in timed out. Please try again.`))
        else if (end.kind === 'expired') reject(new Error('Sign-in session expired. Please try again.'))
        else reject(end.error)
      })
    })
  }

  async function browserSignIn(familyId: 'google' | 'outlook', options: { linkCalendar?: boolean } = {}): Promise<void> {
    if (signInFamily.value) return
    const family = familyById(familyId)
    const short = family.shortTitle
    awaited = { family: familyId, existing: new Set(store.accounts.map((a) => a.id)) }
    signInFamily.value = familyId
    detailsExpanded.value = true
    chooserAsked.value = false
    error.value = ''
    permissionFlag.value = false
    try {
      const start = await startBrowserSignIn(deps.request, family.signInProvider!, short)
      if (!start) throw new Error(`Could not start ${short} sign-in.`)
      store.showStatus(`${short} sign-in opened in your browser. Complete it there, then return here.`, 'info')
      deps.announce(`${short} sign-in opened in your browser. Complete sign-in there, then return to settings.`)
      await deps.openLink(start.authUrl, { failureMessage: CALENDAR_PANEL_TEXTS.browserFailed })
      const session = await signedInSession(start.pendingToken, short)
      if (!session.token || !session.user_email || !session.provider) throw new Error(`${short} sign-in failed. Please try again.`)
      await store.handleLoginSuccess(
        session.token!,
        session.user_email!,
        session.provider!,
        session.session_id ?? null,
        (session.mailbox ?? null) as null,
        'inbox',
        PAGE_SIZE,
        { promptOstrafenAccountOnboarding: false },
      )
      await nextTick()
      const linkCalendar = familyId === 'google' && options.linkCalendar === true
      const adopted = await adoptNewAccount(!linkCalendar)
      // Consent happens in the browser again; the sign-in is reported meanwhile.
      if (linkCalendar && adopted) void linkGoogleCalendar()
      store.showStatus(`Signed in as ${session.user_email}`, 'success')
      deps.announce(`Successfully signed in as ${session.user_email}`)
    } catch (failure) {
      awaited = null
      chooserAsked.value = true
      const text = messageOf(failure) || CALENDAR_PANEL_TEXTS.mailboxFailed
      error.value = text
      store.showStatus(text, 'error')
      deps.announce(text, 'assertive')
    } finally {
      signInFamily.value = null
    }
  }

  async function chooseFamily(familyId: CalendarFamilyId): Promise<void> {
    const family = familyById(familyId)
    detailsExpanded.value = true
    error.value = ''
    permissionFlag.value = false
    if (familyId === 'apple') {
      // Apple calendars come with a new Apple or iCloud mailbox from the add-inbox dialog.
      awaited = { family: 'apple', existing: new Set(store.accounts.map((a) => a.id)) }
      const result = await store.startAddInboxFlow({ initialProviderId: family.addInboxProvider, autoLaunchOAuth: true })
      if (!result?.opened) {
        awaited = null
        return
      }
      if (deps.addInboxOpened) {
        awaitedAfterWindow = awaited
        deps.addInboxOpened()
      }
      return
    }
    const ofFamily = derived.value.capable.filter((a) => family.providers.includes(a.provider))
    const withoutCalendar = ofFamily.filter((a) => !calendarIdOf(a.id))
    const chosen = chooseAmong(withoutCalendar.length > 0 ? withoutCalendar : ofFamily, destinationId(), store.activeAccountId)
    if (!chosen) {
      await browserSignIn(familyId, { linkCalendar: familyId === 'google' })
      return
    }
    await makeDestination(chosen.id)
    chooserAsked.value = false
    calendars.value = []
    if (familyId === 'google') {
      if (calendarIdOf(chosen.id)) return
      await linkGoogleCalendar()
      return
    }
    await loadCalendars()
  }

  async function toggleCard(account: PanelAccount): Promise<void> {
    if (expandedCardId.value === account.id) {
      expandedCardId.value = null
      return
    }
    expandedCardId.value = account.id
    await makeDestination(account.id)
    clearFindings()
    chooserAsked.value = false
    await loadCalendars()
  }

  async function disconnect(account: PanelAccount): Promise<boolean> {
    const confirmed = await deps.confirm({
      title: 'Disconnect this calendar?',
      description: `Ostrafen will disconnect the calendar for ${account.userEmail}. The mailbox itself will stay connected.`,
      confirmLabel: 'Disconnect calendar',
      cancelLabel: 'Keep calendar',
      priority: 'danger',
    })
    if (!confirmed) return false
    try {
      await store.disconnectCalendarAccount(account.id)
    } catch (failure) {
      store.showStatus(messageOf(failure) || 'Could not disconnect the calendar.', 'error')
      return false
    }
    clearFindings()
    const { connected, pendingDestination } = derived.value
    if (connected.length === 0 && pendingDestination === null) chooserAsked.value = true
    if (expandedCardId.value === account.id) expandedCardId.value = null
    if (destinationId()) await loadCalendars()
    return true
  }

  async function chooseCalendar(account: PanelAccount, calendar: CalendarSummary): Promise<void> {
    await makeDestination(account.id)
    await store.setCalendarTargetId(calendar.id)
  }

  function connectAnother(): void {
    detailsExpanded.value = true
    chooserAsked.value = true
    error.value = ''
    permissionFlag.value = false
  }

  function backToConnected(): void {
    chooserAsked.value = false
  }

  // The list of accounts changed (one added, removed or re-signed).
  const accountsKey = () => store.accounts.map((a) => `${a.id}\u0000${a.provider}\u0000${String(a.addedAt ?? '')}`).join('\n')
  watch(accountsKey, async () => {
    // A browser sign-in adopts its own account when it is done.
    if (signInFamily.value) return
    if (await adoptNewAccount()) return
    if (!derived.value.panelActive) return
    const { connected, pendingDestination, connectedDestination } = derived.value
    if (connected.length === 0 && pendingDestination === null) {
      chooserAsked.value = true
      clearFindings()
      return
    }
    if (!connectedDestination) chooserAsked.value = false
    await ensureDestination()
    await loadCalendars()
  })

  watch(
    () => store.showAddInboxModal,
    async (open, was) => {
      if (open || !was || !awaited || signInFamily.value) return
      if (!(await adoptNewAccount())) awaited = null
    },
  )

  if (awaitedAfterWindow) {
    // The dialog is closed by now: what it did not add is no longer awaited.
    awaited = awaitedAfterWindow
    awaitedAfterWindow = null
    void adoptNewAccount().then((adopted) => {
      if (!adopted) awaited = null
    })
  }

  return {
    state: { detailsExpanded, expandedCardId, chooserAsked, signInFamily, calendars, loadingCalendars, error, permissionFlag, linkingGoogle },
    derived,
    calendarIdOf,
    destinationId,
    toggleCalendars,
    toggleDetails,
    chooseFamily,
    browserSignIn,
    loadCalendars,
    linkGoogleCalendar,
    toggleCard,
    disconnect,
    chooseCalendar,
    connectAnother,
    backToConnected,
    toggleMailbox: (card: PanelAccount, mailbox: PanelAccount) =>
      store.toggleCalendarInviteMailboxForDestination(card.id, mailbox.id),
    isMailboxAllowed: (card: PanelAccount, mailbox: PanelAccount) => store.isCalendarInviteSourceAllowed(mailbox.id, card.id),
  }
}

export type CalendarPanel = ReturnType<typeof useCalendarPanel>
