// Arabic and Hebrew mail reads right to left where its text stands (the list
// row, the heading, both bodies, the composer's fields) while the page keeps
// its own left-to-right layout. Set OSTRAFEN_E2E_SCREENSHOTS to keep pictures.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { itChecksEveryLook, useInboxPages, type LookState, type OpenOptions } from '../inbox/inboxPages'
import { ARABIC, HEBREW, NEWS, PLAIN, frameLoaded, openMessage, seedDetailMail, seedRightToLeftMail } from './detailMail'
import { openComposer } from '../composer/composerStates'

const openInbox = useInboxPages()

const withMail: OpenOptions = {
  prepare: (standIn) => {
    seedDetailMail(standIn)
    seedRightToLeftMail(standIn)
  },
}

type Direction = 'ltr' | 'rtl'

interface Laid {
  /** The computed direction. */
  direction: string
  /** Which way the first text inside runs on screen: its first letter left or right of its last. */
  runs: Direction
}

/** How the element `selector` (inside the mail frame with `inFrame`) is laid out. */
async function laidOut(page: Page, selector: string, inFrame = false): Promise<Laid> {
  return page.evaluate(
    ({ selector, inFrame }) => {
      const frame = document.querySelector<HTMLIFrameElement>('.mail-frame')
      const doc = inFrame ? frame!.contentDocument! : document
      const el = doc.querySelector(selector)
      if (!el) throw new Error(`no ${selector}`)
      const walker = doc.createTreeWalker(el, NodeFilter.SHOW_TEXT, {
        // A mail's own stylesheet may sit in its body: its text is not laid out.
        acceptNode: (n) =>
          (n as Text).data.trim() && n.parentElement?.localName !== 'style' ? NodeFilter.FILTER_ACCEPT : NodeFilter.FILTER_SKIP,
      })
      const node = walker.nextNode() as Text
      const at = (i: number) => {
        const range = doc.createRange()
        range.setStart(node, i)
        range.setEnd(node, i + 1)
        return range.getBoundingClientRect().left
      }
      const first = at(node.data.search(/\S/))
      const last = at(node.data.trimEnd().length - 1)
      return { direction: doc.defaultView!.getComputedStyle(el).direction, runs: first < last ? 'ltr' : 'rtl' }
    },
    { selector, inFrame },
  )
}

const direction = (page: Page, selector: string) =>
  page.evaluate((selector) => getComputedStyle(document.querySelector(selector)!).direction, selector)

const CASES = [
  { name: 'Arabic plain text', message: ARABIC, dir: 'rtl', body: '.mail-text', inFrame: false },
  { name: 'Hebrew formatted', message: HEBREW, dir: 'rtl', body: 'body', inFrame: true },
  { name: 'English plain text', message: PLAIN, dir: 'ltr', body: '.mail-text', inFrame: false },
  { name: 'English formatted', message: NEWS, dir: 'ltr', body: 'body', inFrame: true },
] as const

describe('right-to-left mail', () => {
  it('rows, headings and bodies take the direction of their text; the page keeps its own', async () => {
    const { page } = await openInbox(withMail)
    for (const { name, message, dir, body, inFrame } of CASES) {
      const row = `#message-row-${message.id}`
      for (const part of ['.message-subject', '.message-from', '.message-snippet']) {
        expect(await laidOut(page, `${row} ${part}`), `${name}: ${part} in its row`).toEqual({ direction: dir, runs: dir })
      }
      // The row's own layout (checkbox, star, date) does not flip.
      expect(await direction(page, row), `${name}: the row`).toBe('ltr')

      await openMessage(page, message)
      if (inFrame) await frameLoaded(page)
      expect(await laidOut(page, '#message-detail-heading'), `${name}: the heading`).toEqual({ direction: dir, runs: dir })
      expect(await laidOut(page, body, inFrame), `${name}: the body`).toEqual({ direction: dir, runs: dir })
      expect(await direction(page, '.detail-toolbar'), `${name}: the toolbar`).toBe('ltr')
      await page.evaluate(() => window.__inbox.stores.messageActions.closeMessage())
      await page.locator('#message-list-region').waitFor()
    }
    expect(await direction(page, 'html')).toBe('ltr')
  })

  it('lines of another script in a plain-text body keep their own direction', async () => {
    const { page } = await openInbox(withMail)
    await openMessage(page, ARABIC)
    // The English line of the Arabic mail starts at the left edge, and runs left to right.
    const line = await page.evaluate(() => {
      const body = document.querySelector('.mail-text')!
      const node = [...body.childNodes].find((n) => n.textContent?.startsWith('The agenda'))!
      const range = document.createRange()
      range.setStart(node, 0)
      range.setEnd(node, 1)
      const letter = range.getBoundingClientRect().left
      range.setStart(node, 4)
      range.setEnd(node, 5)
      const edge = body.getBoundingClientRect().left + body.clientLeft + parseFloat(getComputedStyle(body).paddingLeft)
      return { atLeftEdge: Math.abs(letter - edge) < 1, runs: letter < range.getBoundingClientRect().left ? 'ltr' : 'rtl' }
    })
    expect(line).toEqual({ atLeftEdge: true, runs: 'ltr' })
  })

  it('the composer fields follow what is typed into them', async () => {
    const { page } = await openInbox(withMail)
    await openComposer(page)
    const fields = [
      ['#compose-subject', 'اجتماع الفريق غدًا.', 'Team meeting tomorrow.'],
      ['#compose-to', 'أحمد <ahmad@example.test>', 'ahmad@example.test'],
      ['textarea#composer-message-body', 'שלום לכולם.', 'Hello all.'],
    ] as const
    for (const [field, rightToLeft, leftToRight] of fields) {
      await page.locator(field).fill(rightToLeft)
      expect(await direction(page, field), `${field} with "${rightToLeft}"`).toBe('rtl')
      await page.locator(field).fill(leftToRight)
      expect(await direction(page, field), `${field} with "${leftToRight}"`).toBe('ltr')
    }
    expect(await direction(page, '.email-composer')).toBe('ltr')
  })
})

const rowOf = (page: Page, id: string) => page.locator(`#message-row-${id}`)

const STATES: LookState[] = [
  {
    name: 'right-to-left rows',
    open: withMail,
    reach: async ({ page }) => void (await rowOf(page, ARABIC.id).focus()),
    shown: async ({ page }) => void (await page.waitForFunction((id) => document.activeElement?.id === `message-row-${id}`, ARABIC.id)),
  },
  {
    name: 'right-to-left plain mail',
    open: withMail,
    reach: async ({ page }) => {
      await openMessage(page, ARABIC)
    },
    shown: async ({ page }) => void (await page.locator('.mail-text a').waitFor()),
  },
  {
    name: 'right-to-left formatted mail',
    open: withMail,
    reach: async ({ page }) => {
      await openMessage(page, HEBREW)
    },
    shown: async ({ page }) => frameLoaded(page),
  },
  {
    name: 'right-to-left draft',
    open: withMail,
    coversSolvistaSwitch: true,
    reach: async ({ page }) => {
      await openComposer(page)
      await page.locator('#compose-subject').fill('اجتماع الفريق غدًا.')
      await page.locator('textarea#composer-message-body').fill('مرحبًا بالجميع،\nنلتقي غدًا في الساعة العاشرة.\nThanks.')
    },
    shown: async ({ page }) =>
      void (await page.waitForFunction(
        () =>
          (document.querySelector<HTMLInputElement>('#compose-subject')?.value ?? '') !== '' &&
          (document.querySelector<HTMLTextAreaElement>('textarea#composer-message-body')?.value ?? '') !== '',
      )),
  },
]

describe('right-to-left mail in every look', () => {
  itChecksEveryLook(openInbox, STATES, { shotPrefix: 'detail-', reportKey: 'detailState' })
})
