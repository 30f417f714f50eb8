import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import {
  ALL_INBOXES_ID,
  calendarApiPrefix,
  chooseCalendarDestination,
  cleanIdMap,
  clearInboxAccountRegistry,
  emptyInboxAccountRegistry,
  loadInboxAccountRegistry,
  normalizeInboxAccountRegistry,
  resolveAccountCalendarId,
  saveInboxAccountRegistry,
  setAccountCalendarTarget,
  supportsCalendarImport,
} from '../../../src/services/inboxRegistry'
import { installFakeShell, uninstallFakeShell } from '../../support/shell'

const inbox = (provider: string, email: string, extra: Record<string, unknown> = {}) => ({
  id: `${provider}:${email}`,
  userEmail: email,
  provider,
  token: `tok-${email}`,
  sessionId: `sess-${email}`,
  addedAt: 1,
  lastUsedAt: 2,
  ...extra,
})
const A = inbox('gmail', 'a@example.test')
const B = inbox('yahoo', 'b@example.test')
const C = inbox('outlook_graph', 'c@example.test')
const D = inbox('other', 'd@example.test')

beforeEach(() => {
  localStorage.clear()
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
})

afterEach(() => {
  uninstallFakeShell()
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

describe('normalizeInboxAccountRegistry', () => {
  it.each<[string, Record<string, unknown>, Record<string, unknown>]>([
    ['All Inboxes as default with no inbox listed', { defaultMailboxId: ALL_INBOXES_ID }, { defaultMailboxId: ALL_INBOXES_ID, activeAccountId: null }],
    ['a default mailbox that was removed', { accounts: [A, B], defaultMailboxId: 'gmail:gone@example.test', activeAccountId: B.id }, { defaultMailboxId: A.id, activeAccountId: B.id }],
    ['an active inbox that was removed', { accounts: [B, A], activeAccountId: 'x' }, { activeAccountId: B.id }],
    ['a sending inbox that was removed', { accounts: [A], defaultSendFromMailboxId: 'gmail:gone@example.test' }, { defaultSendFromMailboxId: null }],
    ['a truthy sync switch', { calendarSyncEnabled: 'yes' }, { calendarSyncEnabled: true }],
    ['blank calendar ids', { calendarTargetId: '  ', googleCalendarTargetId: ' work ', graphCalendarTargetId: 4 }, { calendarTargetId: null, googleCalendarTargetId: 'work', graphCalendarTargetId: null }],
    ['a calendar inbox that is not listed', { accounts: [A], calendarTargetAccountId: ' gmail:gone@example.test ' }, { calendarTargetAccountId: null }],
  ])('%s', (_name, input, expected) => {
    expect(normalizeInboxAccountRegistry(input)).toMatchObject(expected)
  })

  it('keeps only well-formed inbox entries and drops bad fields from them', () => {
    const cleaned = normalizeInboxAccountRegistry({
      accounts: [
        { ...A, displayOrder: 2, color: 'teal' },
        { ...B, displayOrder: '3', token: 42 },
        { ...C, id: 7 },
        { ...D, displayOrder: Number.POSITIVE_INFINITY },
        null,
        'gmail:x@example.test',
        { id: 'gmail:y', provider: 'gmail' },
      ],
    })
    expect(cleaned.accounts).toEqual([{ ...A, displayOrder: 2, color: 'teal' }, (({ token: _t, ...rest }) => rest)(B), D])
  })

  it('moves the single calendar target of an older registry into the per-inbox map', () => {
    expect(
      normalizeInboxAccountRegistry({ accounts: [A, C], calendarTargetAccountId: A.id, googleCalendarTargetId: 'primary', calendarTargetsByAccount: { [A.id]: 'old', [C.id]: ' team ', gone: 'x', [B.id]: '' } }),
    ).toMatchObject({ calendarTargetsByAccount: { [A.id]: 'primary', [C.id]: 'team' } })
    expect(
      normalizeInboxAccountRegistry({ accounts: [A, C], calendarTargetAccountId: C.id, calendarTargetId: 'shared', googleCalendarTargetId: 'primary' }),
    ).toMatchObject({ calendarTargetsByAccount: { [C.id]: 'shared' } })
  })

  it.each<[string, Record<string, unknown>, Record<string, string[]>]>([
    ['to the target inbox with a calendar', { accounts: [A, B, C], calendarTargetAccountId: A.id, calendarTargetId: 'primary', calendarInviteSourceAccountIds: [B.id, C.id, 'gone'] }, { [A.id]: [B.id, C.id] }],
    ['to the first capable inbox with a calendar', { accounts: [A, B, C], calendarTargetsByAccount: { [C.id]: 'team' }, calendarInviteSourceAccountIds: [B.id] }, { [C.id]: [B.id] }],
    ['to the first capable inbox', { accounts: [D, B, C, A], calendarInviteSourceAccountIds: [B.id, D.id] }, { [C.id]: [B.id, D.id] }],
    ['nowhere without a capable inbox', { accounts: [B, D], calendarInviteSourceAccountIds: [B.id] }, {}],
    ['nowhere without a listed source', { accounts: [A], calendarInviteSourceAccountIds: ['gone'] }, {}],
    ['not at all when the map is present', { accounts: [A, B], calendarInviteSourceAccountIds: [B.id], calendarInviteSourceAccountIdsByDestination: null }, {}],
  ])('migrates the older source list %s', (_name, input, expected) => {
    const cleaned = normalizeInboxAccountRegistry(input)
    expect(cleaned.calendarInviteSourceAccountIdsByDestination).toEqual(expected)
    expect(cleaned.calendarInviteSourceAccountIds).toEqual([])
  })

  it('cleans the source map: capable listed destinations, listed sources, no empty lists', () => {
    expect(
      normalizeInboxAccountRegistry({
        accounts: [A, B, C, D],
        calendarInviteSourceAccountIdsByDestination: { [A.id]: [B.id, 'gone', 3], [D.id]: [B.id], [C.id]: ['gone'], [B.id]: [A.id], gone: [A.id], ['x']: 'y' },
      }).calendarInviteSourceAccountIdsByDestination,
    ).toEqual({ [A.id]: [B.id] })
  })

  it('turns anything that is not a record into the empty registry', () => {
    for (const value of [null, 'text', 3, [A]]) expect(normalizeInboxAccountRegistry(value)).toEqual(emptyInboxAccountRegistry())
  })
})

describe('calendar targets', () => {
  it.each<[string, string | null]>([
    ['gmail', '/gmail'],
    ['outlook_graph', '/graph'],
    ['apple_mail', '/apple'],
    ['icloud', '/imap'],
    ['yahoo', null],
    ['outlook', null],
    ['toString', null],
  ])('%s has the calendar prefix %s', (provider, prefix) => {
    expect(calendarApiPrefix(provider)).toBe(prefix)
    expect(supportsCalendarImport(provider)).toBe(prefix !== null)
  })

  it.each<[string, string | null, string, Record<string, unknown>, string | null]>([
    ['its own map entry', ` ${A.id} `, 'gmail', { calendarTargetsByAccount: { [A.id]: ' mine ' }, calendarTargetAccountId: A.id, calendarTargetId: 'single' }, 'mine'],
    ['the single target of its inbox', A.id, 'gmail', { calendarTargetAccountId: A.id, calendarTargetId: 'single', googleCalendarTargetId: 'g' }, 'single'],
    ['the provider field of the target inbox', A.id, 'gmail', { calendarTargetAccountId: A.id, googleCalendarTargetId: ' g ' }, 'g'],
    ['nothing for another inbox', C.id, 'outlook_graph', { calendarTargetAccountId: A.id, calendarTargetId: 'single', graphCalendarTargetId: 'm' }, null],
    ['the single target without an inbox', '', 'gmail', { calendarTargetId: 'single' }, 'single'],
    ['the provider field without an inbox', null, 'icloud', { icloudCalendarTargetId: 'home' }, 'home'],
  ])('resolveAccountCalendarId takes %s', (_name, id, provider, fields, expected) => {
    expect(resolveAccountCalendarId(id, provider, fields)).toBe(expected)
  })

  it.each<[string, string | null, Record<string, unknown>, string | null, string | null]>([
    ['the target inbox first', B.id, { calendarTargetAccountId: C.id, calendarTargetsByAccount: { [C.id]: 'team' } }, C.id, 'team'],
    ['the preferred inbox when the target cannot take invitations', A.id, { calendarTargetAccountId: B.id }, A.id, null],
    ['the first capable inbox', D.id, {}, C.id, null],
    ['the single calendar over the map', A.id, { calendarTargetId: 'single', calendarTargetsByAccount: { [A.id]: 'mine' } }, A.id, 'single'],
  ])('chooseCalendarDestination takes %s', (_name, preferred, fields, accountId, calendarId) => {
    const destination = chooseCalendarDestination(preferred, [B, D, C, A], fields)
    expect(destination).toMatchObject({ accountId, calendarId })
    expect(destination.account?.id ?? null).toBe(accountId)
  })

  it('finds no destination among inboxes that cannot take invitations', () => {
    expect(chooseCalendarDestination(B.id, [B, D], { calendarTargetId: ' x ' })).toEqual({ accountId: null, account: null, calendarId: 'x' })
  })

  it('sets, replaces and removes one inbox calendar in a cleaned copy', () => {
    const map = { [A.id]: ' a ', [B.id]: '' }
    expect(setAccountCalendarTarget(map, C.id, ' team ')).toEqual({ [A.id]: 'a', [C.id]: 'team' })
    expect(setAccountCalendarTarget(map, A.id, '  ')).toEqual({})
    expect(setAccountCalendarTarget(map, '', 'x')).toEqual({ [A.id]: 'a' })
    expect(map).toEqual({ [A.id]: ' a ', [B.id]: '' })
    expect(cleanIdMap([['a', 'b']])).toEqual({})
    expect(cleanIdMap({ a: 'x', b: 'y' }, ['b'])).toEqual({ b: 'y' })
  })
})

describe('storage', () => {
  it('keeps the cleaned registry in a plain browser', async () => {
    const saved = await saveInboxAccountRegistry({ accounts: [A, { id: 1 }], activeAccountId: 'gone' })
    expect(JSON.parse(localStorage.getItem('ostrafen_inbox_accounts')!)).toEqual(saved)
    expect(await loadInboxAccountRegistry()).toEqual({ ...emptyInboxAccountRegistry(), accounts: [A], activeAccountId: A.id, defaultMailboxId: A.id })
    await clearInboxAccountRegistry()
    expect(await loadInboxAccountRegistry()).toEqual(emptyInboxAccountRegistry())
  })

  it('reads unparsable text as the empty registry with a warning', async () => {
    localStorage.setItem('ostrafen_inbox_accounts', '{"accounts": [')
    expect(await loadInboxAccountRegistry()).toEqual(emptyInboxAccountRegistry())
    expect(console.warn).toHaveBeenCalledWith('[Ostrafen] Failed to read local inbox account registry:', expect.any(SyntaxError))
  })

  it('warns about a failed write', async () => {
    vi.stubGlobal('localStorage', {
      removeItem: () => undefined,
      setItem: () => {
        throw new DOMException('quota', 'QuotaExceededError')
      },
    })
    await saveInboxAccountRegistry({ accounts: [A] })
    expect(console.warn).toHaveBeenCalledWith('[Ostrafen] Failed to write local inbox account registry:', expect.any(DOMException))
  })

  it('stores nothing in the desktop runtime, where inbox tokens never reach web storage', async () => {
    localStorage.setItem('ostrafen_inbox_accounts', JSON.stringify({ accounts: [A] }))
    installFakeShell()
    expect(await loadInboxAccountRegistry()).toEqual(emptyInboxAccountRegistry())
    expect(localStorage.getItem('ostrafen_inbox_accounts')).toBeNull()
    expect((await saveInboxAccountRegistry({ accounts: [A] })).accounts).toEqual([A])
    expect(localStorage.length).toBe(0)
    expect(await loadInboxAccountRegistry()).toEqual(emptyInboxAccountRegistry())
  })
})
