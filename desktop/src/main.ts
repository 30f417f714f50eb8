import { createApp } from 'vue'
import { createPinia } from 'pinia'
import App from './App.vue'
import './styles/app.css'
import { loadMailAuthFromStorage } from './api/mailApi'

loadMailAuthFromStorage()
createApp(App).use(createPinia()).mount('#app')
