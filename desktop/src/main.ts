import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import './styles/app.css'
import { loadMailAuthFromStorage } from './api/mailApi'
import { accountRevocation } from './stores/email/accountRevocation'

loadMailAuthFromStorage()
createApp(App).use(createPinia()).use(accountRevocation).mount('#app')
