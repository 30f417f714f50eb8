// Fresh page modules for the recording and screenshot units, with the status
// line and the (mocked) announcements and error sound recorded.
import { vi } from 'vitest'
import type { StatusTone } from '@/services/statusLine'

export interface FeedbackKit {
  lines: Array<[string, StatusTone]>
  announced(): Array<[string, string]>
  errorSounds(): number
  settings: (typeof import('@/a11y/accessibilitySettings'))['settings']
}

/** Resets the module registry; import the module under test after this. */
export async function loadFeedbackKit(): Promise<FeedbackKit> {
  vi.resetModules()
  // Registered anew each time so the mock wraps this round's settings holder.
  vi.doMock('@/a11y/useAccessibility', async (importOriginal) => ({
    ...(await importOriginal<typeof import('@/a11y/useAccessibility')>()),
    announceToScreenReader: vi.fn(),
    playErrorSound: vi.fn(),
  }))
  const a11y = await import('@/a11y/useAccessibility')
  const store = await import('@/a11y/accessibilitySettings')
  const statusLine = await import('@/services/statusLine')
  const announce = vi.mocked(a11y.announceToScreenReader)
  const errorSound = vi.mocked(a11y.playErrorSound)
  const lines: FeedbackKit['lines'] = []
  statusLine.connectStatusLine((text, tone) => lines.push([text, tone]))
  return {
    lines,
    announced: () => announce.mock.calls.map(([text, politeness]) => [text, politeness ?? 'polite']),
    errorSounds: () => errorSound.mock.calls.length,
    settings: store.settings,
  }
}
