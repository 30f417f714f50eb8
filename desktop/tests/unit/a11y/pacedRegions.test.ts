import { describe, expect, it } from 'vitest'
import {
  createPacedRegions,
  LATE_FRAME_FACTOR,
  MOST_EXTRA_SPACING_MS,
  PACED_TEXT_SPACING_MS,
  USUAL_FRAME_MS,
  type PacingClock,
  type Politeness,
} from '@/a11y/pacedRegions'

/** A clock the test moves by hand: timers run in time order as it passes them. */
class ManualClock implements PacingClock {
  time = 0
  private timers: Array<{ at: number; run: () => void }> = []
  now = () => this.time
  later = (run: () => void, ms: number) => void this.timers.push({ at: this.time + ms, run })
  advanceTo(time: number) {
    for (;;) {
      const due = this.timers.filter((t) => t.at <= time).sort((a, b) => a.at - b.at)[0]
      if (!due) break
      this.timers.splice(this.timers.indexOf(due), 1)
      this.time = Math.max(this.time, due.at)
      due.run()
    }
    this.time = time
  }
}

type Said = [at: number, politeness: Politeness, text: string]
/** A text said because the focus moved there. */
type Focus = [at: number, 'focus', text: string]

/**
 * Says each text at its time and answers the texts that went on screen, with
 * when; a written text is on screen `frameMs` after it was put in.
 */
function run(said: Array<Said | Focus>, { frameMs = 0, until = 10_000, holdUntil }: { frameMs?: number; until?: number; holdUntil?: number } = {}) {
  const clock = new ManualClock()
  const shown: Said[] = []
  const regions = createPacedRegions((text, politeness, done) => {
    clock.later(() => {
      shown.push([clock.now(), politeness, text])
      done()
    }, frameMs)
  }, clock)
  if (holdUntil !== undefined) regions.holdUntil(holdUntil)
  for (const [at, kind, text] of said) {
    clock.advanceTo(at)
    if (kind === 'focus') regions.say(text, 'polite', { followsFocus: true })
    else regions.say(text, kind)
  }
  clock.advanceTo(until)
  return shown
}

const S = PACED_TEXT_SPACING_MS
const rows = (count: number, apart: number): Focus[] =>
  Array.from({ length: count }, (_, i) => [i * apart, 'focus', `row ${i + 2}`] as Focus)

describe('paced live regions', () => {
  /** Two texts that must both be heard, said together. */
  const statusTexts: Said[] = [
    [0, 'polite', '25 messages shown in Inbox.'],
    [10, 'polite', 'Signed in.'],
  ]
  const cases: Array<{ name: string; said: Array<Said | Focus>; frameMs?: number; until?: number; holdUntil?: number; shown: Said[] }> = [
    {
      name: 'ten rows 50 ms apart: the first at once, then only the last, a spacing later',
      said: rows(10, 50),
      shown: [
        [0, 'polite', 'row 2'],
        [S, 'polite', 'row 11'],
      ],
    },
    {
      name: 'assertive texts are all said, in order, each its spacing apart',
      said: [
        [0, 'assertive', 'Could not archive.'],
        [10, 'assertive', 'Could not delete.'],
        [20, 'assertive', 'Could not send.'],
      ],
      shown: [
        [0, 'assertive', 'Could not archive.'],
        [S, 'assertive', 'Could not delete.'],
        [2 * S, 'assertive', 'Could not send.'],
      ],
    },
    {
      name: 'a row left while it waited is dropped for any newer polite text; other texts all come, in order',
      said: [
        [0, 'polite', 'Signing in.'],
        [10, 'focus', 'row 2'],
        [20, 'polite', 'Signed in.'],
        [30, 'polite', '25 messages shown in Inbox.'],
        [40, 'focus', 'row 3'],
        [50, 'focus', 'Moved to page 2.'],
      ],
      shown: [
        [0, 'polite', 'Signing in.'],
        [S, 'polite', 'Signed in.'],
        [2 * S, 'polite', '25 messages shown in Inbox.'],
        [3 * S, 'polite', 'Moved to page 2.'],
      ],
    },
    {
      name: 'the regions keep their own pace',
      said: [
        [0, 'focus', 'row 2'],
        [10, 'assertive', 'Could not archive.'],
        [20, 'focus', 'row 3'],
        [30, 'focus', 'Moved to page 2.'],
      ],
      shown: [
        [0, 'polite', 'row 2'],
        [10, 'assertive', 'Could not archive.'],
        [S, 'polite', 'Moved to page 2.'],
      ],
    },
    {
      name: 'a slow frame does not shorten the time a row stays on screen',
      said: [
        [0, 'focus', 'row 2'],
        [100, 'focus', 'row 3'],
      ],
      frameMs: 300,
      shown: [
        [300, 'polite', 'row 2'],
        [300 + S + 300, 'polite', 'row 3'],
      ],
    },
    {
      name: 'a status text in the usual frame time keeps the plain spacing',
      said: statusTexts,
      frameMs: USUAL_FRAME_MS,
      shown: [
        [USUAL_FRAME_MS, 'polite', '25 messages shown in Inbox.'],
        [2 * USUAL_FRAME_MS + S, 'polite', 'Signed in.'],
      ],
    },
    {
      name: 'a status text after a slow frame stays on screen longer, as the reader is slow too',
      said: statusTexts,
      frameMs: 300,
      shown: [
        [300, 'polite', '25 messages shown in Inbox.'],
        [300 + S + LATE_FRAME_FACTOR * (300 - USUAL_FRAME_MS) + 300, 'polite', 'Signed in.'],
      ],
    },
    {
      name: 'however late the frame, the spacing grows by a bounded amount',
      said: [
        [0, 'assertive', 'Could not archive.'],
        [10, 'assertive', 'Could not delete.'],
      ],
      frameMs: 5000,
      until: 30_000,
      shown: [
        [5000, 'assertive', 'Could not archive.'],
        [5000 + S + MOST_EXTRA_SPACING_MS + 5000, 'assertive', 'Could not delete.'],
      ],
    },
    {
      name: 'after a quiet moment a text goes in at once',
      said: [
        [0, 'focus', 'row 2'],
        [S + 500, 'polite', 'Message archived.'],
      ],
      shown: [
        [0, 'polite', 'row 2'],
        [S + 500, 'polite', 'Message archived.'],
      ],
    },
    {
      name: 'a hold keeps both regions quiet until it ends',
      said: [
        [0, 'polite', 'Welcome.'],
        [0, 'assertive', 'Server check failed.'],
      ],
      holdUntil: 500,
      shown: [
        [500, 'polite', 'Welcome.'],
        [500, 'assertive', 'Server check failed.'],
      ],
    },
  ]
  it.each(cases)('$name', ({ said, frameMs, until, holdUntil, shown }) => {
    expect(run(said, { frameMs, until, holdUntil })).toEqual(shown)
  })

  it('a dropped text still sets off what it was to, once the newer one is on screen', () => {
    const clock = new ManualClock()
    const events: string[] = []
    const regions = createPacedRegions((text, _politeness, done) => {
      events.push(`shown ${text}`)
      done()
    }, clock)
    regions.say('row 2', 'polite', { followsFocus: true })
    regions.say('row 3', 'polite', { followsFocus: true, onShown: () => events.push('row 3 done') })
    regions.say('row 4', 'polite', { followsFocus: true, onShown: () => events.push('row 4 done') })
    clock.advanceTo(5000)
    expect(events).toEqual(['shown row 2', 'shown row 4', 'row 3 done', 'row 4 done'])
  })
})
