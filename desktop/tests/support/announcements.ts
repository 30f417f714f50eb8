// Records every text written into the screen-reader live regions, with the
// time it was written, and checks at that moment that the region can be
// heard: no aria-hidden="true" or inert ancestor.
import type { Page } from 'playwright-core'
import { expect } from 'vitest'

export interface Announcement {
  text: string
  regionId: string
  politeness: string
  time: number
  /** The silencing ancestor found when the text was written, else null. */
  silencedBy: string | null
}

function recorder() {
  const log: Announcement[] = []
  ;(window as unknown as { __announcements: Announcement[] }).__announcements = log
  const describe = (el: Element) =>
    el.tagName.toLowerCase() + (el.id ? `#${el.id}` : '') + (el.classList.length ? `.${[...el.classList].join('.')}` : '')
  const silencer = (region: Element): string | null => {
    for (let el: Element | null = region; el; el = el.parentElement) {
      if (el.getAttribute('aria-hidden') === 'true') return `${describe(el)}[aria-hidden="true"]`
      if (el.hasAttribute('inert')) return `${describe(el)}[inert]`
    }
    return null
  }
  const regionOf = (node: Node | null): Element | null => {
    const el = node instanceof Element ? node : (node?.parentElement ?? null)
    return el?.closest('[id^="sr-announcements"]') ?? null
  }
  const observer = new MutationObserver((records) => {
    const touched = new Set<Element>()
    for (const record of records) {
      const region = regionOf(record.target)
      if (!region) continue
      if (record.type === 'childList' && record.addedNodes.length === 0) continue
      touched.add(region)
    }
    for (const region of touched) {
      const text = (region.textContent ?? '').trim()
      if (!text) continue
      const id = region.id
      const politeness = id.startsWith('sr-announcements-')
        ? id.slice('sr-announcements-'.length)
        : (region.getAttribute('aria-live') ?? 'polite')
      log.push({ text, regionId: id, politeness, time: Date.now(), silencedBy: silencer(region) })
    }
  })
  const start = () => observer.observe(document, { subtree: true, childList: true, characterData: true })
  start()
}

/** Starts recording in every document the page loads from now on. */
export async function recordAnnouncements(page: Page): Promise<void> {
  await page.addInitScript(recorder)
}

export async function announcements(page: Page): Promise<Announcement[]> {
  return page.evaluate(() => (window as unknown as { __announcements?: Announcement[] }).__announcements ?? [])
}

/** Writes of one text this close together are one event said twice, not two events. */
const SAME_EVENT_MS = 1800
/** The announcer writes a text at most its default delay (80 ms) after the call, in the next frame. */
const LATEST_WRITE_MS = 100

/** Lets the page's own clock run past the announcer's delay and two frames: what was said with a text is written by then. */
const announcerCaughtUp = (page: Page) =>
  page.evaluate(
    (ms) => new Promise<void>((resolve) => setTimeout(() => requestAnimationFrame(() => requestAnimationFrame(() => resolve())), ms)),
    LATEST_WRITE_MS,
  )

const claimed = new WeakMap<Page, Set<string>>()
const sayingKey = (a: Announcement) => `${a.time}|${a.regionId}|${a.politeness}|${a.text}`

/**
 * Waits until `text` has been written into the region of that politeness
 * (up to 8 s: texts that meet in one frame go out a second apart, so the last
 * of a burst comes seconds later) and fails when the region was silenced at
 * that moment, or when the text was said more than once for one event (in
 * either region): once the announcer has caught up, a second saying of it
 * has been written too.
 */
export async function expectAnnounced(
  page: Page,
  text: string,
  politeness: 'polite' | 'assertive' = 'polite',
): Promise<Announcement> {
  // Sayings an earlier call already took belong to an earlier event: the
  // same text for a second event may follow the first within the window.
  const taken = claimed.get(page) ?? new Set<string>()
  claimed.set(page, taken)
  const matches = async () => (await announcements(page)).filter((a) => a.text === text && a.politeness === politeness)
  let found: Announcement | undefined
  try {
    await expect
      .poll(
        async () => {
          found = (await matches()).find((a) => !taken.has(sayingKey(a)))
          return Boolean(found)
        },
        { timeout: 8000, interval: 25 },
      )
      .toBe(true)
  } catch {
    // A second look at an event already checked.
    found = (await matches())[0]
  }
  expect(found, `"${text}" announced ${politeness}ly`).toBeDefined()
  expect(found!.silencedBy, `"${text}" was written into a silenced region`).toBeNull()
  await announcerCaughtUp(page)
  const said = (await announcements(page)).filter(
    (a) => a.text === text && Math.abs(a.time - found!.time) < SAME_EVENT_MS && (sayingKey(a) === sayingKey(found!) || !taken.has(sayingKey(a))),
  )
  for (const a of said) taken.add(sayingKey(a))
  expect(said.map((a) => a.politeness), `"${text}" said exactly once`).toEqual([politeness])
  return found!
}

/** Fails when any text so far was written into a region that could not be heard. */
export async function expectNoSilencedAnnouncements(page: Page): Promise<void> {
  const silenced = (await announcements(page)).filter((a) => a.silencedBy !== null)
  const list = silenced.map((a) => `"${a.text}" in #${a.regionId} under ${a.silencedBy}`).join('\n')
  expect(silenced.length, `announcements written into silenced regions:\n${list}`).toBe(0)
}
