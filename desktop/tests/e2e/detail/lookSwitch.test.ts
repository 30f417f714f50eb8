// A look switched on the page as it is must look exactly like a reload into
// that look: the every-look checks rely on it to check a state once reached.
// The state is an open formatted mail, whose frame carries the reader's own
// colours and size, beside the list it was opened from.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { applyLook, EVERY_LOOK_TIMEOUT_MS, looksFor, settled } from '../../support/a11y'
import { inboxReady, useInboxPages } from '../inbox/inboxPages'
import { NEWS, frameLoaded, openMessage, seedDetailMail } from './detailMail'

const openInbox = useInboxPages()

/** Everything a look sets: root attributes, classes and variables, theme colours, and the computed colours and sizes of the state's parts. */
function lookOf(page: Page) {
  return page.evaluate(() => {
    const paint = (element: Element | null | undefined) => {
      if (!element) return null
      const style = getComputedStyle(element)
      return {
        color: style.color,
        background: style.backgroundColor,
        border: style.borderTopColor,
        outline: style.outlineColor,
        fontSize: style.fontSize,
        lineHeight: style.lineHeight,
        visibility: style.visibility,
      }
    }
    const root = document.documentElement
    const variables = Array.from(root.style)
      .map((name) => `${name}: ${root.style.getPropertyValue(name)}`)
      .sort()
    const frame = document.querySelector<HTMLIFrameElement>('.mail-frame')?.contentDocument
    const parts = ['body', '#message-list-region', '[role="row"][aria-selected="true"]', '[role="row"]', '#email-search', 'button', '.mail-frame', '.solvista-toggle']
    return {
      theme: root.dataset.theme,
      classes: Array.from(root.classList).sort(),
      variables,
      themeColors: Array.from(document.querySelectorAll('meta[name="theme-color"]'), (meta) => meta.getAttribute('content')),
      parts: Object.fromEntries(parts.map((selector) => [selector, paint(document.querySelector(selector))])),
      // The mail's shown size: the frame's own zoom on top of what it inherits.
      frameHeights: {
        frame: document.querySelector('.mail-frame')?.getBoundingClientRect().height ?? null,
        lead: frame?.getElementById('lead')?.getBoundingClientRect().height ?? null,
      },
      frameStyle: frame?.getElementById('ostrafen-reading-settings')?.textContent ?? null,
      frameParts: { root: paint(frame?.documentElement), body: paint(frame?.body), lead: paint(frame?.getElementById('lead')), link: paint(frame?.getElementById('more')) },
    }
  })
}

/** The look once nothing in it changes any more: the frame restyles itself a moment after it loads. */
async function steadyLookOf(page: Page) {
  let last = await lookOf(page)
  for (;;) {
    await settled(page)
    const now = await lookOf(page)
    if (JSON.stringify(now) === JSON.stringify(last)) return now
    last = now
  }
}

const reachMail = async (page: Page) => {
  await inboxReady(page)
  await openMessage(page, NEWS)
  await frameLoaded(page)
}

describe('a look switched in place', () => {
  it('equals a reload into the same look, and keeps the state', async () => {
    const { page } = await openInbox({ prepare: seedDetailMail })
    await reachMail(page)
    // Each look comes from the one before it (the first from the page's start look).
    for (const look of looksFor()) {
      await page.evaluate(() => ((window as unknown as { __kept?: boolean }).__kept = true))
      await applyLook(page, look, { inPlace: true })
      expect(await page.evaluate(() => (window as unknown as { __kept?: boolean }).__kept), `${look.name}: the page was reloaded`).toBe(true)
      await frameLoaded(page)
      const inPlace = await steadyLookOf(page)

      await applyLook(page, look)
      await reachMail(page)
      expect(await steadyLookOf(page), `${look.name}: in place differs from a reload`).toEqual(inPlace)
    }
  }, EVERY_LOOK_TIMEOUT_MS)
})
