// A look switched on the page as it is must look exactly like a reload into
// that look: the every-look checks rely on it to check a state once reached.
// The state is an open formatted mail, whose frame carries the reader's own
// colours and size, beside the list it was opened from.
import type { Page } from 'playwright-core'
import { describe, it } from 'vitest'
import { EVERY_LOOK_TIMEOUT_MS, expectInPlaceEqualsReload, looksFor, paintOf } from '../../support/a11y'
import { inboxReady, useInboxPages } from '../inbox/inboxPages'
import { NEWS, frameLoaded, openMessage, seedDetailMail } from './detailMail'

const openInbox = useInboxPages()

/** The colours and sizes of the state's parts, and the mail's shown size: the frame's own zoom on top of what it inherits. */
async function lookOf(page: Page) {
  return {
    parts: await paintOf(page, ['body', '#message-list-region', '[role="row"][aria-selected="true"]', '[role="row"]', '#email-search', 'button', '.mail-frame', '.solvista-toggle']),
    frameParts: await paintOf(page, [':root', 'body', '#lead', '#more'], '.mail-frame'),
    ...(await page.evaluate(() => {
      const frame = document.querySelector<HTMLIFrameElement>('.mail-frame')?.contentDocument
      return {
        frameHeights: {
          frame: document.querySelector('.mail-frame')?.getBoundingClientRect().height ?? null,
          lead: frame?.getElementById('lead')?.getBoundingClientRect().height ?? null,
        },
        frameStyle: frame?.getElementById('ostrafen-reading-settings')?.textContent ?? null,
      }
    })),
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
    // The frame restyles itself a moment after it loads: the look is read once it holds still.
    await expectInPlaceEqualsReload(page, looksFor(), { reach: reachMail, lookOf, afterSwitch: frameLoaded })
  }, EVERY_LOOK_TIMEOUT_MS)
})
