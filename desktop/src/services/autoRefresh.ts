// Refreshes the open mailbox on the period chosen in the mail preferences,
// and keeps the inbox's new-mail notifications current while another folder
// is open. One repeating timer; a change of the choice or of the signed-in
// state starts a full new period.
import { getCurrentInstance, onUnmounted, watch } from 'vue'
import { useMailPreferences } from './mailPreferences'

const MINUTE_MS = 60_000

/** What a tick needs of the stores. */
export interface RefreshableStore {
  isAuthenticated: boolean
  isComposing: boolean
  loading: boolean
  refreshing: boolean
  currentFolder: string
  refreshMessages(): Promise<unknown>
  refreshInboxNotifications(): Promise<unknown>
}

/** The caller passes what the stores hold; the service does not reach up for them. */
export function useAutoRefresh(store: RefreshableStore) {
  const preferences = useMailPreferences()
  let timer: ReturnType<typeof setInterval> | null = null

  async function refreshMailbox(): Promise<void> {
    if (!store.isAuthenticated || store.isComposing) return
    const work: Promise<unknown>[] = []
    if (!store.loading && !store.refreshing) work.push(store.refreshMessages())
    if (store.currentFolder !== 'inbox') work.push(store.refreshInboxNotifications())
    if (work.length === 0) return
    try {
      await Promise.all(work)
    } catch (failure) {
      console.warn('[Ostrafen] Automatic mailbox refresh failed:', failure)
    }
  }

  function stopAutoRefresh(): void {
    if (timer !== null) clearInterval(timer)
    timer = null
  }

  function startAutoRefresh(): void {
    stopAutoRefresh()
    if (!preferences.autoRefresh.value) return
    timer = setInterval(() => void refreshMailbox(), preferences.refreshInterval.value * MINUTE_MS)
  }

  const stopWatching = watch(
    [preferences.autoRefresh, preferences.refreshInterval, () => store.isAuthenticated],
    () => startAutoRefresh(),
  )
  startAutoRefresh()

  if (getCurrentInstance()) {
    onUnmounted(() => {
      stopWatching()
      stopAutoRefresh()
    })
  }

  return { refreshMailbox, startAutoRefresh, stopAutoRefresh }
}
