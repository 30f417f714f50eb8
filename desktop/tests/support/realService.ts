// Starts the real mail API service for a test: its own folder as HOME, data
// and working folder, a free loopback port, and every remote seam pointed at
// a fake or at a closed loopback port so that nothing leaves the machine.
import { spawn, type ChildProcess } from 'node:child_process'
import { randomBytes } from 'node:crypto'
import { existsSync, mkdtempSync, rmSync } from 'node:fs'
import { createServer } from 'node:net'
import { tmpdir } from 'node:os'
import { dirname, join, resolve } from 'node:path'

const REPO_ROOT = resolve(import.meta.dirname, '../../..')

export interface ServiceOptions {
  adminUrl?: string
  ispdbUrl?: string
  mailCaFile?: string
  /** Extra environment for this run (wins over the defaults). */
  env?: Record<string, string>
  /**
   * Runs the build's packaged configuration (bin/packaged/postwarden beside
   * the binary) with production settings, so that its identity has the shape
   * the desktop page accepts without rewriting.
   */
  production?: boolean
}

export interface RunningService {
  url: string
  port: number
  pid: number
  dir: string
  stderr(): string
  stdout(): string
  stop(): Promise<void>
}

/** The service binary: POSTWARDEN_BIN, else the repository's build tree; null when neither exists. */
export function postwardenBinary(): string | null {
  const candidates = [process.env.POSTWARDEN_BIN, join(REPO_ROOT, 'build/bin/postwarden')]
  for (const candidate of candidates) if (candidate && existsSync(candidate)) return candidate
  return null
}

export const NO_SERVICE_REASON =
  'no postwarden binary: set POSTWARDEN_BIN or build build/bin/postwarden (cmake --build <dir> --target postwarden)'

export async function freePort(): Promise<number> {
  const server = createServer()
  await new Promise<void>((done) => server.listen(0, '127.0.0.1', done))
  const address = server.address()
  const port = typeof address === 'object' && address ? address.port : 0
  await new Promise<void>((done) => server.close(() => done()))
  return port
}

const REMOTE_SEAMS = [
  'OSTRAFEN_GOOGLE_TOKEN_URI',
  'OSTRAFEN_GOOGLE_AUTH_URI',
  'OSTRAFEN_GMAIL_API_BASE',
  'OSTRAFEN_GOOGLE_CALENDAR_API_BASE',
  'OSTRAFEN_GOOGLE_USERINFO_URL',
  'OSTRAFEN_MICROSOFT_AUTHORITY',
  'OSTRAFEN_GRAPH_BASE',
  'OSTRAFEN_ICLOUD_CALDAV_URL',
]

// The service keeps serving when its standard input closes: whatever a test
// leaves running is killed when the test process ends.
const SETPRIV = '/usr/bin/setpriv'
const live = new Set<ChildProcess>()
process.once('exit', () => {
  for (const child of live) if (child.pid && child.exitCode === null) process.kill(child.pid, 'SIGKILL')
})

async function waitForIdentity(url: string, child: ChildProcess, stderr: () => string): Promise<void> {
  const deadline = Date.now() + 10_000
  let exited = false
  child.once('exit', () => (exited = true))
  while (Date.now() < deadline && !exited) {
    try {
      const reply = await fetch(`${url}/api/sidecar-id`, { signal: AbortSignal.timeout(1_000) })
      if (reply.ok) return
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50))
  }
  throw new Error(`postwarden did not answer /api/sidecar-id within 10 s${exited ? ' (it exited)' : ''}:\n${stderr()}`)
}

export async function startPostwarden(options: ServiceOptions = {}): Promise<RunningService> {
  let binary = postwardenBinary()
  if (!binary) throw new Error(NO_SERVICE_REASON)
  if (options.production) {
    binary = join(dirname(binary), 'packaged', 'postwarden')
    if (!existsSync(binary)) throw new Error(`no packaged postwarden at ${binary} (cmake --build <dir> --target postwarden_packaged)`)
  }
  const dir = mkdtempSync(join(tmpdir(), 'ostrafen-web-service-'))
  const port = await freePort()
  // A port nobody listens on: remote calls fail at once instead of leaving the machine.
  const closed = `http://127.0.0.1:${await freePort()}`
  const env: Record<string, string> = {}
  for (const [key, value] of Object.entries(process.env)) {
    if (value !== undefined && !key.startsWith('OSTRAFEN_')) env[key] = value
  }
  Object.assign(env, {
    HOME: dir,
    OSTRAFEN_DATA_DIR: dir,
    PORT_API: String(port),
    SIDECAR_BIND_HOST: '127.0.0.1',
    SECRET_KEY: randomBytes(32).toString('hex'),
    OSTRAFEN_ADMIN_BACKEND_URL: options.adminUrl ?? closed,
    OSTRAFEN_ISPDB_BASE_URL: options.ispdbUrl ?? closed,
  })
  for (const seam of REMOTE_SEAMS) env[seam] = closed
  if (options.production) {
    // A secure admin address the page accepts, still on a closed loopback port.
    Object.assign(env, {
      OSTRAFEN_ENV: 'production',
      OSTRAFEN_ADMIN_BACKEND_URL: options.adminUrl ?? `https://127.0.0.1:${new URL(closed).port}`,
      MAIL_OAUTH_BRIDGE_TOKEN: randomBytes(16).toString('hex'),
    })
  }
  if (options.mailCaFile) env.OSTRAFEN_MAIL_CA_FILE = options.mailCaFile
  Object.assign(env, options.env ?? {})

  // The service ends with this process even when it is killed (a test run's time limit).
  const child = existsSync(SETPRIV)
    ? spawn(SETPRIV, ['--pdeathsig', 'KILL', '--', binary], { cwd: dir, env, stdio: ['pipe', 'pipe', 'pipe'] })
    : spawn(binary, [], { cwd: dir, env, stdio: ['pipe', 'pipe', 'pipe'] })
  let out = ''
  let err = ''
  child.stdout.on('data', (chunk) => (out += String(chunk)))
  child.stderr.on('data', (chunk) => (err += String(chunk)))
  child.stdin.on('error', () => undefined)
  const url = `http://127.0.0.1:${port}`
  live.add(child)
  const exited = new Promise<void>((done) =>
    child.once('exit', () => {
      live.delete(child)
      done()
    }),
  )

  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) {
      child.stdin.write('sidecar shutdown\n')
      const term = setTimeout(() => child.pid && process.kill(child.pid, 'SIGTERM'), 3_000)
      const kill = setTimeout(() => child.pid && process.kill(child.pid, 'SIGKILL'), 6_000)
      await exited
      clearTimeout(term)
      clearTimeout(kill)
    }
    rmSync(dir, { recursive: true, force: true })
  }

  try {
    await waitForIdentity(url, child, () => err)
  } catch (error) {
    if (child.pid && child.exitCode === null) process.kill(child.pid, 'SIGKILL')
    await exited
    rmSync(dir, { recursive: true, force: true })
    throw error
  }
  return { url, port, pid: child.pid ?? 0, dir, stderr: () => err, stdout: () => out, stop }
}

/** Integration tests: the happy-dom page is served by the service, so "/api" goes same-origin. */
export function servePageFrom(service: RunningService): void {
  ;(window as unknown as { happyDOM: { setURL(url: string): void } }).happyDOM.setURL(`${service.url}/`)
}
