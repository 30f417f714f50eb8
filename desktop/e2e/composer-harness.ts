// Test-only page: the composer's formatting editor fed the way the composer
// feeds it, so the browser tests can show that a draft body never runs code
// once it is in the editor.
import { editorHtmlFromDraft, formattingToPlain, plainToFormatting } from '../src/views/composer/composerText'

const editor = document.querySelector<HTMLElement>('#composer-message-body')!

/**
 * Resolves once what the editor now holds has had its chance to run: every
 * image of it has loaded or failed (its own handlers run before ours, which
 * are added after them), and a broken image started after them has failed.
 * Called right after the editor's content is set, before any of those
 * events can have been delivered.
 */
function settled(): Promise<void> {
  // A lazy image out of view would never settle, nor run anything meanwhile.
  const images = [...editor.querySelectorAll('img')].filter((img) => img.getAttribute('src') && img.loading !== 'lazy')
  const loaded = images.map(
    (img) =>
      new Promise<void>((resolve) => {
        img.addEventListener('load', () => resolve(), { once: true })
        img.addEventListener('error', () => resolve(), { once: true })
      }),
  )
  const probed = new Promise<void>((resolve) => {
    const probe = new Image()
    probe.onerror = probe.onload = () => resolve()
    probe.src = `missing-probe-${Date.now()}.png`
  })
  return Promise.all([...loaded, probed]).then(
    () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))),
  )
}

const harness = {
  /** A plain body switched to formatting mode. */
  async toFormatting(plain: string) {
    editor.innerHTML = editorHtmlFromDraft(plainToFormatting(plain))
    await settled()
    return editor.innerHTML
  },
  /** A formatting draft's body taken by the editor. */
  async loadDraft(html: string) {
    editor.innerHTML = editorHtmlFromDraft(html)
    await settled()
    return editor.innerHTML
  },
  /** The careless form (no escaping, no cleaning): shows the fixture is live in this browser. */
  async loadUnguarded(plain: string) {
    editor.innerHTML = plain.replace(/\n/g, '<br>')
    await settled()
  },
  toPlain: () => formattingToPlain(editor.innerHTML),
  text: () => editor.textContent ?? '',
  canary: (): unknown => (window as unknown as Record<string, unknown>).__canary ?? null,
}

declare global {
  interface Window {
    __composer: typeof harness
  }
}

window.__composer = harness
document.documentElement.dataset.composerReady = 'true'
