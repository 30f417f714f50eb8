// Test-only page: the shipped root view, started the way the page starts,
// with its mail store handed to the sign-in browser tests.
import '../src/styles/app.css'
import { startApp } from '../src/appStart'
import { useEmailStore } from '../src/stores/email'

const { pinia } = startApp('#app')

declare global {
  interface Window {
    __signin: { store: ReturnType<typeof useEmailStore> }
  }
}

window.__signin = { store: useEmailStore(pinia) }
document.documentElement.dataset.signinReady = 'true'
