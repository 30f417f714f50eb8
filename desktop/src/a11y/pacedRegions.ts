// WebKit's web view (the desktop window's) reports a live region's changes
// only once a screen reader has read the region, and raises nothing for a
// text replaced before it looked. There each region holds a text on screen
// for a moment before the next one goes in. What waits meanwhile keeps up
// with the user: a newer polite text replaces the one still waiting (the row
// the arrow keys left is not worth hearing any more), while assertive texts,
// errors and refusals, all come, in order.

export type Politeness = 'polite' | 'assertive'

export const PACED_TEXT_SPACING_MS = 1000

export interface PacingClock {
  now(): number
  later(run: () => void, ms: number): void
}

export const realClock: PacingClock = {
  now: () => Date.now(),
  later: (run, ms) => void setTimeout(run, ms),
}

/** Puts `text` into the region; `shown` runs once it is on screen (or could not be). */
export type RegionWriter = (text: string, politeness: Politeness, shown: () => void) => void

interface Waiting {
  text: string
  onShown?: () => void
}

interface Region {
  waiting: Waiting[]
  /** When the text on screen has had its time; infinite while one is being written. */
  freeAt: number
  notBefore: number
  timerSet: boolean
}

export interface PacedRegions {
  say(text: string, politeness: Politeness, onShown?: () => void): void
  /** Nothing goes into any region before `time`. */
  holdUntil(time: number): void
}

export function createPacedRegions(
  write: RegionWriter,
  clock: PacingClock = realClock,
  spacingMs = PACED_TEXT_SPACING_MS,
): PacedRegions {
  const regions = new Map<Politeness, Region>()

  function region(politeness: Politeness): Region {
    let found = regions.get(politeness)
    if (!found) {
      found = { waiting: [], freeAt: 0, notBefore: 0, timerSet: false }
      regions.set(politeness, found)
    }
    return found
  }

  function speakNext(politeness: Politeness): void {
    const r = region(politeness)
    if (r.timerSet || r.waiting.length === 0 || r.freeAt === Number.POSITIVE_INFINITY) return
    const wait = Math.max(r.freeAt, r.notBefore) - clock.now()
    if (wait > 0) {
      r.timerSet = true
      clock.later(() => {
        r.timerSet = false
        speakNext(politeness)
      }, wait)
      return
    }
    const next = r.waiting.shift() as Waiting
    // Busy until the text is on screen, then for the spacing: a slow frame
    // must not shorten the time a screen reader has to read it.
    r.freeAt = Number.POSITIVE_INFINITY
    write(next.text, politeness, () => {
      r.freeAt = clock.now() + spacingMs
      next.onShown?.()
      speakNext(politeness)
    })
  }

  return {
    say(text, politeness, onShown) {
      const r = region(politeness)
      const replaced = politeness === 'polite' ? r.waiting.pop() : undefined
      // What the replaced text was to set off still happens, once its successor shows.
      const after = replaced?.onShown && onShown ? () => (replaced.onShown!(), onShown()) : (onShown ?? replaced?.onShown)
      r.waiting.push({ text, onShown: after })
      speakNext(politeness)
    },
    holdUntil(time) {
      for (const politeness of ['polite', 'assertive'] as const) {
        const r = region(politeness)
        r.notBefore = Math.max(r.notBefore, time)
      }
    },
  }
}
