// A stand-in for the store's status line in units of modules that are handed
// it: it speaks as the real one does (assertive for errors, else polite, or as
// told), through the module's own announcer, so a text said twice shows.
import { vi } from 'vitest'

type Politeness = 'polite' | 'assertive'

export function speakingStatusLine(announce: (text: string, politeness?: Politeness) => void) {
  return vi.fn((text: string, tone: string, options: { announce?: Politeness | false } = {}) => {
    const politeness = options.announce ?? (tone === 'error' ? 'assertive' : 'polite')
    if (politeness) announce(text, politeness)
  })
}

/** The regions `text` was said in, one entry per saying. */
export const saidTimes = (announce: { mock: { calls: unknown[][] } }, text: string) =>
  announce.mock.calls.filter(([said]) => said === text).map(([, politeness]) => politeness ?? 'polite')
