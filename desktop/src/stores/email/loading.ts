// Mailbox loading: which inbox and folder the pager shows, per-inbox
// snapshots beside it, paging, search, refresh, the start-up preload, and
// the list getters for one inbox, local search and All Inboxes.
import { computed } from 'vue'
import type { MailMessage } from '../../mail/pager/normalize'
import { messageMatchesQuery, normalizeSearchQuery } from '../../services/localSearch'
import type { EmailContext } from './context'
import { mailboxKey, sortNewestFirst } from './shared'

export function createLoading(ctx: EmailContext) {
  const s = ctx.state
  const pager = ctx.pager

  // --- modes -----------------------------------------------------------------

  const inAllInboxes = computed(() => s.mailboxScope.value === 'all')
  const isSearchActive = computed(() => s.searchQuery.value.trim() !== '')
  const searchShown = computed(() => isSearchActive.value && s.mailboxListTab.value === 'messages')
  const allInboxesSearchShown = computed(() => inAllInboxes.value && searchShown.value)
  const localSearchShown = computed(() => !inAllInboxes.value && searchShown.value)

  const mergedSnapshot = computed(() => ctx.allInboxesMemory.snapshots.get(s.currentFolder.value) ?? null)
  const normalizedQuery = computed(() => normalizeSearchQuery(s.searchQuery.value))

  /** All Inboxes search results that also match the typed query here. */
  const filteredSearchResults = computed(() => {
    const query = normalizedQuery.value
    return query ? s.searchResults.value.filter((m) => messageMatchesQuery(m, query)) : s.searchResults.value
  })

  /** The pager's search pool of the folder on screen, matching the typed query, newest first. */
  const localMatches = computed<MailMessage[]>(() => {
    if (!localSearchShown.value) return []
    void pager.searchPoolRevision.value
    const query = normalizedQuery.value
    return sortNewestFirst(pager.getSearchMatchPool(s.currentFolder.value).filter((m) => messageMatchesQuery(m, query)))
  })

  const pageOf = <T>(list: readonly T[], page: number, size: number) => list.slice((page - 1) * size, page * size)

  // --- getters -----------------------------------------------------------------

  const currentMailboxLoaded = computed(
    () => s.loadedMailboxKey.value === mailboxKey(s.mailboxScope.value, s.activeAccountId.value, s.currentFolder.value),
  )

  const messages = computed<MailMessage[]>(() => {
    if (allInboxesSearchShown.value) {
      return pageOf(filteredSearchResults.value, s.searchCurrentPage.value, s.searchPageSize.value)
    }
    if (inAllInboxes.value) {
      return pageOf(mergedSnapshot.value?.messages ?? [], s.allInboxesCurrentPage.value, s.allInboxesPageSize.value)
    }
    return pager.messages.value
  })

  const labels = computed(() => (inAllInboxes.value ? [] : pager.labels.value))

  const currentPage = computed(() => {
    if (allInboxesSearchShown.value) return s.searchCurrentPage.value
    if (inAllInboxes.value) return s.allInboxesCurrentPage.value
    return pager.currentPage.value
  })

  const totalPages = computed(() => {
    if (allInboxesSearchShown.value) {
      return Math.max(1, Math.ceil(filteredSearchResults.value.length / s.searchPageSize.value))
    }
    if (inAllInboxes.value) {
      const merged = mergedSnapshot.value
      return merged ? Math.max(1, Math.ceil(merged.messages.length / s.allInboxesPageSize.value)) : 1
    }
    if (localSearchShown.value) {
      return Math.max(1, pager.totalPages.value, Math.ceil(localMatches.value.length / pager.pageSize.value))
    }
    return pager.totalPages.value
  })

  const hasMoreMessages = computed(() => {
    if (inAllInboxes.value) return currentPage.value < totalPages.value
    if (localSearchShown.value) {
      return pager.currentPage.value * pager.pageSize.value < localMatches.value.length || pager.hasMoreMessages.value
    }
    return pager.hasMoreMessages.value
  })

  const isAtAbsoluteEndOfMessageList = computed(() =>
    inAllInboxes.value ? currentPage.value >= totalPages.value : pager.isAtKnownLastPage.value,
  )

  const totalMessagesEstimate = computed(() => {
    if (allInboxesSearchShown.value) return Math.max(s.searchResultSizeEstimate.value, filteredSearchResults.value.length)
    if (inAllInboxes.value) {
      const merged = mergedSnapshot.value
      return merged ? Math.max(merged.resultSizeEstimate, merged.messages.length) : 0
    }
    if (localSearchShown.value) return Math.max(pager.totalMessagesEstimate.value, localMatches.value.length)
    return pager.totalMessagesEstimate.value
  })

  const folderCounts = computed(() => {
    const folder = s.currentFolder.value
    const counts = { ...s.folderEstimates.value }
    counts[folder] = Math.max(counts[folder] ?? 0, totalMessagesEstimate.value)
    return counts
  })
  const unreadCount = computed(() => folderCounts.value.unread ?? 0)
  const starredCount = computed(() => folderCounts.value.starred ?? 0)

  const filteredMessages = computed<MailMessage[]>(() =>
    localSearchShown.value ? pageOf(localMatches.value, pager.currentPage.value, pager.pageSize.value) : messages.value,
  )

  return {
    isSearchActive,
    currentMailboxLoaded,
    messages,
    labels,
    currentPage,
    totalPages,
    hasMoreMessages,
    isAtAbsoluteEndOfMessageList,
    totalMessagesEstimate,
    folderCounts,
    unreadCount,
    starredCount,
    filteredMessages,
  }
}
