// Starts the mail fixture host for a test file: a private Dovecot with
// seeded mailboxes, an SMTP sink, the administration fake and a settings
// database fake for example.test, all on free 127.0.0.1 ports. Pass its
// addresses to startPostwarden({ adminUrl, ispdbUrl, mailCaFile }).
import { spawn, type ChildProcess } from 'node:child_process'
import { existsSync } from 'node:fs'
import { join, resolve } from 'node:path'
import { createInterface } from 'node:readline'

const REPO_ROOT = resolve(import.meta.dirname, '../../..')
const START_LIMIT_MS = 60_000

export interface MailFixtureUser {
  email: string
  password: string
}

export interface MailFixtures {
  imap_port: number
  imaps_port: number
  smtp_port: number
  /** Folder where the sink writes each accepted message as NNNN.eml and NNNN.json. */
  smtp_out: string
  ca_file: string
  admin_url: string
  ispdb_url: string
  users: MailFixtureUser[]
  stop(): Promise<void>
}

export interface MailFixtureOptions {
  /** Mailboxes on example.test. */
  users?: string[]
  /** Per mailbox: inbox (read), attachments (PDF), inline (a cid: image), invite (unread), link (an HTML mail with a web link, saved last). */
  seed?: Partial<Record<'inbox' | 'attachments' | 'inline' | 'invite' | 'link', number>>
  /** Messages to c@example.test in a mailbox's Sent folder. */
  sent?: Record<string, number>
}

/** MAIL_FIXTURE_HOST_BIN, else the repository's build tree; null when neither exists. */
export function mailFixtureHostBinary(): string | null {
  for (const candidate of [process.env.MAIL_FIXTURE_HOST_BIN, join(REPO_ROOT, 'build/bin/mail_fixture_host')]) {
    if (candidate && existsSync(candidate)) return candidate
  }
  return null
}

export const NO_MAIL_FIXTURES_REASON =
  'no mail_fixture_host binary: set MAIL_FIXTURE_HOST_BIN or build build/bin/mail_fixture_host (cmake --build <dir> --target mail_fixture_host)'

const live = new Set<ChildProcess>()
process.once('exit', () => {
  for (const child of live) if (child.pid && child.exitCode === null) process.kill(child.pid, 'SIGKILL')
})

const counts = (record: Record<string, number | undefined>) =>
  Object.entries(record)
    .filter(([, n]) => n !== undefined)
    .map(([name, n]) => `${name}=${n}`)
    .join(',')

export async function startMailFixtures(options: MailFixtureOptions = {}): Promise<MailFixtures> {
  const binary = mailFixtureHostBinary()
  if (!binary) throw new Error(NO_MAIL_FIXTURES_REASON)
  const args = ['--users', (options.users ?? ['a@example.test']).join(',')]
  if (options.seed) args.push('--seed', counts(options.seed))
  if (options.sent) args.push('--sent', counts(options.sent))
  const child = spawn(binary, args, { stdio: ['pipe', 'pipe', 'pipe'] })
  live.add(child)
  let stderr = ''
  child.stderr.on('data', (chunk) => (stderr += String(chunk)))
  child.stdin.on('error', () => undefined)
  const exited = new Promise<void>((done) =>
    child.once('exit', () => {
      live.delete(child)
      done()
    }),
  )

  const line = await new Promise<string>((resolveLine, reject) => {
    const timer = setTimeout(() => reject(new Error(`mail_fixture_host gave no ports within 60 s:\n${stderr}`)), START_LIMIT_MS)
    const lines = createInterface({ input: child.stdout })
    lines.once('line', (text) => {
      clearTimeout(timer)
      lines.close()
      resolveLine(text)
    })
    child.once('exit', (code) => {
      clearTimeout(timer)
      reject(new Error(`mail_fixture_host exited (${code}) before it was ready:\n${stderr}`))
    })
  })

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.stdin.end()
      const term = setTimeout(() => child.pid && process.kill(child.pid, 'SIGTERM'), 5_000)
      const kill = setTimeout(() => child.pid && process.kill(child.pid, 'SIGKILL'), 10_000)
      await exited
      clearTimeout(term)
      clearTimeout(kill)
    }
  }
  return { ...(JSON.parse(line) as Omit<MailFixtures, 'stop'>), stop }
}

/** The body of a password sign-in (POST /sidecar/auth/login) of fixture user `index` at the fixtures' servers. */
export function fixtureLoginBody(fixtures: MailFixtures, index: number): string {
  const user = fixtures.users[index]
  return JSON.stringify({
    provider: 'other',
    email: user.email,
    password: user.password,
    imap_server: '127.0.0.1',
    imap_port: fixtures.imaps_port,
    smtp_server: '127.0.0.1',
    smtp_port: fixtures.smtp_port,
  })
}
