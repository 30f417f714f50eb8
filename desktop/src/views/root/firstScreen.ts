// The kept mailbox's first rows, painted from the cache before the rest of
// the interface has loaded, so that a restart shows the mail at once. It is a
// picture only: hidden from assistive technology and inert, it stays under
// the start-up's loading dialog and goes when the start-up has ended, when
// the real list (or the sign-in view) has taken its place.
import './firstScreen.css'
import { accountServiceConfigured } from '../../api/accountTransport'
import { firstScreenKept, getFirstScreen, setFirstScreen, type FirstScreenRecord } from '../../mail/mailboxCache'
import { forwardDiagnosticLog, isDesktopRuntime } from '../../platform/bridge'

const ELEMENT_ID = 'first-screen'
/** A cache that does not answer by then is not waited for. */
export const FIRST_SCREEN_READ_LIMIT_MS = 300
const MOST_ROWS = 60

// Only where the page keeps mail between starts and no product account
// decides at start whether the mail may be shown.
function allowed(): boolean {
  return isDesktopRuntime() && !accountServiceConfigured()
}

const isText = (value: unknown): value is string => typeof value === 'string'
const isNumber = (value: unknown): value is number => typeof value === 'number' && Number.isFinite(value)

function usable(record: FirstScreenRecord | null): record is FirstScreenRecord {
  if (!record || typeof record !== 'object') return false
  const { look, list, rows } = record
  return (
    !!look &&
    isText(look.className) &&
    isText(look.style) &&
    !!list &&
    isNumber(list.left) &&
    isNumber(list.top) &&
    isNumber(list.width) &&
    Array.isArray(rows) &&
    rows.length > 0 &&
    rows.every((row) => row && isText(row.name) && isText(row.date) && isText(row.subject) && isText(row.preview))
  )
}

function span(className: string, text: string): HTMLSpanElement {
  const element = document.createElement('span')
  element.className = className
  element.textContent = text
  element.dir = 'auto'
  return element
}

function draw(record: FirstScreenRecord): HTMLElement {
  const root = document.documentElement
  // The look as it was: the interface sets the same classes and variables again from the settings.
  if (!root.className) root.className = record.look.className
  if (!root.getAttribute('style')) root.setAttribute('style', record.look.style)
  const screen = document.createElement('div')
  screen.id = ELEMENT_ID
  screen.className = 'first-screen'
  screen.setAttribute('aria-hidden', 'true')
  screen.inert = true
  const list = document.createElement('div')
  list.className = 'first-screen-list'
  const width = Math.max(200, Math.min(record.list.width, window.innerWidth - record.list.left))
  list.style.left = `${Math.max(0, record.list.left)}px`
  list.style.top = `${Math.max(0, record.list.top)}px`
  list.style.width = `${width}px`
  const inset = isNumber(record.list.inset) ? Math.min(Math.max(0, record.list.inset), width / 2) : 0
  for (const row of record.rows.slice(0, MOST_ROWS)) {
    const element = document.createElement('div')
    element.className = row.unread ? 'first-screen-row unread' : 'first-screen-row'
    if (inset > 0) element.style.paddingLeft = `${inset}px`
    element.append(
      span('first-screen-from', row.name),
      span('first-screen-date', row.date),
      span('first-screen-subject', row.subject),
      span('first-screen-snippet', row.preview),
    )
    list.append(element)
  }
  screen.append(list)
  document.body.prepend(screen)
  return screen
}

const nextFrame = () =>
  new Promise<number>((resolve) => requestAnimationFrame(() => {
    const at = Date.now()
    setTimeout(() => resolve(at), 0)
  }))

/**
 * Draws the kept first screen; `painted` settles after its frame. `drawn`
 * settles once the cache has answered (or was not asked): what else the page
 * loads waits for that, so that it does not hold up the read.
 * Never fails: the interface loads after it either way.
 */
export function paintFirstScreen(): { drawn: Promise<void>; painted: Promise<void> } {
  const drawn = (async () => {
    if (!allowed() || !firstScreenKept()) return null
    let timer: ReturnType<typeof setTimeout> | undefined
    const late = new Promise<null>((resolve) => {
      timer = setTimeout(() => resolve(null), FIRST_SCREEN_READ_LIMIT_MS)
    })
    const record = await Promise.race([getFirstScreen(), late])
    clearTimeout(timer)
    if (!usable(record) || document.getElementById(ELEMENT_ID)) return null
    draw(record)
    return record
  })().catch((error: unknown) => {
    console.warn('[Ostrafen] The kept first screen could not be painted:', error)
    return null
  })
  const painted = drawn.then(async (record) => {
    if (!record) return
    const at = await nextFrame()
    void forwardDiagnosticLog('info', 'startup', 'Kept message rows painted', { rows: record.rows.length, at })
  })
  return { drawn: drawn.then(() => undefined), painted }
}

/** Takes the first screen away once the interface shows its own view. */
export function dropFirstScreen(): void {
  document.getElementById(ELEMENT_ID)?.remove()
}

/** Where an element stands in the page with nothing scrolled, as a start shows it: its layout offsets. */
function unscrolledBox(element: HTMLElement): { left: number; top: number; width: number } {
  let left = 0
  let top = 0
  for (let at: HTMLElement | null = element; at; at = at.offsetParent as HTMLElement | null) {
    left += at.offsetLeft
    top += at.offsetTop
  }
  return { left, top, width: element.getBoundingClientRect().width }
}

/** Keeps the rows of the shown list that fit in the window, with the look, for the next start. */
export async function keepFirstScreen(grid: HTMLElement): Promise<void> {
  if (!allowed() || document.documentElement.classList.contains('solvista-mode')) return
  const list = unscrolledBox(grid)
  // A start gives focus to the list's region, which brings the region's top
  // to the window's top when the list is taller than the window.
  const region = grid.closest<HTMLElement>('#message-list-region')
  if (region && region.getBoundingClientRect().height > window.innerHeight) list.top -= unscrolledBox(region).top
  const gridTop = grid.getBoundingClientRect().top
  const rows: FirstScreenRecord['rows'] = []
  let inset = 0
  const text = (row: Element, selector: string) => row.querySelector(selector)?.textContent?.trim() ?? ''
  for (const row of grid.querySelectorAll('[role="row"]')) {
    const box = row.getBoundingClientRect()
    if (rows.length >= MOST_ROWS || list.top + box.top - gridTop > window.innerHeight) break
    if (rows.length === 0) {
      // The row's own controls (tick box, star) stand before its text.
      const textBox = row.querySelector('.message-cell-text')?.getBoundingClientRect()
      inset = textBox ? Math.max(0, Math.round(textBox.left - box.left)) : 0
    }
    rows.push({
      name: text(row, '.message-from'),
      date: text(row, '.message-date'),
      subject: text(row, '.message-subject'),
      preview: text(row, '.message-snippet'),
      unread: row.classList.contains('unread'),
    })
  }
  if (rows.length === 0) return
  const root = document.documentElement
  await setFirstScreen({
    savedAt: Date.now(),
    look: { className: root.className, style: root.getAttribute('style') ?? '' },
    list: { left: Math.round(list.left), top: Math.round(list.top), width: Math.round(list.width), inset },
    rows,
  })
}
