// In-app updates: check the feed, download and install, restart into the new
// version. One state for the page: the banner, the menu command and the
// settings' App Updates section all read and drive it.
import { computed, ref } from 'vue'
import { desktopBridge, isDesktopRuntime } from '../platform/bridge'
import { loadHostPlugin } from '../platform/hostPlugins'
import type { UpdateMetadata } from '../platform/hostPlugins/updater'

export type UpdaterStatus =
  | 'unavailable'
  | 'idle'
  | 'checking'
  | 'available'
  | 'up-to-date'
  | 'downloading'
  | 'installing'
  | 'ready-to-restart'
  | 'restarting'
  | 'error'

export const UPDATER_MESSAGES = {
  unavailable: 'Updates inside the app are only available in the desktop app.',
  idle: 'You can check for updates here anytime.',
  checking: 'Looking for updates...',
  available: 'A new version of Ostrafen is ready.',
  upToDate: 'You already have the latest version of Ostrafen.',
  upToDateSilent: 'You already have the latest version.',
  downloading: 'Getting your update ready...',
  installing: 'Finishing your update...',
  ready: 'Your update is ready. Restart Ostrafen when you are ready.',
  restarting: 'Restarting Ostrafen...',
} as const

/** Download progress as the views show it. */
export interface DownloadProgress {
  progressPercent: number | null
  downloadedBytes: number
  totalBytes: number | null
}

export type DownloadEvent =
  | { event: 'Started'; data?: { contentLength?: number | null } }
  | { event: 'Progress'; data: { chunkLength: number } }
  | { event: 'Finished'; data?: unknown }

export const EMPTY_PROGRESS: DownloadProgress = Object.freeze({ progressPercent: null, downloadedBytes: 0, totalBytes: null })

/** The progress after one event of the download; "Finished" leaves the counts as they are. */
export function readDownloadEvent(progress: DownloadProgress, event: DownloadEvent): DownloadProgress {
  if (event.event === 'Started') {
    const length = event.data?.contentLength
    const total = typeof length === 'number' && Number.isFinite(length) ? length : null
    return { totalBytes: total, downloadedBytes: 0, progressPercent: total === null ? null : 0 }
  }
  if (event.event === 'Progress') {
    const chunk = Number(event.data?.chunkLength)
    const downloaded = progress.downloadedBytes + (Number.isFinite(chunk) && chunk > 0 ? chunk : 0)
    const total = progress.totalBytes
    const percent =
      total !== null && total > 0 ? Math.min(100, Math.round((downloaded / total) * 100)) : progress.progressPercent
    return { ...progress, downloadedBytes: downloaded, progressPercent: percent }
  }
  return progress
}

/** The sentence shown for an updater failure; the checks run in this order and are case-sensitive. */
export function describeUpdaterFailure(error: unknown): string {
  let text: string
  if (error instanceof Error) text = error.message
  else if (error && typeof error === 'object' && typeof (error as { message?: unknown }).message === 'string')
    text = (error as { message: string }).message
  else text = error == null ? '' : String(error)
  text = text.trim()
  if (!text) return 'Ostrafen cannot look for updates right now.'
  if (text.includes('updater') && text.includes('configured')) return 'This version of Ostrafen cannot update itself yet.'
  if (text.includes('Signature')) return 'Ostrafen could not confirm that update.'
  if (text.includes('timeout')) return 'Checking took too long. Please try again.'
  return text
}

const KB = 1024
const MB = 1024 * 1024
const GB = 1024 * 1024 * 1024

/** "512 B", "1.5 KB", "3.0 MB"; empty for an absent or non-positive count. */
export function formatUpdateBytes(value: number | null | undefined): string {
  if (typeof value !== 'number' || !Number.isFinite(value) || value <= 0) return ''
  if (value < KB) return `${value} B`
  if (value < MB) return `${(value / KB).toFixed(1)} KB`
  if (value < GB) return `${(value / MB).toFixed(1)} MB`
  return `${(value / GB).toFixed(1)} GB`
}

/** "42% downloaded", else "<done> of <total> downloaded" once bytes arrived, else null. */
export function updateProgressText(progress: DownloadProgress): string | null {
  if (progress.progressPercent !== null) return `${progress.progressPercent}% downloaded`
  if (progress.downloadedBytes > 0 && progress.totalBytes !== null) {
    return `${formatUpdateBytes(progress.downloadedBytes)} of ${formatUpdateBytes(progress.totalBytes)} downloaded`
  }
  return null
}

const LONG_DATE = new Intl.DateTimeFormat('en-US', { year: 'numeric', month: 'long', day: 'numeric' })
// A bare calendar date would otherwise read as the day before west of Greenwich.
const LONG_DATE_UTC = new Intl.DateTimeFormat('en-US', { year: 'numeric', month: 'long', day: 'numeric', timeZone: 'UTC' })

export function longDateLabel(text: string): string {
  const trimmed = text.trim()
  if (!trimmed) return ''
  const date = new Date(trimmed)
  if (Number.isNaN(date.getTime())) return ''
  return (/^\d{4}-\d{2}-\d{2}$/.test(trimmed) ? LONG_DATE_UTC : LONG_DATE).format(date)
}

// ------------------------------------------------------------- page state

const status = ref<UpdaterStatus>('idle')
const message = ref<string>(UPDATER_MESSAGES.idle)
const currentVersion = ref('')
const latestVersion = ref('')
const publishedAt = ref('')
const notes = ref('')
const progressPercent = ref<number | null>(null)
const downloadedBytes = ref(0)
const totalBytes = ref<number | null>(null)
let pendingUpdate: UpdateMetadata | null = null
// The handle itself is not reactive; this flag is.
const hasPendingUpdate = ref(false)
let started = false

function ensureStarted(): void {
  if (started) return
  started = true
  unavailableHere()
}

function setState(next: UpdaterStatus, text: string): void {
  status.value = next
  message.value = text
}

function failWith(error: unknown): void {
  setState('error', describeUpdaterFailure(error))
}

/** Outside the desktop runtime there is nothing to update: says so, and tells the caller. */
function unavailableHere(): boolean {
  if (isDesktopRuntime()) return false
  setState('unavailable', UPDATER_MESSAGES.unavailable)
  return true
}

function setProgress(progress: DownloadProgress): void {
  progressPercent.value = progress.progressPercent
  downloadedBytes.value = progress.downloadedBytes
  totalBytes.value = progress.totalBytes
}

const progressNow = (): DownloadProgress => ({
  progressPercent: progressPercent.value,
  downloadedBytes: downloadedBytes.value,
  totalBytes: totalBytes.value,
})

const isBusy = computed(() => ['checking', 'downloading', 'installing', 'restarting'].includes(status.value))
const canCheck = computed(() => isDesktopRuntime() && !isBusy.value)
const canInstall = computed(() => status.value === 'available' && hasPendingUpdate.value)
const canRestart = computed(() => status.value === 'ready-to-restart')
const publishedAtLabel = computed(() => longDateLabel(publishedAt.value))

function rememberPending(update: UpdateMetadata | null): void {
  pendingUpdate = update
  hasPendingUpdate.value = update !== null
}

async function loadCurrentVersion(): Promise<string> {
  ensureStarted()
  if (!isDesktopRuntime() || currentVersion.value) return currentVersion.value
  const app = await loadHostPlugin('app')
  const version = String((await app.getVersion()) ?? '')
  currentVersion.value = version
  return version
}

async function checkForUpdates(options: { silentNoUpdate?: boolean } = {}): Promise<UpdateMetadata | null> {
  ensureStarted()
  if (unavailableHere()) return null
  // A failed version read goes to the caller; nothing else changes.
  await loadCurrentVersion()
  setProgress(EMPTY_PROGRESS)
  // The shell grants no release of a handle: a new check only forgets the old one.
  rememberPending(null)
  latestVersion.value = ''
  publishedAt.value = ''
  notes.value = ''
  setState('checking', UPDATER_MESSAGES.checking)
  try {
    const updater = await loadHostPlugin('updater')
    const update = await updater.check()
    if (update) {
      rememberPending(update)
      latestVersion.value = String(update.version ?? '')
      publishedAt.value = typeof update.date === 'string' ? update.date : ''
      notes.value = typeof update.body === 'string' ? update.body.trim() : ''
      setState('available', UPDATER_MESSAGES.available)
      return update
    }
    latestVersion.value = currentVersion.value
    setState('up-to-date', options.silentNoUpdate ? UPDATER_MESSAGES.upToDateSilent : UPDATER_MESSAGES.upToDate)
    return null
  } catch (error) {
    failWith(error)
    return null
  }
}

async function downloadAndInstall(): Promise<boolean> {
  ensureStarted()
  if (unavailableHere()) return false
  if (!pendingUpdate) await checkForUpdates({ silentNoUpdate: true })
  const update = pendingUpdate
  if (!update) return false
  setProgress(EMPTY_PROGRESS)
  setState('downloading', UPDATER_MESSAGES.downloading)
  const follow = (event: DownloadEvent) => {
    setProgress(readDownloadEvent(progressNow(), event))
    if (event.event === 'Started') message.value = UPDATER_MESSAGES.downloading
    else if (event.event === 'Finished') setState('installing', UPDATER_MESSAGES.installing)
  }
  try {
    const updater = await loadHostPlugin('updater')
    // The shell announces no length and sends no progress: it answers once, when installed.
    follow({ event: 'Started', data: {} })
    await updater.downloadAndInstall(update.rid)
    follow({ event: 'Finished' })
    setState('ready-to-restart', UPDATER_MESSAGES.ready)
    rememberPending(null)
    return true
  } catch (error) {
    failWith(error)
    return false
  }
}

async function restartToApply(): Promise<void> {
  ensureStarted()
  if (!isDesktopRuntime()) return
  setState('restarting', UPDATER_MESSAGES.restarting)
  try {
    await desktopBridge().invokeCommand('restart_app')
  } catch (error) {
    failWith(error)
  }
}

export function useAppUpdater() {
  ensureStarted()
  return {
    status,
    message,
    currentVersion,
    latestVersion,
    publishedAtLabel,
    notes,
    progressPercent,
    downloadedBytes,
    totalBytes,
    isBusy,
    canCheck,
    canInstall,
    canRestart,
    loadCurrentVersion,
    checkForUpdates,
    downloadAndInstall,
    restartToApply,
  }
}
