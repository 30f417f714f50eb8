// Test-only hooks on the gallery page for the screen-reader checks. Keys typed
// in the search entry make the page do what the real views do while the
// user's focus is there: Enter announces the entry's text politely,
// Shift+Enter announces it as an error, Escape moves focus to the main region.
document.addEventListener('keydown', (event) => {
  const entry = event.target
  if (!(entry instanceof HTMLInputElement) || entry.id !== 'search-input') return
  if (event.key === 'Enter') {
    event.preventDefault()
    window.__gallery.announceToScreenReader(entry.value, event.shiftKey ? 'assertive' : 'polite')
  } else if (event.key === 'Escape') {
    event.preventDefault()
    document.getElementById('main-content').focus()
  }
})
