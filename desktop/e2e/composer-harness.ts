// Test-only page: the composer's formatting editor fed the way the composer
// feeds it, so the browser tests can show that a draft body never runs code
// once it is in the editor.
import { editorHtmlFromDraft, formattingToPlain, plainToFormatting } from '../src/views/composer/composerText'

const editor = document.querySelector<HTMLElement>('#composer-message-body')!

/** Resolves once a broken image started now has failed, so earlier error handlers have run. */
function settled(): Promise<void> {
  return new Promise((resolve) => {
    const probe = new Image()
    probe.onerror = probe.onload = () => requestAnimationFrame(() => requestAnimationFrame(() => resolve()))
    probe.src = `missing-probe-${Date.now()}.png`
  })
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
