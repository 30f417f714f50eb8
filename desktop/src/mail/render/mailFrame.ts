// The document of the frame that shows mail HTML, its reading stylesheet,
// and the hand-over of web links to the system browser (the shell drops
// navigations started inside frames).
//
// Some engines (WebKitGTK among them) run no listener at all inside a frame
// without scripts, the page's own included. There a web link, which opens in
// a new window, reaches the shell as a new-window request instead, and the
// shell's policy opens it in the system browser: the frame may ask for new
// windows, never open one itself (the shell refuses them all).
import { normalizeAppearanceSettings, type AccessibilitySettingsRecord, type FontSize } from '../../a11y/accessibilitySettings'
import { choosePalette } from '../../a11y/useAccessibility'
import { isWebAddress } from './webText'

/** Nothing but images and inline styles may load; no script, font, frame or connection. */
export const MAIL_FRAME_CSP = "default-src 'none'; img-src http: https: data: blob:; style-src 'unsafe-inline'"
export const MAIL_FRAME_SANDBOX = 'allow-same-origin allow-popups'
export const READING_STYLE_ID = 'ostrafen-reading-settings'
export const LINK_OPEN_FAILURE = 'Could not open that link in your browser.'

// The same steps as the page's own font classes.
const FONT_SCALES: Record<FontSize, number> = {
  normal: 1,
  large: 1.18,
  'even-larger': 1.36,
  'extra-large': 1.5,
  double: 2,
}

const SYSTEM_FONTS = '-apple-system, BlinkMacSystemFont, "Inter", "Segoe UI", Roboto, Helvetica, Arial, sans-serif'
const READABLE_FONTS = '"Atkinson Hyperlegible", "Segoe UI", "Helvetica Neue", Arial, sans-serif'

type ReadingSettings = Pick<
  AccessibilitySettingsRecord,
  | 'fontSize'
  | 'readableFont'
  | 'textSpacing'
  | 'readingWidth'
  | 'screenReaderMode'
  | 'highContrast'
  | 'appearance'
>

/**
 * How much the frame's content is already enlarged by zoom on the frame's
 * ancestors (some engines carry it into the frame, some do not), so the
 * frame adds only the rest.
 */
export function inheritedFrameScale(frame: HTMLIFrameElement): number {
  const inner = frame.contentWindow?.devicePixelRatio
  const outer = frame.ownerDocument.defaultView?.devicePixelRatio
  const ratio = typeof inner === 'number' && typeof outer === 'number' && outer > 0 ? inner / outer : 1
  return Number.isFinite(ratio) && ratio > 0 ? ratio : 1
}

/** The reading settings as the frame's stylesheet. */
export function frameReadingStyles(record: ReadingSettings, inheritedScale = 1): string {
  const scale = FONT_SCALES[record.fontSize] ?? 1
  const zoom = Math.round((scale / (inheritedScale > 0 ? inheritedScale : 1)) * 1000) / 1000
  // The frame is always light, so its focus ring comes from the light palette, whatever the app's theme.
  const palette = normalizeAppearanceSettings(record.appearance).palettes[choosePalette('light', Boolean(record.highContrast))]
  const focusWidth = record.screenReaderMode ? 4 : 3
  const rules = [
    // Mail is written for paper: dark text on white, whatever the app's theme.
    // The reader's size and colours win over what the mail's own CSS sets on the root.
    `:root { color-scheme: light !important; background: #ffffff !important; color: #111111 !important; zoom: ${zoom} !important; }`,
    `body { margin: 0 auto; padding: 12px 16px; font-family: ${SYSTEM_FONTS}; line-height: 1.5; overflow-wrap: anywhere;` +
      ` max-width: ${record.readingWidth === 'narrow' ? '70ch' : 'none'}; }`,
    'img { max-width: 100%; height: auto; }',
    `:focus-visible, a:focus { outline: ${focusWidth}px solid ${palette.focusColor} !important; outline-offset: 2px !important; }`,
  ]
  if (record.readableFont) rules.push(`body, body * { font-family: ${READABLE_FONTS} !important; }`)
  if (record.textSpacing) {
    rules.push('body, body * { letter-spacing: 0.02em !important; word-spacing: 0.08em !important; line-height: 1.8 !important; }')
  }
  return rules.join('\n')
}

/** The frame's whole document (its srcdoc) around the rendered body. */
export function buildMailFrameDocument(bodyHtml: string, record: ReadingSettings, inheritedScale = 1): string {
  return [
    '<!doctype html><html><head><meta charset="utf-8">',
    `<meta http-equiv="Content-Security-Policy" content="${MAIL_FRAME_CSP}">`,
    // Pictures and links of the mail tell no one where they were read.
    '<meta name="referrer" content="no-referrer">',
    `<style id="${READING_STYLE_ID}">${frameReadingStyles(record, inheritedScale)}</style>`,
    // Mail text without a direction of its own takes that of its first letter.
    `</head><body dir="auto">${bodyHtml}</body></html>`,
  ].join('')
}

/** Re-writes the reading stylesheet of a loaded frame document, after a settings change. */
export function applyFrameReadingStyles(doc: Document, record: ReadingSettings, inheritedScale = 1): void {
  let style = doc.getElementById(READING_STYLE_ID)
  if (!style) {
    style = doc.createElement('style')
    style.id = READING_STYLE_ID
    doc.head?.appendChild(style)
  }
  style.textContent = frameReadingStyles(record, inheritedScale)
}

export type LinkOpener = (address: string, options: { failureMessage: string }) => Promise<unknown>

/**
 * Sends clicks on http(s) links inside `target` (the frame's document or
 * the text body) to `open`; other links keep their default. `onFailure`
 * gets the text to show when opening fails.
 */
export function takeOverWebLinks(target: EventTarget, open: LinkOpener, onFailure: (text: string) => void): () => void {
  const listener = (event: Event) => {
    // Elements of the frame belong to another realm: no instanceof here.
    const origin = event.target as { closest?: (selector: string) => Element | null } | null
    const link = typeof origin?.closest === 'function' ? origin.closest('a[href], area[href]') : null
    const address = link?.getAttribute('href')?.trim() ?? ''
    if (!isWebAddress(address)) return
    event.preventDefault()
    event.stopPropagation()
    open(address, { failureMessage: LINK_OPEN_FAILURE }).catch((error: unknown) => {
      console.error('Failed to open email link externally:', error)
      onFailure(LINK_OPEN_FAILURE)
    })
  }
  target.addEventListener('click', listener)
  return () => target.removeEventListener('click', listener)
}
