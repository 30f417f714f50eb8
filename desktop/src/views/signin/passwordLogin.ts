// Password sign-in of a mailbox: the credential fields, their checks, the
// login request and the server-settings lookup.
import { errorText } from '../../platform/raceWithTimeout'
import type { ApiInit } from '../../api/mailApi'
import { isValidEmailAddress } from '../../mail/addresses'
import { serviceDetail } from './signInErrors'

export interface CredentialFields {
  email: string
  password: string
  imapHost: string
  imapPort: string
  smtpHost: string
  smtpPort: string
  smtpStartTls: boolean
}

export function defaultCredentialFields(): CredentialFields {
  return { email: '', password: '', imapHost: '', imapPort: '993', smtpHost: '', smtpPort: '587', smtpStartTls: true }
}

export interface PasswordLoginRequest {
  email: string
  password: string
  provider: string
  imap_server?: string
  smtp_server?: string
  imap_port?: number
  smtp_port?: number
  smtp_starttls?: boolean
}

export const OUTLOOK_PASSWORD_REFUSED = 'Outlook password sign-in is no longer supported. Use Microsoft sign-in instead.'
const DEFAULT_IMAP_PORT = 993
const DEFAULT_SMTP_PORT = 587

/** The digits at the start of a port field; the default when there are none or they read 0. */
export function portFromText(text: string, fallback: number): number {
  const digits = /^\s*(\d+)/.exec(text ?? '')?.[1]
  const port = digits ? Number(digits) : 0
  return port > 0 ? port : fallback
}

/** The JSON body of a password sign-in; fails for Outlook, which signs in through the browser only. */
export function buildPasswordLoginRequest(providerId: string | null | undefined, fields: CredentialFields): PasswordLoginRequest {
  const provider = providerId || 'other'
  if (provider === 'outlook') throw new Error(OUTLOOK_PASSWORD_REFUSED)
  const request: PasswordLoginRequest = { email: fields.email.trim(), password: fields.password, provider }
  if (provider !== 'other') return request
  const imapHost = fields.imapHost.trim()
  return {
    ...request,
    imap_server: imapHost,
    smtp_server: fields.smtpHost.trim() || imapHost,
    imap_port: portFromText(fields.imapPort, DEFAULT_IMAP_PORT),
    smtp_port: portFromText(fields.smtpPort, DEFAULT_SMTP_PORT),
    smtp_starttls: fields.smtpStartTls,
  }
}

export type PasswordSignInField = 'userEmail' | 'userPassword'

export interface PasswordSignInProblem {
  toast: string
  announcement: string
  /** Id of the field that takes focus, when one does. */
  focus: PasswordSignInField | null
}

/** What stops a password sign-in before any request, or null. */
export function passwordSignInProblem(providerId: string | null | undefined, fields: CredentialFields): PasswordSignInProblem | null {
  const email = fields.email.trim()
  if (!email || !isValidEmailAddress(email)) {
    return { toast: 'Please enter a valid email address', announcement: 'Error: please enter a valid email address', focus: 'userEmail' }
  }
  if (!fields.password.trim()) {
    return { toast: 'Please enter your password', announcement: 'Error: please enter your password', focus: 'userPassword' }
  }
  if ((providerId || 'other') === 'other' && (!fields.imapHost.trim() || !fields.smtpHost.trim())) {
    return {
      toast: 'Enter IMAP and SMTP server hostnames, or use Look up settings',
      announcement: 'Enter mail server settings or look them up.',
      focus: null,
    }
  }
  return null
}

export type AutoconfigAnswer =
  | {
      ok: true
      imap_host: string
      imap_port: number
      smtp_host: string
      smtp_port: number
      smtp_starttls: boolean
      source: string
      domain: string
    }
  | { ok: false; message: string }

export type ApiRequest = <T = unknown>(endpoint: string, init?: ApiInit) => Promise<T>

const LOOKUP_FAILED = 'Could not look up mail settings'

/** Asks the service for an address's server settings; never fails. */
export async function lookupMailAutoconfig(request: ApiRequest, email: string): Promise<AutoconfigAnswer> {
  const address = String(email ?? '').trim()
  if (!address) return { ok: false, message: 'Enter your email address first' }
  try {
    const answer = await request<Record<string, unknown> | null>(
      `/sidecar/auth/mail-autoconfig?${new URLSearchParams({ email: address }).toString()}`,
    )
    if (answer && answer.ok === true) return answer as unknown as AutoconfigAnswer
    const message = answer && typeof answer.message === 'string' && answer.message ? answer.message : LOOKUP_FAILED
    return { ok: false, message }
  } catch (error) {
    const text = errorText(error) || LOOKUP_FAILED
    return { ok: false, message: serviceDetail(text) ?? (text.replace(/^HTTP \d+:\s*/, '') || LOOKUP_FAILED) }
  }
}

/** The fields after a successful lookup; the address and password stay. */
export function withAutoconfig(fields: CredentialFields, answer: Extract<AutoconfigAnswer, { ok: true }>): CredentialFields {
  return {
    ...fields,
    imapHost: String(answer.imap_host ?? ''),
    imapPort: String(answer.imap_port ?? ''),
    smtpHost: String(answer.smtp_host ?? ''),
    smtpPort: String(answer.smtp_port ?? ''),
    smtpStartTls: Boolean(answer.smtp_starttls),
  }
}
