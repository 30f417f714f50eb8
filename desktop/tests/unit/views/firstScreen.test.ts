// The kept mailbox's first rows: kept from the shown list, painted at the
// next start before the interface loads, and never where the mail may not
// show (sign-out, a removed inbox, a product account deciding at start).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { installFakeShell, uninstallFakeShell } from '../../support/shell'

type FirstScreen = typeof import('../../../src/views/root/firstScreen')
type Cache = typeof import('../../../src/mail/mailboxCache')

const PLACEHOLDER = 'https://account.ostrafen.invalid'
const HOSTILE = '<img src=x onerror="window.__ran = true">'

let shell: ReturnType<typeof installFakeShell> | null = null

beforeEach(() => {
  vi.resetModules()
  localStorage.clear()
  localStorage.setItem('ostrafen_user_email', 'me@example.test')
  localStorage.setItem('ostrafen_provider', 'other')
  document.documentElement.className = ''
  document.documentElement.removeAttribute('style')
  vi.spyOn(console, 'info').mockImplementation(() => undefined)
  vi.spyOn(console, 'warn').mockImplementation(() => undefined)
})

afterEach(async () => {
  document.body.innerHTML = ''
  uninstallFakeShell()
  shell = null
  vi.unstubAllEnvs()
  vi.restoreAllMocks()
  const { clearAllCacheData } = await import('../../../src/mail/mailboxCache')
  await clearAllCacheData()
})

/** A fresh page: the modules loaded again, in the desktop runtime or not, with or without an account service. */
async function page(options: { desktop?: boolean; accountService?: string } = {}) {
  vi.resetModules()
  vi.stubEnv('DEV', false)
  vi.stubEnv('PROD', true)
  vi.stubEnv('KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL', options.accountService ?? PLACEHOLDER)
  uninstallFakeShell()
  shell = options.desktop === false ? null : installFakeShell()
  const screen: FirstScreen = await import('../../../src/views/root/firstScreen')
  const cache: Cache = await import('../../../src/mail/mailboxCache')
  return { screen, cache }
}

/** The message list as drawn: three rows, the first unread, one with a hostile subject. */
function shownList(): HTMLElement {
  const grid = document.createElement('div')
  grid.setAttribute('role', 'grid')
  const rows = [
    { from: 'Ada', date: '09:12', subject: 'Minutes', snippet: 'Attached', unread: true },
    { from: 'مريم', date: 'Yesterday', subject: 'مرحبا بالعالم', snippet: 'نص', unread: false },
    { from: 'Eve', date: '1 Mar', subject: HOSTILE, snippet: '', unread: false },
  ]
  for (const row of rows) {
    const element = document.createElement('div')
    element.setAttribute('role', 'row')
    element.className = row.unread ? 'message-row unread' : 'message-row'
    element.innerHTML =
      '<div class="message-cell-text"><span class="message-from"></span><span class="message-date"></span>' +
      '<span class="message-subject"></span><span class="message-snippet"></span></div>'
    element.querySelector('.message-from')!.textContent = row.from
    element.querySelector('.message-date')!.textContent = row.date
    element.querySelector('.message-subject')!.textContent = row.subject
    element.querySelector('.message-snippet')!.textContent = row.snippet
    grid.append(element)
  }
  document.body.append(grid)
  return grid
}

async function keepShownList(look = 'dark-mode high-contrast-mode') {
  const { screen } = await page()
  document.documentElement.className = look
  document.documentElement.setAttribute('style', '--list-email-row-bg: #000;')
  await screen.keepFirstScreen(shownList())
  document.body.innerHTML = ''
  document.documentElement.className = ''
  document.documentElement.removeAttribute('style')
}

const painted = () =>
  [...document.querySelectorAll('#first-screen .first-screen-row')].map((row) =>
    [...row.children].map((part) => part.textContent),
  )

describe('the first screen of a start', () => {
  it('paints the kept rows and look before the interface, as text, hidden from assistive technology, then goes', async () => {
    await keepShownList()
    const { screen } = await page()
    const { drawn, painted: framed } = screen.paintFirstScreen()
    await drawn
    expect(painted()).toEqual([
      ['Ada', '09:12', 'Minutes', 'Attached'],
      ['مريم', 'Yesterday', 'مرحبا بالعالم', 'نص'],
      ['Eve', '1 Mar', HOSTILE, ''],
    ])
    const element = document.getElementById('first-screen')!
    expect([element.getAttribute('aria-hidden'), element.inert]).toEqual(['true', true])
    expect(element.querySelector('img')).toBeNull()
    expect(document.querySelector('.first-screen-row')!.classList.contains('unread')).toBe(true)
    expect(document.documentElement.className).toBe('dark-mode high-contrast-mode')
    expect(document.documentElement.style.getPropertyValue('--list-email-row-bg')).toBe('#000')
    await framed
    const logged = shell!.callsOf('log_message').map((call) => call.args.message)
    expect(logged).toContain('Kept message rows painted')
    screen.dropFirstScreen()
    expect(document.getElementById('first-screen')).toBeNull()
  })

  it.each([
    ['outside the desktop application', { desktop: false }, async () => undefined],
    ['where a product account service decides at start', { accountService: 'https://accounts.example.test' }, async () => undefined],
    ['after a sign-out emptied the cache', {}, async (cache: Cache) => cache.clearAllCacheData()],
    ['after the inbox was removed', {}, async (cache: Cache) => cache.clearCurrentUserCache()],
  ])('paints nothing %s', async (_name, options, before) => {
    await keepShownList()
    const { screen, cache } = await page(options)
    await before(cache)
    const { drawn, painted: framed } = screen.paintFirstScreen()
    await Promise.all([drawn, framed])
    expect(document.getElementById('first-screen')).toBeNull()
    expect(document.documentElement.className).toBe('')
  })

  it('keeps nothing of a list shown in Solvista mode', async () => {
    await keepShownList('solvista-mode')
    const { screen } = await page()
    await screen.paintFirstScreen().drawn
    expect(document.getElementById('first-screen')).toBeNull()
  })
})
