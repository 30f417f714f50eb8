// Test-only page: the shipped root view, started the way the page starts,
// with its stores handed to the sign-in browser tests.
import '../src/styles/app.css'
import { startApp } from '../src/appStart'
import { startFrontend } from '../src/views/root/frontendStart'
import { pageStores, type PageStores } from './pageStores'
import './lookSwitch'

startFrontend()
const { pinia } = startApp('#app')

declare global {
  interface Window {
    __signin: { stores: PageStores }
  }
}

const stores = pageStores(pinia)
// The start-up ends with the product account's restore, which locks mailbox
// access when there is no product account: a sign-in made before then would
// be undone on a slow machine. Tests start once it has ended.
stores.productAccount.$onAction(({ name, after, onError }) => {
  if (name !== 'hydrateOstrafenAccountState') return
  const ended = () => {
    document.documentElement.dataset.signinStartupEnded = 'true'
  }
  after(ended)
  onError(ended)
})
window.__signin = { stores }
document.documentElement.dataset.signinReady = 'true'
