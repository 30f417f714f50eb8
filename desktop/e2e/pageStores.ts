// The page's stores, each by its domain, as test pages and tests drive them.
import type { Pinia } from 'pinia'
import { useAccountsStore } from '../src/stores/accounts'
import { useAllInboxesStore } from '../src/stores/allInboxes'
import { useCalendarStore } from '../src/stores/calendar'
import { useComposeStore } from '../src/stores/compose'
import { useContactsStore } from '../src/stores/contacts'
import { useInboxSnapshotsStore } from '../src/stores/inboxSnapshots'
import { useMailboxStore } from '../src/stores/mailbox'
import { useMessageActionsStore } from '../src/stores/messageActions'
import { useProductAccountStore } from '../src/stores/productAccount'
import { useStatusStore } from '../src/stores/status'

/** The stores of `pinia` (else the active one), made where not yet made. */
export function pageStores(pinia?: Pinia) {
  return {
    status: useStatusStore(pinia),
    accounts: useAccountsStore(pinia),
    mailbox: useMailboxStore(pinia),
    allInboxes: useAllInboxesStore(pinia),
    inboxSnapshots: useInboxSnapshotsStore(pinia),
    messageActions: useMessageActionsStore(pinia),
    compose: useComposeStore(pinia),
    contacts: useContactsStore(pinia),
    calendar: useCalendarStore(pinia),
    productAccount: useProductAccountStore(pinia),
  }
}

export type PageStores = ReturnType<typeof pageStores>
