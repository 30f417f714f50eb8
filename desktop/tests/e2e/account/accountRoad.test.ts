// The account client in a real browser against the loopback account fake:
// the whole road of a new account, inside the desktop shell (page fetch, and
// the shell's HTTP plugin when the service refuses the page's origin) and in
// a plain browser.
import { existsSync } from 'node:fs'
import { resolve } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { AccountServiceFake } from '../../support/accountServiceFake'
import { E2E_ACCOUNT_BASE, launchBrowser, type TestBrowser } from '../../support/browser'
import { E2E_OUTPUT, startPageServer, type PageServer } from '../../support/pageServer'

const ROAD = '/e2e/account-road.html'
const built = existsSync(resolve(E2E_OUTPUT, 'e2e/account-road.html'))

let browser: TestBrowser
let pages: PageServer
let fake: AccountServiceFake
let service: { url: string; close(): Promise<void> }

beforeAll(async () => {
  expect(built, 'the account road page is not built: run npm run build:e2e').toBe(true)
  fake = new AccountServiceFake()
  service = await fake.listen()
  browser = await launchBrowser()
  pages = await startPageServer()
})

afterAll(async () => {
  await pages?.close()
  await browser?.close()
  await service?.close()
})

interface Logged {
  level: string
  source: string
  message: string
  context: Record<string, unknown>
}

async function openRoad(desktop: boolean) {
  const logs: Logged[] = []
  const { page, context } = await browser.newPage({
    accountService: () => service.url,
    desktop: desktop
      ? {
          backend: () => null,
          handler: (cmd, args) => {
            if (cmd !== 'log_message') throw `Command ${cmd} not found`
            logs.push({ ...(args as unknown as Logged), context: args.context ? JSON.parse(String(args.context)) : {} })
            return null
          },
        }
      : undefined,
  })
  await page.goto(pages.url + ROAD)
  await page.waitForFunction(() => document.documentElement.dataset.accountRoadReady === 'true')
  return { page, context, logs }
}

type Call = { name: string; args: unknown[] }
/** Runs account client operations in the page, one after another; a failure ends the run with its text. */
function run(page: Page, calls: Call[]) {
  return page.evaluate(async (list) => {
    const api = window.__account.api as unknown as Record<string, (...a: unknown[]) => Promise<unknown>>
    const results: unknown[] = []
    for (const { name, args } of list) {
      try {
        results.push(await api[name](...args))
      } catch (error) {
        results.push({ failed: error instanceof Error ? error.message : String(error) })
        break
      }
    }
    return results
  }, calls)
}

/** Registration, the e-mailed code, the profile and the onboarding, as the views go through them. */
async function newAccountRoad(page: Page, email: string) {
  const [registered] = await run(page, [
    {
      name: 'registerAccount',
      args: [{ email, password: 'pw-12345678', locale: 'en-GB', timezone: 'Europe/Berlin', onboarding: { savedInboxCount: 0, currentMailboxId: null } }],
    },
  ])
  expect(registered).toMatchObject({ requiresEmailVerification: true, email })
  const code = fake.verificationCodes.get(email)!
  const [session] = (await run(page, [{ name: 'verifyAccountEmail', args: [{ token: ` ${code} ` }] }])) as { token: string }[]
  expect(session).toMatchObject({ token: expect.stringMatching(/^acct-/), account: { email } })
  const [profile, onboarded] = await run(page, [
    { name: 'fetchAccountProfile', args: [session.token] },
    {
      name: 'completeAccountOnboarding',
      args: [session.token, { demographics: { gender: 'female', birthday: '1990-04-01' }, locale: null, timezone: null, onboarding: { savedInboxCount: 1, currentMailboxId: null } }],
    },
  ])
  expect(profile).toEqual(session)
  expect(onboarded).toMatchObject({ token: session.token, account: { onboarding: { demographics: { gender: 'female', birthday: '1990-04-01' } } } })
  return session
}

describe.skipIf(!built)('account road', () => {
  it('goes from registration to onboarding inside the desktop shell through the page fetch', async () => {
    const { page, context, logs } = await openRoad(true)
    try {
      expect(await page.evaluate(() => window.__account.transport.resolveAccountApiBase())).toEqual({
        baseUrl: `${E2E_ACCOUNT_BASE}/api`,
        source: 'KRELL_OSTRAFEN_ACCOUNT_API_BASE_URL',
      })
      const session = await newAccountRoad(page, 'road@example.test')
      const origin = new URL(pages.url).origin
      expect(fake.requestsTo('/app-auth/me').at(-1)!.headers).toMatchObject({ origin, authorization: `Bearer ${session.token}` })
      const [refused] = await run(page, [{ name: 'fetchAccountProfile', args: ['stale-token'] }])
      expect(refused).toEqual({ failed: 'Not authenticated' })
      await expect.poll(() => logs.map((l) => l.message)).toContain('Admin API request failed')
      expect(logs.find((l) => l.message === 'Admin API request failed')!.context).toMatchObject({
        path: '/app-auth/me',
        status: 401,
        transport: 'fetch',
        requestOrigin: origin,
        responseBody: '{"detail":"Not authenticated"}',
      })
      expect(JSON.stringify(logs)).not.toContain(session.token)
    } finally {
      await context.close()
    }
  })

  it('reaches a service that refuses the page origin through the shell HTTP plugin', async () => {
    fake.options.corsOrigins = ['https://portal.ostrafen.example']
    const { page, context, logs } = await openRoad(true)
    try {
      await newAccountRoad(page, 'plugin@example.test')
      const [lookup, refused] = await run(page, [
        { name: 'lookupAccount', args: [{ email: ' Plugin@Example.test ' }] },
        { name: 'fetchAccountProfile', args: ['stale-token'] },
      ])
      expect(lookup).toEqual({ exists: true })
      expect(refused).toEqual({ failed: 'Not authenticated' })
      await expect.poll(() => logs.filter((l) => l.message === 'Admin API request failed')).toHaveLength(1)
      expect(logs.find((l) => l.message === 'Admin API request failed')!.context).toMatchObject({ status: 401, transport: 'hostkit-http' })
      // The plugin's requests come from the shell, not from the page's origin.
      expect(fake.requestsTo('/app-auth/lookup').at(-1)!.headers.origin).toBeUndefined()
    } finally {
      fake.options.corsOrigins = undefined
      await context.close()
    }
  })

  it('fails in a plain browser when the service refuses the page origin, without any fallback', async () => {
    fake.options.corsOrigins = ['https://portal.ostrafen.example']
    const { page, context } = await openRoad(false)
    try {
      const [refused] = await run(page, [{ name: 'lookupAccount', args: [{ email: 'a@example.test' }] }])
      expect(refused).toEqual({ failed: 'Failed to fetch' })
    } finally {
      fake.options.corsOrigins = undefined
      await context.close()
    }
    const { page: allowed, context: second } = await openRoad(false)
    try {
      expect(await run(allowed, [{ name: 'lookupAccount', args: [{ email: 'road@example.test' }] }])).toEqual([{ exists: true }])
    } finally {
      await second.close()
    }
  })
})
