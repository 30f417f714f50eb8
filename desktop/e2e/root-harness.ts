// Test-only page: the shipped root view, started the way the page starts, with
// the stores and the dialog state exposed to the browser tests.
import '../src/styles/app.css'
import { settings } from '../src/a11y/accessibilitySettings'
import { startApp } from '../src/appStart'
import { startFrontend } from '../src/views/root/frontendStart'
import { dialogState } from '../src/services/dialog'
import { pageStores } from './pageStores'
import './lookSwitch'

startFrontend()
const { pinia } = startApp('#app')
const hooks = { stores: pageStores(pinia), dialogState, settings }

export type RootHarness = typeof hooks
;(window as unknown as { __root: RootHarness }).__root = hooks
document.documentElement.dataset.rootHarnessReady = 'true'
