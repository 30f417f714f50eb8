// The store beside both fakes it talks to: the mail API stand-in and the
// remote account service (its requests go to port 8011). Shared by the
// message-action, contacts and product-account files.
import { vi } from 'vitest'
import { AccountServiceFake } from '../../support/accountServiceFake'
import type { StandInOptions } from '../../support/mailApiStandIn'
import { realTurn, runFor, standIn, startStores, type Stores } from './storeKit'

export let accounts: AccountServiceFake

export const PASSWORD = 'pw-correct-horse'
export const COMPLETE = { gender: 'female', birthday: '1990-04-01' }

/** A fresh store; account-service calls reach `accounts`, everything else the stand-in. */
export async function startWithAccounts(options: StandInOptions & { desktop?: boolean } = {}): Promise<Stores> {
  const stores = await startStores(options)
  accounts = new AccountServiceFake({ requireVerification: false })
  const mail = standIn.fetch
  vi.stubGlobal('fetch', (input: RequestInfo | URL, init?: RequestInit) => {
    const url = new URL(input instanceof Request ? input.url : String(input), 'http://127.0.0.1:8009')
    return url.port === '8011' ? accounts.fetch(input, init) : mail(input, init)
  })
  vi.spyOn(console, 'error').mockImplementation(() => undefined)
  return stores
}

/** A product account with its onboarding done, signed in and held by the store. */
export async function holdProductAccount(stores: Stores, email = 'owner@example.test', demographics = COMPLETE) {
  accounts.addAccount(email, PASSWORD, demographics)
  const token = accounts.signIn(email)
  const { sessionId, expiresAt } = accounts.sessions.get(token)!
  await stores.productAccount.setOstrafenAccountState(
    { token, sessionId, expiresAt, account: { email, onboarding: { demographics } } },
    { locked: false, required: false },
  )
  return token
}

/** Settles a store call while fake time runs on, with real turns for IndexedDB. */
export async function finish<T>(call: Promise<T>, limitMs = 5_000): Promise<T> {
  let done = false
  const settled = call.finally(() => {
    done = true
  })
  settled.catch(() => undefined)
  for (let passed = 0; !done && passed < limitMs; passed += 10) await runFor(10)
  for (let i = 0; i < 4; i++) await realTurn()
  return settled
}
