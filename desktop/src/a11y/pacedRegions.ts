// WebKit's web view (the desktop window's) reports a live region's changes
// only once a screen reader has read the region, and raises nothing for a
// text replaced before it looked. There each region holds a text on screen
// for a moment before the next one goes in. What waits meanwhile keeps up
// with the user: a text that only told where the focus went (a row the arrow
// keys have already left) is stale once a newer polite text comes, and is
// dropped; every other text, and every assertive one, comes, in order.

export type Politeness = 'polite' | 'assertive'

export const PACED_TEXT_SPACING_MS = 1000
/** A text takes up to this long to reach the screen on a machine with time to spare. */
export const USUAL_FRAME_MS = 50
/**
 * A frame late by more than that means a loaded machine, where the screen
 * reader, another process, reads late too: after a text that must be heard
 * the spacing grows by this many times the lateness, up to
 * `MOST_EXTRA_SPACING_MS`. A row's name keeps the plain spacing, so that
 * what the keys do next is not held back behind a row already left.
 */
export const LATE_FRAME_FACTOR = 4
export const MOST_EXTRA_SPACING_MS = 3000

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

export interface SayOptions {
  /** The text tells where the focus has gone: any newer polite text makes it stale. */
  followsFocus?: boolean
  /** Runs once the text is on screen. */
  onShown?: () => void
}

interface Waiting {
  text: string
  followsFocus: boolean
  afterShown: Array<() => void>
}

interface Region {
  waiting: Waiting[]
  /** When the text on screen has had its time; infinite while one is being written. */
  freeAt: number
  notBefore: number
  timerSet: boolean
}

export interface PacedRegions {
  say(text: string, politeness: Politeness, options?: SayOptions): void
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
    const writtenAt = clock.now()
    write(next.text, politeness, () => {
      const late = next.followsFocus ? 0 : Math.max(0, clock.now() - writtenAt - USUAL_FRAME_MS)
      r.freeAt = clock.now() + spacingMs + Math.min(MOST_EXTRA_SPACING_MS, LATE_FRAME_FACTOR * late)
      for (const run of next.afterShown) run()
      speakNext(politeness)
    })
  }

  return {
    say(text, politeness, { followsFocus = false, onShown } = {}) {
      const r = region(politeness)
      const afterShown: Array<() => void> = []
      if (politeness === 'polite') {
        // What a stale text was to set off still happens, once the newer one shows.
        for (const stale of r.waiting.filter((w) => w.followsFocus)) afterShown.push(...stale.afterShown)
        r.waiting = r.waiting.filter((w) => !w.followsFocus)
      }
      if (onShown) afterShown.push(onShown)
      r.waiting.push({ text, followsFocus, afterShown })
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
