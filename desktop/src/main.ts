import './styles/app.css'
import { startApp } from './appStart'

startApp('#app')
