import './styles/app.css'
import { startFrontend } from './views/root/frontendStart'

// The service probe goes out first; the interface loads meanwhile.
startFrontend()
void import('./appStart').then(({ startApp }) => startApp('#app'))
