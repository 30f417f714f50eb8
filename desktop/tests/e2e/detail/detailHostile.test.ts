// Hostile mail opened in the real message detail stays inert: no payload
// sets the canary, nothing is fetched from outside the machine (the test
// browser fails the file otherwise) and nothing of the mail reaches the
// page's own document.
import { appendFileSync } from 'node:fs'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { CANARY } from '../../support/hostileMail'
import { useInboxPages } from '../inbox/inboxPages'
import { HOSTILE, frameLoaded, openMessage, seedDetailMail } from './detailMail'

const openInbox = useInboxPages()

// Anything of the mail found outside the frame, in the page's own document.
const MAIL_IN_PAGE = [
  'script',
  'svg',
  'math',
  'form',
  'object',
  'embed',
  'base',
  'meta[http-equiv]',
  'link[href*="invalid"]',
  'iframe:not(.mail-frame)',
  'img',
]

const canarySet = (page: Page) =>
  page.evaluate((name) => {
    const frame = document.querySelector<HTMLIFrameElement>('.mail-frame')
    const own = (window as unknown as Record<string, unknown>)[name]
    const inner = (frame?.contentWindow as unknown as Record<string, unknown> | null)?.[name]
    return own ?? inner ?? null
  }, CANARY)

describe('hostile mail in the detail', () => {
  it('every payload stays inert: no canary, nothing fetched from outside, nothing of the mail in the page', async () => {
    const { page } = await openInbox({ prepare: seedDetailMail })
    let inert = 0
    for (const message of HOSTILE) {
      await openMessage(page, message)
      await frameLoaded(page)
      // Images of the frame have had their chance to load or fail.
      await page.waitForFunction(() =>
        [...(document.querySelector<HTMLIFrameElement>('.mail-frame')?.contentDocument?.images ?? [])].every((i) => i.complete),
      )
      expect(await canarySet(page), message.subject).toBeNull()
      const leaked = await page.evaluate((selectors) => selectors.filter((s) => document.querySelector(`.message-detail ${s}`)), MAIL_IN_PAGE)
      expect(leaked, message.subject).toEqual([])
      inert += 1
    }
    expect(inert).toBe(HOSTILE.length)
    if (process.env.CHECK_REPORT) appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ hostileInert: inert, hostileTotal: HOSTILE.length })}\n`)
  })
})

