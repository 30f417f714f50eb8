// Every tab and state of the settings window in every look, checked by
// axe-core: no serious or critical finding. Set OSTRAFEN_E2E_SCREENSHOTS to a
// folder to keep a picture of each state (light 100 %, dark 200 %, Solvista).
import { appendFileSync } from 'node:fs'
import type { Page } from 'playwright-core'
import { afterAll, describe, it } from 'vitest'
import { expectNoSeriousAxe, forEachLook, isShotLook, keepShot } from '../../support/a11y'
import { expectNoSilencedAnnouncements } from '../../support/announcements'
import { openFromButton, useSettingsPage } from './settingsPage'

const ctx = useSettingsPage()

async function openAccount(page: Page): Promise<void> {
  await openFromButton(page)
  await page.getByRole('button', { name: /^Expand Ostrafen account settings/ }).click()
}

interface State {
  name: string
  /** Inboxes signed in for the state. */
  inboxes: string[]
  /** The tab the state is on. */
  tab: string
  /** Brings the freshly loaded page to the state. */
  open(page: Page): Promise<void>
  /** What the state shows beyond its tab: waited for, and scrolled to again once a look has changed the sizes. */
  marker?: string
}

/** Waits until the page shows the state: after `open`, and again after each look switched in place. */
async function shown(page: Page, state: State): Promise<void> {
  // A dialog above the window hides it from view, so the tab only has to be there.
  await page.locator(`#${state.tab}-panel`).waitFor({ state: 'attached' })
  if (!state.marker) return
  const marker = page.locator(state.marker).first()
  await marker.waitFor()
  await marker.scrollIntoViewIfNeeded()
}

const STATES: State[] = [
  { name: 'account, one inbox', inboxes: ['ada@example.test'], tab: 'account', open: (page) => openFromButton(page) },
  {
    name: 'account, three inboxes, e-mail form',
    inboxes: ['ada@example.test', 'bob@example.test', 'cy@example.test'],
    tab: 'account',
    marker: '.order-status',
    async open(page) {
      await openAccount(page)
      await page.getByRole('button', { name: 'Change email' }).click()
      await page.getByLabel('New email address').fill('ada.new@example.test')
      await page.getByRole('button', { name: `Move bob@example.test earlier in the mailbox list` }).click()
      await page.locator('.order-status').waitFor()
    },
  },
  {
    name: 'account, password form and an offered update',
    inboxes: ['ada@example.test', 'bob@example.test'],
    tab: 'account',
    marker: '.app-update-notes',
    async open(page) {
      await openAccount(page)
      await page.getByRole('button', { name: 'Change password' }).click()
      await page.getByRole('button', { name: 'Check now' }).click()
      await page.locator('.app-update-notes').waitFor()
      await page.locator('.app-update-notes').scrollIntoViewIfNeeded()
    },
  },
  {
    name: 'accessibility, screenshot settings and a refused shortcut',
    inboxes: ['ada@example.test'],
    tab: 'accessibility',
    marker: '.setting-error',
    async open(page) {
      await openFromButton(page, 'accessibility')
      await page.getByRole('button', { name: 'Window screenshot settings' }).click()
      await page.getByRole('textbox', { name: 'Edit Shortcut' }).press('Control+r')
      await page.locator('.setting-error').waitFor()
      await page.locator('.setting-error').scrollIntoViewIfNeeded()
    },
  },
  {
    name: 'appearance, colour editor',
    inboxes: ['ada@example.test'],
    tab: 'appearance',
    marker: '.scheme-editor',
    async open(page) {
      await openFromButton(page, 'appearance')
      await page.getByRole('button', { name: 'Expand color scheme editor' }).click()
      await page.locator('.scheme-editor').scrollIntoViewIfNeeded()
    },
  },
  { name: 'support', inboxes: ['ada@example.test'], tab: 'support', open: (page) => openFromButton(page, 'support') },
  { name: 'guide', inboxes: ['ada@example.test'], tab: 'guide', open: (page) => openFromButton(page, 'guide') },
  {
    name: 'guide, questions and answers',
    inboxes: ['ada@example.test'],
    tab: 'guide',
    marker: '#guide-subpanel-qa details[open]',
    async open(page) {
      await openFromButton(page, 'guide')
      await page.locator('#guide-subtab-qa').click()
      await page.locator('#guide-subpanel-qa summary').first().click()
    },
  },
  {
    name: 'reset confirmation above the window',
    inboxes: ['ada@example.test'],
    tab: 'accessibility',
    marker: '.accessible-dialog',
    async open(page) {
      await openFromButton(page, 'accessibility')
      await page.getByRole('button', { name: /reset all accessibility settings to defaults/ }).click()
      await page.locator('.accessible-dialog').waitFor()
    },
  },
]

let checked = 0

describe('every settings state in every look', () => {
  afterAll(() => {
    if (process.env.CHECK_REPORT && checked > 0) {
      appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ settingsLooks: { states: STATES.length, checked, serious: 0 } })}\n`)
    }
  })

  it.each(STATES.map((state, index) => [state.name, state, index] as const))(
    '%s has no serious or critical axe finding',
    async (_name, state, index) => {
      ctx.shell.update = { version: '1.5.0', date: '2026-03-05', body: 'Faster mailbox loading.\nClearer focus rings in dark mode.' }
      const page = ctx.page()
      await ctx.signIn(state.inboxes)
      await forEachLook(
        page,
        async (look, fresh) => {
          if (fresh) await state.open(page)
          await shown(page, state)
          await expectNoSeriousAxe(page, `${state.name} in ${look.name}`)
          checked += 1
          if (isShotLook(look)) await keepShot(page, `settings-${state.name}-${look.name}`)
        },
        // The window covers the Solvista switch: that look reloads, is switched and opens the state anew.
        { firstState: index === 0, inPlace: (look) => !look.solvista },
      )
      await expectNoSilencedAnnouncements(page)
    },
    120_000,
  )
})
