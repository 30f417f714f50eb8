// Test-only page: hands the account modules to the browser tests, which
// drive them against the account fake the way the views will.
import * as api from '../src/api/accountApi'
import * as transport from '../src/api/accountTransport'
import * as state from '../src/account/productAccountState'

declare global {
  interface Window {
    __account: { api: typeof api; transport: typeof transport; state: typeof state }
  }
}

window.__account = { api, transport, state }
document.documentElement.dataset.accountRoadReady = 'true'
