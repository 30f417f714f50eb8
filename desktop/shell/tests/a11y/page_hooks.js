// Test-only hooks on the gallery page for the screen-reader checks. Keys typed
// in the search entry make the page do what the real views do while the
// user's focus is there: Enter announces the entry's text politely,
// Shift+Enter announces it as an error, Alt+Enter asks a question in the
// page's modal dialog and announces the text once the dialog has the focus
// (Control+Enter belongs to the menu), Escape moves focus to the main region.
function announceUnderDialog(text) {
  void window.__gallery.confirmAction({
    title: 'Delete this message?',
    description: 'The message from Ada Example will be moved to trash.',
    confirmLabel: 'Delete message',
    cancelLabel: 'Keep message',
    priority: 'danger',
  })
  const waitForDialog = () => {
    const dialog = document.querySelector('.accessible-dialog')
    if (dialog && dialog.contains(document.activeElement)) window.__gallery.announceToScreenReader(text, 'polite')
    else requestAnimationFrame(waitForDialog)
  }
  requestAnimationFrame(waitForDialog)
}

document.addEventListener('keydown', (event) => {
  const entry = event.target
  if (!(entry instanceof HTMLInputElement) || entry.id !== 'search-input') return
  if (event.key === 'Enter' && event.altKey) {
    event.preventDefault()
    announceUnderDialog(entry.value)
  } else if (event.key === 'Enter') {
    event.preventDefault()
    window.__gallery.announceToScreenReader(entry.value, event.shiftKey ? 'assertive' : 'polite')
  } else if (event.key === 'Escape') {
    event.preventDefault()
    document.getElementById('main-content').focus()
  }
})
