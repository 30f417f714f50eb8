import './styles/app.css'
import { paintFirstScreen } from './views/root/firstScreen'
import { startFrontend } from './views/root/frontendStart'

// The service probe goes out first. The kept mailbox's rows paint from the
// cache; the interface loads once the cache has answered (its parsing would
// hold up the read) and mounts after the rows' frame.
startFrontend()
const firstScreen = paintFirstScreen()
const loaded = firstScreen.drawn.then(() => import('./appStart'))
void Promise.all([firstScreen.painted, loaded]).then(([, { startApp }]) => startApp('#app'))
