// The message list's state, kept by the inbox view: the rows as shown, the
// row with the tab stop, the ticked rows, the page moves and what a row does.
// MessageList.vue draws it; the page controls and the bulk bar above the list
// call it. Like the All Files list, it moves one tab stop across pages.
import { computed, nextTick, ref, watch } from 'vue'
import { scrollBehavior } from '../../a11y/scrollBehavior'
import { announceFocusMove, announceToScreenReader, playPageChangeSound } from '../../a11y/useAccessibility'
import { deleteQuestion, deletesPermanently } from '../../services/deleteQuestion'
import { confirmAction } from '../../services/dialog'
import { listDateText } from '../../mail/mailDate'
import type { MailMessage } from '../../mail/pager/normalize'
import { ALL_INBOXES_ID } from '../../services/inboxRegistry'
import { useAccountsStore } from '../../stores/accounts'
import { useMailboxStore } from '../../stores/mailbox'
import { useMessageActionsStore } from '../../stores/messageActions'
import { resolveDefaultMailbox } from '../../stores/shared'
import { useStatusStore } from '../../stores/status'
import { gridFocus } from './gridRows'
import {
  attachmentCount,
  counterpart,
  directionWord,
  displayName,
  previewText,
  rowElementIds,
  rowKey,
  rowLabel,
  rowTexts,
  selectedRowKey,
  subjectText,
} from './inboxRows'

export interface Row {
  key: string
  /** The key the row's element is drawn under; see `elementKeys`. */
  slot: string
  message: MailMessage
  ids: ReturnType<typeof rowElementIds>
  label: string
  who: string
  name: string
  subject: string
  preview: string
  date: string
  attachments: number
  describedBy: string
  checkboxLabel: string
}

/** Which inbox a row's message lives in, as the store's actions take it. */
export const messageTarget = (message: MailMessage) => ({ mailboxAccountId: message.mailbox_account_id ?? null })

export function useMessageList(options: { onMessagesTab: () => boolean }) {
  const messageActions = useMessageActionsStore()
  const mailboxStore = useMailboxStore()
  const accountsStore = useAccountsStore()
  const status = useStatusStore()
  const selectedKeys = ref<string[]>([])
  const focusedIndex = ref(0)
  const pageChanging = ref(false)

  const scrollEl = ref<HTMLElement | null>(null)
  const gridEl = ref<HTMLElement | null>(null)
  const backToTopEl = ref<HTMLButtonElement | null>(null)

  // Element keys of the rows last drawn, by row key. When a whole page is
  // replaced (another page, a reload) and focus is not in the list, the new
  // rows take over the elements of the old ones in order, so that hundreds of
  // rows are patched in place instead of torn down and built again. Otherwise
  // a row keeps its own element, so that focus and the tab stop follow it.
  let drawn = new Map<string, string>()
  function elementKeys(keys: string[]): string[] {
    const shared = keys.some((key) => drawn.has(key))
    const focusInList = gridEl.value?.contains(document.activeElement) ?? false
    const old = !shared && !focusInList ? [...drawn.values()] : []
    const slots = keys.map((key, i) => old[i] ?? drawn.get(key) ?? `row:${key}`)
    drawn = new Map(keys.map((key, i) => [key, slots[i]]))
    return slots
  }

  const rows = computed<Row[]>(() => {
    const folder = mailboxStore.currentFolder
    const allInboxes = mailboxStore.isAllInboxesView
    const now = Date.now()
    const messages = mailboxStore.filteredMessages
    const keys = messages.map(rowKey)
    const slots = elementKeys(keys)
    return messages.map((message, i) => {
      const key = keys[i]
      const ids = rowElementIds(key)
      const name = displayName(counterpart(message, folder))
      const who = `${directionWord(folder)} ${name}`
      const subject = subjectText(message)
      const attachments = attachmentCount(message)
      const date = listDateText(message, now)
      const described = [ids.state, ids.snippet]
      if (attachments > 0) described.push(ids.attachments)
      if (allInboxes && message.mailbox_account_email) described.push(ids.account)
      return {
        key,
        slot: slots[i],
        message,
        ids,
        label: rowLabel(message, { folder, allInboxes, now, name, date }),
        who,
        name,
        subject,
        preview: previewText(message),
        date,
        attachments,
        describedBy: described.join(' '),
        checkboxLabel: rowTexts.checkbox(who, subject),
      }
    })
  })

  const selectedKey = computed(() => selectedRowKey(messageActions.selectedMessageId, messageActions.selectedMessageAccountId))
  const checked = computed(() => new Set(selectedKeys.value))
  const endOfListReached = computed(
    () => options.onMessagesTab() && rows.value.length > 0 && !mailboxStore.loading && mailboxStore.isAtAbsoluteEndOfMessageList,
  )
  const hasNextPage = computed(() => mailboxStore.hasMoreMessages)
  const hasPreviousPage = computed(() => mailboxStore.currentPage > 1)
  const searchActive = computed(() => mailboxStore.isSearchActive)
  const allInboxesShown = computed(() => mailboxStore.isAllInboxesView)

  /** The list is the first page of the mailbox a start opens. */
  function showsStartMailbox(): boolean {
    if (mailboxStore.currentFolder !== 'inbox' || mailboxStore.isSearchActive || mailboxStore.currentPage !== 1) return false
    const start = resolveDefaultMailbox(
      accountsStore.accounts.map((account) => account.id),
      accountsStore.defaultMailboxId,
    )
    return start === ALL_INBOXES_ID ? mailboxStore.isAllInboxesView : !mailboxStore.isAllInboxesView && start === accountsStore.activeAccountId
  }

  // --- focus ------------------------------------------------------------------------

  const { rowElement, reveal, focusRow } = gridFocus({
    rows: () => rows.value,
    grid: () => gridEl.value,
    scroller: () => scrollEl.value,
    setFocused: (index) => {
      focusedIndex.value = index
    },
  })

  function scrollListToTop(behavior: ScrollBehavior = 'auto') {
    scrollEl.value?.scrollTo({ top: 0, behavior })
  }

  /** After an action removed what had focus (a row, the bulk bar), focus lands on the list again. */
  async function keepFocusInList() {
    await nextTick()
    const active = document.activeElement
    if (active && active !== document.body && document.contains(active)) return
    if (rows.value.length > 0) focusRow(focusedIndex.value, { announce: false })
    else document.getElementById('message-list-region')?.focus()
  }

  /** Back from an open message: the row that had the tab stop gets focus, silently. */
  function focusCurrentRow() {
    const el = rowElement(Math.min(focusedIndex.value, rows.value.length - 1))
    if (!el) return
    el.focus({ preventScroll: true })
    reveal(el, 'nearest')
  }

  // --- rows ---------------------------------------------------------------------------

  async function openRow(row: Row) {
    try {
      await messageActions.selectMessage(row.message.id, messageTarget(row.message))
      announceToScreenReader(rowTexts.opened(row.who, row.subject))
    } catch (failure) {
      console.error('Failed to select message:', failure)
    }
  }

  async function starRow(row: Row) {
    const wasStarred = row.message.is_starred
    try {
      // Confirmed only when the service agreed; the store reports a refusal itself.
      if (await messageActions.toggleStarred(row.message.id, messageTarget(row.message))) {
        status.showStatus(rowTexts.starred(row.who, wasStarred), wasStarred ? 'info' : 'success')
      }
    } catch (failure) {
      console.error('Failed to star message:', failure)
    }
  }

  async function deleteRow(row: Row) {
    if (!(await confirmAction(deleteQuestion(row.who, deletesPermanently(row.message, mailboxStore.currentFolder))))) return
    try {
      await messageActions.deleteMessage(row.message.id, messageTarget(row.message))
    } catch (failure) {
      console.error('Failed to delete message:', failure)
    }
    await keepFocusInList()
  }

  function toggleChecked(key: string, on: boolean) {
    const rest = selectedKeys.value.filter((k) => k !== key)
    selectedKeys.value = on ? [...rest, key] : rest
  }

  /**
   * The desktop menu takes Control+S before the page sees it and sends its save
   * command, which comes here while no composer is open: it stars the row that
   * has focus, as the key does in a browser.
   */
  function starFocusedRow(): boolean {
    const active = document.activeElement
    const index = active instanceof HTMLElement && active.getAttribute('role') === 'row' && gridEl.value?.contains(active) ? Number(active.dataset.index) : -1
    const row = rows.value[index]
    if (!row) return false
    void starRow(row)
    return true
  }

  // --- paging -------------------------------------------------------------------------

  async function nextPage() {
    if (!hasNextPage.value || pageChanging.value) return
    pageChanging.value = true
    try {
      await mailboxStore.goToNextPage()
      playPageChangeSound()
      announceFocusMove(`Moved to page ${mailboxStore.currentPage}.`)
      await nextTick()
      scrollListToTop()
      focusRow(0, { align: 'start', announce: false })
    } catch (failure) {
      console.error('Failed to go to next page:', failure)
    } finally {
      pageChanging.value = false
    }
  }

  async function previousPage(fromKeyboard: boolean) {
    if (!hasPreviousPage.value || pageChanging.value) return
    pageChanging.value = true
    try {
      await mailboxStore.goToPreviousPage()
      playPageChangeSound()
      announceFocusMove(`Moved back to page ${mailboxStore.currentPage}.`)
      await nextTick()
      scrollListToTop()
      if (fromKeyboard) focusRow(rows.value.length - 1, { align: 'end', announce: false })
      else focusRow(0, { align: 'start', announce: false })
    } catch (failure) {
      console.error('Failed to go to previous page:', failure)
    } finally {
      pageChanging.value = false
    }
  }

  function focusBackToTop() {
    const button = backToTopEl.value
    if (!button) return
    button.focus({ preventScroll: true })
    button.scrollIntoView({ block: 'nearest', behavior: scrollBehavior() })
    announceFocusMove('End of list. Back to top button.')
  }

  async function backToTop() {
    scrollListToTop(scrollBehavior())
    await nextTick()
    focusRow(0, { align: 'start', announce: false })
    announceFocusMove(rows.value.length > 0 ? `Back to top. ${rows.value[0].label}` : 'Back to top.')
  }

  // --- keeping the list in step with the mailbox ----------------------------------------

  function resetListState() {
    focusedIndex.value = 0
    selectedKeys.value = []
  }

  watch([() => mailboxStore.currentFolder, () => (mailboxStore.isAllInboxesView ? 'all' : accountsStore.activeAccountId)], resetListState)

  watch(() => mailboxStore.currentPage, resetListState)

  watch(
    () => rows.value.length,
    (count) => {
      if (focusedIndex.value >= count) focusedIndex.value = Math.max(0, count - 1)
    },
  )

  // A refresh lays new mail over the page on screen: the focused message keeps
  // the tab stop where it moved to, and when it left the page its place does,
  // so that focus never drops to the page.
  const shownList = () => `${mailboxStore.currentFolder}\u0000${mailboxStore.currentPage}\u0000${mailboxStore.isAllInboxesView ? 'all' : accountsStore.activeAccountId}`
  watch(
    () => ({ keys: rows.value.map((row) => row.key), view: shownList() }),
    async (now, before) => {
      if (now.view !== before.view) return
      const held = before.keys[focusedIndex.value]
      if (held === undefined || now.keys[focusedIndex.value] === held) return
      const inList = gridEl.value?.contains(document.activeElement) ?? false
      await nextTick()
      const moved = now.keys.indexOf(held)
      if (moved >= 0) focusedIndex.value = moved
      const active = document.activeElement
      if (inList && (!active || active === document.body) && rows.value.length > 0) focusRow(focusedIndex.value, { announce: false })
    },
  )

  return {
    rows,
    selectedKey,
    selectedKeys,
    checked,
    focusedIndex,
    pageChanging,
    endOfListReached,
    hasNextPage,
    hasPreviousPage,
    searchActive,
    allInboxesShown,
    showsStartMailbox,
    scrollEl,
    gridEl,
    backToTopEl,
    focusRow,
    focusCurrentRow,
    keepFocusInList,
    openRow,
    starRow,
    deleteRow,
    toggleChecked,
    starFocusedRow,
    nextPage,
    previousPage,
    focusBackToTop,
    backToTop,
  }
}

export type MessageList = ReturnType<typeof useMessageList>
