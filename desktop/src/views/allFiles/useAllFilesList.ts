// The All Files list's state, kept by the inbox view: it outlives the list
// while a message is open, so the page, order and focused row are still
// there when the message closes.
import { computed, nextTick, reactive, watch } from 'vue'
import { scrollBehavior } from '../../a11y/scrollBehavior'
import { announceFocusMove, announceToScreenReader } from '../../a11y/useAccessibility'
import { downloadAttachment, showDownloadResult } from '../../services/attachmentSave'
import { parseAddressList } from '../../mail/addresses'
import type { MailMessage } from '../../mail/pager/normalize'
import { useAccountsStore } from '../../stores/accounts'
import { useAllInboxesStore } from '../../stores/allInboxes'
import { useMailboxStore } from '../../stores/mailbox'
import { useMessageActionsStore } from '../../stores/messageActions'
import { PAGE_SIZE } from '../../stores/shared'
import { useStatusStore } from '../../stores/status'
import { gridFocus } from '../inbox/gridRows'
import { selectedRowKey } from '../inbox/inboxRows'
import {
  attachmentListLabel,
  attachmentPage,
  attachmentPageSize,
  attachmentRowId,
  attachmentRowLabel,
  attachmentSearchSummary,
  attachmentsPageAnnouncement,
  buildAttachmentRows,
  sortAttachmentRows,
  type AttachmentRow,
  type AttachmentSortKey,
  type CorrespondentFilter,
  type RowContext,
  type SortDirection,
} from './allFilesRows'

export const ALL_FILES_LISTBOX_ID = 'all-files-attachment-listbox'

export interface FileRow extends AttachmentRow<MailMessage> {
  id: string
  label: string
}

export function useAllFilesList(options: { needle: () => string; folderName: () => string; folderLabel: () => string }) {
  const messageActions = useMessageActionsStore()
  const mailboxStore = useMailboxStore()
  const allInboxes = useAllInboxesStore()
  const accountsStore = useAccountsStore()
  const status = useStatusStore()
  const state = reactive({
    page: 1,
    focused: 0,
    sortKey: 'date' as AttachmentSortKey,
    sortDirection: 'desc' as SortDirection,
    filter: 'all' as CorrespondentFilter,
    pageChanging: false,
  })

  const ctx = computed<RowContext>(() => ({
    currentFolder: mailboxStore.currentFolder,
    userEmail: accountsStore.userEmail,
    accounts: accountsStore.accounts,
    getSenderEmail: (from) => messageActions.getSenderEmail(from),
    getSenderName: (from) => messageActions.getSenderName(from),
    parseAddressList,
  }))
  const needle = computed(() => options.needle().trim().toLowerCase())

  const allRows = computed<FileRow[]>(() => {
    const built = buildAttachmentRows(mailboxStore.attachmentInventoryMessages, { filter: state.filter, search: needle.value }, ctx.value)
    return sortAttachmentRows(built, state.sortKey, state.sortDirection, ctx.value).map((row) => ({
      ...row,
      id: attachmentRowId(row.key),
      label: attachmentRowLabel(row, ctx.value),
    }))
  })
  const pageSize = computed(() => attachmentPageSize(mailboxStore.isAllInboxesView ? allInboxes.allInboxesPageSize : PAGE_SIZE))
  const shown = computed(() => attachmentPage(allRows.value, state.page, pageSize.value))
  const rows = computed(() => shown.value.rows)
  const filling = computed(() => mailboxStore.attachmentInventoryHydrating)
  const loading = computed(() => allRows.value.length === 0 && (mailboxStore.loading || filling.value))
  const paginationShown = computed(() => allRows.value.length > 0 && shown.value.pageCount > 1)
  const listLabel = computed(() =>
    attachmentListLabel(allRows.value.length, mailboxStore.isAllInboxesView ? null : options.folderName(), shown.value.page, shown.value.pageCount),
  )
  const summary = computed(() =>
    attachmentSearchSummary({
      loading: mailboxStore.loading || filling.value,
      count: allRows.value.length,
      folderLabel: options.folderLabel(),
      page: shown.value.page,
      pageCount: shown.value.pageCount,
    }),
  )

  function reset() {
    state.page = 1
    state.focused = 0
  }
  watch([() => mailboxStore.mailboxListTab, () => mailboxStore.currentFolder, needle, () => state.filter], reset)
  // The rows are built only while the list is on screen: a large folder
  // changing under the message list must not build them every time.
  const onScreen = () => mailboxStore.mailboxListTab === 'all_files'
  // Fewer rows than the page shows: the last page that has rows.
  watch(
    () => (onScreen() ? shown.value.page : null),
    (page) => {
      if (page !== null && state.page !== page) state.page = page
    },
  )
  watch(
    () => (onScreen() ? rows.value.length : null),
    (count) => {
      if (count !== null && state.focused >= count) state.focused = Math.max(0, count - 1)
    },
  )

  // --- focus ------------------------------------------------------------------------

  const listbox = () => document.getElementById(ALL_FILES_LISTBOX_ID)
  const scroller = () => listbox()?.closest<HTMLElement>('.message-scroll') ?? null
  const { focusRow } = gridFocus({
    rows: () => rows.value,
    grid: listbox,
    scroller,
    setFocused: (index) => {
      state.focused = index
    },
  })

  /** Back from a message opened here: the row that had focus gets it again. */
  function focusCurrentRow() {
    focusRow(state.focused, { announce: false })
  }

  function scrollToTop() {
    scroller()?.scrollTo({ top: 0, behavior: scrollBehavior() })
  }

  async function nextPage(fromKeyboard = false) {
    if (state.page >= shown.value.pageCount) return
    state.page += 1
    state.focused = 0
    await nextTick()
    const { page, pageCount } = shown.value
    scrollToTop()
    if (fromKeyboard) {
      focusRow(0, { align: 'start' })
      announceFocusMove(attachmentsPageAnnouncement(page, pageCount))
    } else {
      announceFocusMove(attachmentsPageAnnouncement(page, pageCount))
      focusRow(0, { align: 'start', announce: false })
    }
  }

  async function previousPage(fromKeyboard = false) {
    if (state.page <= 1) return
    state.page -= 1
    await nextTick()
    const { page, pageCount } = shown.value
    scrollToTop()
    focusRow(rows.value.length - 1, { align: 'end', announce: fromKeyboard })
    announceFocusMove(attachmentsPageAnnouncement(page, pageCount))
  }

  // --- row actions ------------------------------------------------------------------

  async function goToEmail(row: FileRow) {
    try {
      await messageActions.selectMessage(row.message.id, { mailboxAccountId: row.message.mailbox_account_id ?? null })
      announceToScreenReader(`Opened message for attachment ${row.attachment.filename || 'file'}.`)
    } catch (failure) {
      console.error('Failed to open message from attachment row:', failure)
    }
  }

  async function download(row: FileRow) {
    const result = await downloadAttachment(row.message.id, row.attachment, row.position, mailboxStore.currentFolder)
    showDownloadResult(result, (text, tone) => status.showStatus(text, tone))
  }

  /** The key of the open message's row, empty without one. */
  const selectedKey = computed(() => selectedRowKey(messageActions.selectedMessageId, messageActions.selectedMessageAccountId))

  return {
    state,
    ctx,
    selectedKey,
    allRows,
    rows,
    shown,
    loading,
    filling,
    paginationShown,
    listLabel,
    summary,
    needle,
    focusRow,
    focusCurrentRow,
    nextPage,
    previousPage,
    goToEmail,
    download,
  }
}

export type AllFilesList = ReturnType<typeof useAllFilesList>
