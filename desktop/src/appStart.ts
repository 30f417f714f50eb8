// Starts the page: the page-wide start-up steps, then the root view with the
// mail store. The shipped page and the test pages start the same way.
import { createPinia, type Pinia } from 'pinia'
import { createApp, type App as VueApp } from 'vue'
import App from './App.vue'
import { hydrateAccountState } from './account/productAccountState'
import { loadMailAuthFromStorage } from './api/mailApi'
import { startSidecarOutputMirror } from './services/sidecarOutputMirror'
import { accountRevocation } from './stores/accountRevocation'

export function startApp(target: string): { app: VueApp; pinia: Pinia } {
  // The account state's file is read while the root view mounts; the view waits for it.
  void hydrateAccountState().catch(() => undefined)
  loadMailAuthFromStorage()
  startSidecarOutputMirror()
  const pinia = createPinia()
  const app = createApp(App).use(pinia).use(accountRevocation)
  app.mount(target)
  return { app, pinia }
}
