// Fresh page modules for the recording and screenshot units over the real
// status line of a fresh status store: what it shows, what it and the module
// speak (the announcer mocked) and which cues sound are recorded, so a text
// said twice or a second sound shows.
import { expect, vi } from 'vitest'
import type { StatusTone } from '@/services/statusLine'

export interface FeedbackKit {
  /** What reached the status line, in order. */
  lines: Array<[string, StatusTone]>
  /** Every announcement, by the status line or anyone else: [text, politeness]. */
  announced(): Array<[string, string]>
  errorSounds(): number
  /** Every cue of the accessibility module that played, by name. */
  cues(): string[]
  /** Fails unless `text` was said exactly once, and in that region. */
  expectSpokenOnce(text: string, politeness: 'polite' | 'assertive'): void
  settings: (typeof import('@/a11y/accessibilitySettings'))['settings']
  /** The fresh store that owns the status line. */
  status: ReturnType<(typeof import('@/stores/status'))['useStatusStore']>
}

const CUES = ['playSuccessSound', 'playErrorSound', 'playNavigationSound', 'playPageChangeSound'] as const

/** Resets the module registry; import the module under test after this. */
export async function loadFeedbackKit(): Promise<FeedbackKit> {
  vi.resetModules()
  const played: string[] = []
  // Registered anew each time so the mock wraps this round's settings holder.
  vi.doMock('@/a11y/useAccessibility', async (importOriginal) => ({
    ...(await importOriginal<typeof import('@/a11y/useAccessibility')>()),
    announceToScreenReader: vi.fn(),
    ...Object.fromEntries(CUES.map((cue) => [cue, vi.fn(() => played.push(cue))])),
  }))
  const a11y = await import('@/a11y/useAccessibility')
  const store = await import('@/a11y/accessibilitySettings')
  const statusLine = await import('@/services/statusLine')
  const { createPinia, setActivePinia } = await import('pinia')
  setActivePinia(createPinia())
  const { useStatusStore } = await import('@/stores/status')
  // The store connects its own status line; the kit only notes what passes through it.
  const status = useStatusStore()
  const lines: FeedbackKit['lines'] = []
  statusLine.connectStatusLine((text, tone, options) => {
    lines.push([text, tone])
    status.showStatus(text, tone, undefined, options)
  })
  const announce = vi.mocked(a11y.announceToScreenReader)
  const announced = (): Array<[string, string]> => announce.mock.calls.map(([text, politeness]) => [text, politeness ?? 'polite'])
  return {
    lines,
    announced,
    errorSounds: () => played.filter((cue) => cue === 'playErrorSound').length,
    cues: () => [...played],
    expectSpokenOnce(text, politeness) {
      const said = announced().filter(([spoken]) => spoken === text)
      expect(said, `"${text}" said once, ${politeness}ly`).toEqual([[text, politeness]])
    },
    settings: store.settings,
    status,
  }
}
