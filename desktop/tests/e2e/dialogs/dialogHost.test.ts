// The page's one dialog in a real browser, on the test-only harness page:
// every kind of dialog in every look, the shortcut help by keyboard, and
// announcements made while a modal view has isolated the page.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { EVERY_LOOK_TIMEOUT_MS, expectNoSeriousAxe, forEachLook, isShotLook, keepShot } from '../../support/a11y'
import { expectAnnounced, expectNoSilencedAnnouncements } from '../../support/announcements'
import { useTestPage } from '../../support/testPage'

// Set to a folder to keep a picture of each state (light 100 %, dark 200 %, Solvista).

type Hook = 'confirmDelete' | 'alertInfo' | 'promptLink' | 'openModalPanel' | 'closeModalPanel'

let page: Page
useTestPage('/e2e/dialog-harness.html', 'harnessReady', (p) => (page = p))

/** Starts a request without waiting for its answer. */
const call = (hook: Hook) =>
  page.evaluate((name) => {
    void (window as unknown as { __harness: Record<string, () => unknown> }).__harness[name]()
  }, hook)

const answers = () => page.evaluate(() => (window as unknown as { __harness: { answers: unknown[] } }).__harness.answers)
const documentEscapes = () =>
  page.evaluate(() => (window as unknown as { __harness: { documentEscapes: number } }).__harness.documentEscapes)
const activeId = () => page.evaluate(() => document.activeElement?.id ?? '')
const sectionTitles = () => page.locator('.accessible-dialog-section h3').allTextContents()

/** Opens the help the way the page's key handler will and waits for focus in the filter. */
async function openHelpByKey(query = '') {
  await page.locator('#refresh-button').focus()
  await page.keyboard.press('F1')
  await page.waitForFunction(() => document.activeElement?.id === 'accessible-dialog-search')
  if (query) await page.keyboard.type(query)
}

const STATES: Array<[name: string, open: () => Promise<void>]> = [
  ['confirm, danger', () => call('confirmDelete')],
  ['alert with details', () => call('alertInfo')],
  [
    'prompt with its error',
    async () => {
      await call('promptLink')
      await page.locator('.accessible-dialog-confirm').click()
      await page.locator('#accessible-dialog-error').waitFor()
    },
  ],
  ['help filtered', () => openHelpByKey('compose')],
  ['help without a match', () => openHelpByKey('no such key')],
]

// One test per state: the dialog opens once and the looks switch under it in
// place; Solvista is switched before the dialog opens, since it covers the
// switch, so that look reloads.
describe('every dialog state in every look', () => {
  it.each(STATES.map(([name, open], index) => ({ name, open, index })))(
    'has no serious or critical axe finding: $name',
    async ({ name, open, index }) => {
      await forEachLook(
        page,
        async (look, fresh) => {
          if (fresh) await open()
          await page.locator('.accessible-dialog').waitFor()
          await expectNoSeriousAxe(page, `${name} in ${look.name}`)
          if (isShotLook(look)) await keepShot(page, `${name}-${look.name}`)
        },
        { firstState: index === 0, inPlace: (look) => !look.solvista },
      )
    },
    EVERY_LOOK_TIMEOUT_MS,
  )
})

describe('shortcut help by keyboard', () => {
  it('opens with the filter focused, filters as typed, closes on one Escape and gives focus back', async () => {
    await openHelpByKey()
    await expectAnnounced(page, 'Keyboard shortcuts opened.', 'assertive')
    expect(await page.locator('#accessible-dialog-search').getAttribute('placeholder')).toBe('Filter shortcuts')
    expect(await page.locator('.accessible-dialog').getAttribute('role')).toBe('alertdialog')
    expect(await sectionTitles()).toEqual(['Global', 'Mailbox', 'Message List', 'Message Detail', 'Composer'])

    await page.keyboard.type('compose')
    await expect.poll(sectionTitles).toEqual(['Mailbox', 'Composer'])
    expect(await page.locator('.accessible-dialog-section').first().locator('li').allTextContents()).toEqual([
      'Ctrl/Cmd + N: Compose a new email',
    ])
    await page.keyboard.type(' zzz')
    await expect.poll(() => page.locator('.accessible-dialog-empty').textContent()).toBe(' No matching items. ')

    await page.keyboard.press('Escape')
    await page.locator('.accessible-dialog').waitFor({ state: 'detached' })
    expect(await documentEscapes()).toBe(0)
    expect(await activeId()).toBe('refresh-button')
    expect(await answers()).toEqual([undefined])
    // The page's own Escape handler does run when no dialog takes the key.
    await page.keyboard.press('Escape')
    expect(await documentEscapes()).toBe(1)
  })

  it('Tab and Shift+Tab stay inside the dialog', async () => {
    await openHelpByKey()
    const focused = () => page.evaluate(() => document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.textContent?.trim())
    await page.keyboard.press('Shift+Tab')
    expect(await focused()).toBe('Close dialog')
    await page.keyboard.press('Shift+Tab')
    expect(await focused()).toBe('Close help')
    await page.keyboard.press('Tab')
    expect(await focused()).toBe('Close dialog')
  })
})

describe('under a modal view that isolates the page', () => {
  it('keeps the dialog usable and the announcements audible', async () => {
    await call('openModalPanel')
    expect(await page.locator('#app').getAttribute('aria-hidden')).toBe('true')
    expect(await activeId()).toBe('modal-subject')

    await call('confirmDelete')
    await expectAnnounced(page, 'Delete this message? opened.', 'assertive')
    expect(await activeId()).toBe('')
    expect(await page.evaluate(() => document.activeElement?.textContent?.trim())).toBe('Delete message')
    await page.evaluate(() =>
      (window as unknown as { __harness: { announce(t: string): void } }).__harness.announce('Draft kept as it was.'),
    )
    await expectAnnounced(page, 'Draft kept as it was.', 'polite')
    await expectNoSeriousAxe(page, 'confirm over an isolated page')

    await page.getByRole('button', { name: 'Keep message' }).click()
    await page.locator('.accessible-dialog').waitFor({ state: 'detached' })
    expect(await answers()).toEqual([false])
    expect(await activeId()).toBe('modal-subject')

    await call('closeModalPanel')
    expect(await page.locator('#app').getAttribute('aria-hidden')).toBeNull()
    await expectNoSilencedAnnouncements(page)
  })
})
