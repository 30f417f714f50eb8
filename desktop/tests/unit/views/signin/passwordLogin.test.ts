import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest'
import { MailApiStandIn, passwordRefusalText } from '../../../support/mailApiStandIn'
import { apiRequest } from '../../../../src/api/mailApi'
import {
  buildPasswordLoginRequest,
  defaultCredentialFields,
  lookupMailAutoconfig,
  passwordSignInProblem,
  withAutoconfig,
  type CredentialFields,
} from '../../../../src/views/signin/passwordLogin'
import { extractErrorMessage } from '../../../../src/views/signin/signInErrors'
import { findProviderCard, icloudDomainsHelp, passwordHintFor, signInAnnouncement } from '../../../../src/views/signin/providerCards'

const fields = (changes: Partial<CredentialFields> = {}): CredentialFields => ({
  ...defaultCredentialFields(),
  email: 'ada@example.test',
  password: 'secret',
  ...changes,
})

describe('extractErrorMessage', () => {
  it.each<[string, unknown, string, string | null]>([
    ['a service refusal', new Error('HTTP 401: {"detail":"Invalid email or password."}'), 'Invalid email or password.', null],
    ['a failure without a message', new Error(''), 'Connection failed', null],
    ['nothing at all', undefined, 'Connection failed', null],
    ['a body that is not JSON', new Error('HTTP 502: Bad Gateway'), 'HTTP 502: Bad Gateway', null],
    ['an empty detail', new Error('HTTP 500: {"detail":""}'), 'HTTP 500: {"detail":""}', null],
    [
      'an address followed by a comma',
      new Error('HTTP 503: {"detail":"Read https://help.example.test/imap, then try again."}'),
      'Read https://help.example.test/imap, then try again.',
      'https://help.example.test/imap',
    ],
    [
      'an address in parentheses',
      'Allow access first (https://mail.example.test/settings?tab=imap) and retry',
      'Allow access first (https://mail.example.test/settings?tab=imap) and retry',
      'https://mail.example.test/settings?tab=imap',
    ],
    [
      "the service's Apple refusal",
      new Error(`HTTP 401: ${JSON.stringify({ detail: passwordRefusalText('apple_mail') })}`),
      'Invalid email or password. If you have 2-step verification enabled, generate an app password at https://appleid.apple.com — Sign In & Security → App-Specific Passwords',
      'https://appleid.apple.com',
    ],
  ])('%s', (_name, failure, message, helpLink) => {
    expect(extractErrorMessage(failure)).toEqual({ message, helpLink })
  })
})

describe('password sign-in request', () => {
  it.each<[string, Partial<CredentialFields>, Record<string, unknown>]>([
    ['ports of zero and nothing', { imapPort: '0', smtpPort: '' }, { imap_port: 993, smtp_port: 587 }],
    ['ports without leading digits', { imapPort: 'abc', smtpPort: 'tls' }, { imap_port: 993, smtp_port: 587 }],
    ['digits followed by other characters', { imapPort: '993abc', smtpPort: '465 ssl' }, { imap_port: 993, smtp_port: 465 }],
    ['a blank SMTP host', { imapHost: ' imap.example.test ', smtpHost: '  ' }, { imap_server: 'imap.example.test', smtp_server: 'imap.example.test' }],
    ['both hosts', { imapHost: 'imap.example.test', smtpHost: ' smtp.example.test' }, { smtp_server: 'smtp.example.test' }],
  ])('Other: %s', (_name, changes, expected) => {
    const request = buildPasswordLoginRequest('other', fields({ imapHost: 'imap.example.test', ...changes }))
    expect(request).toMatchObject({ provider: 'other', smtp_starttls: true, ...expected })
  })

  it('sends a named provider without server settings, the address trimmed and the password as typed', () => {
    const request = buildPasswordLoginRequest('yahoo', fields({ email: ' ada@yahoo.test ', password: ' pass word ', imapHost: 'ignored' }))
    expect(request).toEqual({ email: 'ada@yahoo.test', password: ' pass word ', provider: 'yahoo' })
    expect(buildPasswordLoginRequest(null, fields()).provider).toBe('other')
  })

  it('refuses Outlook, which signs in through the browser', () => {
    expect(() => buildPasswordLoginRequest('outlook', fields())).toThrow(
      'Outlook password sign-in is no longer supported. Use Microsoft sign-in instead.',
    )
  })

  it.each<[string, string | null, Partial<CredentialFields>, string | null]>([
    ['an invalid address', 'yahoo', { email: 'ada@example' }, 'userEmail'],
    ['a blank password', 'yahoo', { password: '   ' }, 'userPassword'],
    ['Other without an SMTP host', 'other', { imapHost: 'imap.example.test' }, null],
  ])('stops before any request on %s', (_name, provider, changes, focus) => {
    const problem = passwordSignInProblem(provider, fields(changes))
    expect(problem?.focus).toBe(focus)
    if (focus === null) expect(problem?.toast).toBe('Enter IMAP and SMTP server hostnames, or use Look up settings')
  })

  it('lets a complete form through', () => {
    expect(passwordSignInProblem('yahoo', fields())).toBeNull()
    expect(passwordSignInProblem('other', fields({ imapHost: 'imap.example.test', smtpHost: 'smtp.example.test' }))).toBeNull()
  })
})

describe('server settings lookup', () => {
  const standIn = new MailApiStandIn({ messagesPerFolder: 1 }).addMailSettings('example.test', {
    imap_host: 'imap.example.test',
    imap_port: 993,
    smtp_host: 'smtp.example.test',
    smtp_port: 465,
    smtp_starttls: false,
  })
  beforeAll(() => {
    vi.stubGlobal('fetch', standIn.fetch)
  })
  afterAll(() => {
    vi.unstubAllGlobals()
  })

  it('answers the settings and fills the server fields', async () => {
    const answer = await lookupMailAutoconfig(apiRequest, '  ada+news@Example.test ')
    expect(standIn.requestsTo('/api/sidecar/auth/mail-autoconfig').at(-1)?.query).toEqual({ email: 'ada+news@Example.test' })
    expect(answer).toEqual({
      ok: true,
      imap_host: 'imap.example.test',
      imap_port: 993,
      smtp_host: 'smtp.example.test',
      smtp_port: 465,
      smtp_starttls: false,
      source: 'mozilla-ispdb',
      domain: 'example.test',
    })
    if (!answer.ok) throw new Error('unreachable')
    expect(withAutoconfig(fields({ password: 'kept' }), answer)).toMatchObject({
      password: 'kept',
      imapHost: 'imap.example.test',
      imapPort: '993',
      smtpPort: '465',
      smtpStartTls: false,
    })
  })

  it.each<[string, string, () => void, string]>([
    ['an unknown domain', 'ada@nowhere.test', () => undefined, 'No automatic settings found for nowhere.test'],
    ['a refusal without a message', 'ada@example.test', () => standIn.script('GET /api/sidecar/auth/mail-autoconfig', { body: { ok: false }, times: 1 }), 'Could not look up mail settings'],
    ['an older service', 'ada@example.test', () => standIn.script('GET /api/sidecar/auth/mail-autoconfig', { status: 404, body: { detail: 'Not Found' }, times: 1 }), 'Not Found'],
    ['a plain-text failure', 'ada@example.test', () => standIn.script('GET /api/sidecar/auth/mail-autoconfig', { status: 502, body: 'Bad Gateway', times: 1 }), 'Bad Gateway'],
    ['a lost connection', 'ada@example.test', () => standIn.script('GET /api/sidecar/auth/mail-autoconfig', { networkError: true, times: 1 }), 'Failed to fetch'],
  ])('never fails: %s', async (_name, email, arrange, message) => {
    arrange()
    await expect(lookupMailAutoconfig(apiRequest, email)).resolves.toEqual({ ok: false, message })
  })

  it('shows a validation list as text, and asks nothing for a blank address', async () => {
    const short = await lookupMailAutoconfig(apiRequest, 'a@')
    expect(short.ok).toBe(false)
    if (short.ok) throw new Error('unreachable')
    expect(JSON.parse(short.message)).toEqual([expect.objectContaining({ type: 'string_too_short', loc: ['query', 'email'] })])

    const before = standIn.requests.length
    expect(await lookupMailAutoconfig(apiRequest, '   ')).toEqual({ ok: false, message: 'Enter your email address first' })
    expect(standIn.requests).toHaveLength(before)
  })

  it("passes the service's app-password page on as the help link", async () => {
    const refused = apiRequest('/sidecar/auth/login', {
      method: 'POST',
      body: JSON.stringify({ email: 'ada@yahoo.test', password: 'wrong', provider: 'yahoo' }),
    })
    const failure = await refused.then(() => null, (error: unknown) => error)
    expect(extractErrorMessage(failure).helpLink).toBe('https://login.yahoo.com/account/security/app-passwords')
  })
})

describe('provider texts', () => {
  it('reads the Apple account site out and lists the iCloud domains', () => {
    const apple = findProviderCard('apple_mail')
    expect(signInAnnouncement(apple)).toBe(
      'Login with Apple Mail. Use your iCloud email address and an app-specific password from appleid dot apple dot com, not your Apple ID password.',
    )
    expect(icloudDomainsHelp()).toBe('Use your @icloud.com, @me.com, or @mac.com address.')
    expect(passwordHintFor(apple)).toContain('app-specific password at https://appleid.apple.com and paste')
    expect(signInAnnouncement(findProviderCard('proton'))).toBe('Login with ProtonMail. Enter your email and password.')
    expect(signInAnnouncement(findProviderCard('nothing'))).toBe('Login. Follow the instructions on this screen.')
  })
})
