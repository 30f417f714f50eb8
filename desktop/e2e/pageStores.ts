// The page's stores, each by its domain, as test pages and tests drive them.
import type { Pinia } from 'pinia'
import { useEmailStore } from '../src/stores/email'
import { useProductAccountStore } from '../src/stores/productAccount'
import { useStatusStore } from '../src/stores/status'

/** The stores of `pinia` (else the active one), made where not yet made. */
export function pageStores(pinia?: Pinia) {
  return {
    email: useEmailStore(pinia),
    productAccount: useProductAccountStore(pinia),
    status: useStatusStore(pinia),
  }
}

export type PageStores = ReturnType<typeof pageStores>
