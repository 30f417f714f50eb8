// Test-only page: the mail renderer in a real browser. Fixtures are cleaned,
// rendered and shown in the sandboxed frame (or, to test the cleaner alone,
// in the page itself), with hooks for the browser tests and the bench.
import { defaultAccessibilitySettings, type AccessibilitySettingsRecord } from '../src/a11y/accessibilitySettings'
import {
  MAIL_FRAME_SANDBOX,
  applyFrameReadingStyles,
  buildMailFrameDocument,
  inheritedFrameScale,
  takeOverWebLinks,
} from '../src/mail/render/mailFrame'
import { renderMailHtml, sanitizeMailHtml, type HtmlMessage } from '../src/mail/render/mailHtml'

const frame = document.querySelector<HTMLIFrameElement>('#mail-frame')!
const surface = document.querySelector<HTMLElement>('#surface')!
const scratch = document.querySelector<HTMLElement>('#scratch')!
frame.setAttribute('sandbox', MAIL_FRAME_SANDBOX)

const FORBIDDEN = 'script, iframe, frame, object, embed, base, meta, link, form, input, button, select, textarea'
const URL_ATTRIBUTES = ['href', 'src', 'action', 'formaction', 'data', 'xlink:href', 'srcdoc']

/** What in cleaned HTML could still run, submit or redirect. */
function findDangers(html: string): string[] {
  const doc = new DOMParser().parseFromString(html, 'text/html')
  const found: string[] = []
  for (const element of Array.from(doc.querySelectorAll('*'))) {
    if (element.matches(FORBIDDEN)) found.push(`<${element.localName}>`)
    for (const attribute of Array.from(element.attributes)) {
      const name = attribute.name.toLowerCase()
      if (name.startsWith('on')) found.push(`${element.localName}[${name}]`)
      const scheme = attribute.value.replace(/[\u0000-\u0020]/g, '').toLowerCase()
      if (URL_ATTRIBUTES.includes(name) && /^(javascript|vbscript|data:text\/html)/.test(scheme)) {
        found.push(`${element.localName}[${name}=${attribute.value}]`)
      }
    }
  }
  return found
}

function loaded(target: HTMLIFrameElement): Promise<void> {
  return new Promise((resolve) => target.addEventListener('load', () => resolve(), { once: true }))
}

/** Waits until every image of a container has loaded or failed, so error handlers would have run. */
function imagesSettled(root: ParentNode): Promise<void> {
  const pending = Array.from(root.querySelectorAll('img')).filter((image) => image.getAttribute('src') && !image.complete)
  return Promise.all(
    pending.map((image) => new Promise<void>((resolve) => {
      image.addEventListener('load', () => resolve(), { once: true })
      image.addEventListener('error', () => resolve(), { once: true })
    })),
  ).then(() => undefined)
}

let stopTakeOver: (() => void) | null = null
const opened: string[] = []

const harness = {
  sanitize: sanitizeMailHtml,
  findDangers,
  /** Renders with images resolved from `images` (attachment position → address); others fail. */
  render(message: HtmlMessage, images: Record<number, string> = {}) {
    return renderMailHtml(message, async (_attachment, position) => {
      if (images[position]) return images[position]
      throw new Error(`no image for attachment ${position}`)
    })
  },
  /** Puts cleaned HTML straight into this page, which has no frame or policy around it. */
  async showInPage(html: string) {
    scratch.innerHTML = sanitizeMailHtml(html)
    await imagesSettled(scratch)
  },
  /** Shows a message body in the frame with the given reading settings. */
  async showInFrame(message: HtmlMessage, record: Partial<AccessibilitySettingsRecord> = {}, zoom = 1, images: Record<number, string> = {}) {
    surface.style.zoom = String(zoom)
    stopTakeOver?.()
    const body = await harness.render(message, images)
    const settings = { ...defaultAccessibilitySettings(), ...record }
    const done = loaded(frame)
    frame.srcdoc = buildMailFrameDocument(body, settings)
    await done
    // The zoom the frame inherits is known only once it has loaded.
    applyFrameReadingStyles(frame.contentDocument!, settings, inheritedFrameScale(frame))
    await imagesSettled(frame.contentDocument!)
    stopTakeOver = takeOverWebLinks(
      frame.contentDocument!,
      async (address) => {
        opened.push(address)
        if (address.includes('fail')) throw new Error('no browser')
      },
      (text) => opened.push(`failure: ${text}`),
    )
  },
  opened,
  canary(): unknown {
    const own = (window as unknown as Record<string, unknown>).__canary
    const inner = (frame.contentWindow as unknown as Record<string, unknown> | null)?.__canary
    return own ?? inner ?? null
  },
}

declare global {
  interface Window {
    __render: typeof harness
  }
}

window.__render = harness
document.documentElement.dataset.renderReady = 'true'
