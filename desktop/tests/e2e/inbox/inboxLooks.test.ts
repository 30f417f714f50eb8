// Every state of the inbox in every look: axe on the live page finds nothing
// serious or critical. Set OSTRAFEN_E2E_SCREENSHOTS to a folder to keep a
// picture of each state (light 100 %, dark 200 %, Solvista).
import { appendFileSync, mkdirSync } from 'node:fs'
import { resolve } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { expectNoSeriousAxe, forEachLook, type Look } from '../../support/a11y'
import { inboxReady, useInboxPages, type InboxPage, type OpenOptions } from './inboxPages'

const SHOTS = process.env.OSTRAFEN_E2E_SCREENSHOTS
const openInbox = useInboxPages()

const USER_LABELS = Array.from({ length: 12 }, (_, i) => ({ id: `Label_${i + 1}`, name: `Project ${i + 1}`, type: 'user' }))

interface State {
  name: string
  open?: OpenOptions
  /** Brings the freshly loaded page into the state. */
  reach(inbox: InboxPage, look: Look): Promise<void>
}

const rows = (page: Page) => page.locator('[role="row"]')

const STATES: State[] = [
  {
    name: 'list',
    reach: async ({ page }) => void (await rows(page).first().waitFor()),
  },
  {
    name: 'empty folder',
    reach: async ({ page }) => {
      await page.getByRole('button', { name: 'Archive messages' }).click()
      await page.locator('.list-state').getByText('This folder is empty.').waitFor()
    },
    open: { prepare: (standIn) => void standIn.folders.set('archive', []) },
  },
  {
    name: 'selection with the bulk bar',
    reach: async ({ page }, look) => {
      await rows(page).first().waitFor()
      // Solvista has no checkboxes: nothing can be selected there.
      if (look.solvista) return
      for (const n of [0, 2]) await rows(page).nth(n).locator('input[type="checkbox"]').check()
      await page.locator('.bulk-bar').waitFor()
    },
  },
  {
    name: 'active search',
    reach: async ({ page }) => {
      await page.locator('#email-search').fill('Message 4')
      await page.locator('.search-results-banner').waitFor()
      await page.waitForFunction(() => document.querySelector('#search-results-summary')?.textContent?.startsWith('Showing results'))
    },
  },
  {
    name: 'simplified header',
    open: { storage: { 'ostrafen-mailbox-view': { streamlinedMode: true } } },
    reach: async ({ page }) => void (await page.getByRole('toolbar', { name: 'Essential email actions' }).waitFor()),
  },
  {
    name: 'All Inboxes with badges',
    open: { defaultMailbox: () => '__all_inboxes__' },
    reach: async ({ page }) => void (await page.locator('.account-badge').first().waitFor()),
  },
  {
    name: 'sidebar with labels',
    open: {
      prepare: (standIn) => void standIn.script('GET /api/imap/labels', { body: { labels: USER_LABELS } }),
    },
    reach: async ({ page }) => {
      await rows(page).first().waitFor()
      // The service's labels of the mailbox, as a count refresh brings them.
      await page.evaluate(() => window.__inbox.store.refreshFolderCounts())
      await page.getByRole('button', { name: 'Search messages with label: Project 10' }).waitFor()
    },
  },
  {
    name: 'loading, a search under way',
    // Searches never answer: the list waits for them in every look.
    open: { prepare: (standIn) => void standIn.script('GET /api/sidecar/mailbox/messages', { delayMs: 60_000 }) },
    reach: async ({ page }) => {
      await rows(page).first().waitFor()
      await page.locator('#email-search').fill('zzzz')
      await page.locator('.list-state').getByText('Loading messages...').waitFor()
    },
  },
  {
    name: 'switch in progress',
    open: {
      onlyFirstToken: true,
      // The switch to Bob's mailbox never answers, so it stays under way in every look.
      prepare: (standIn) => void standIn.script('POST /api/sidecar/auth/switch/*', { delayMs: 60_000 }),
    },
    reach: async ({ page }) => {
      await rows(page).first().waitFor()
      await page.getByRole('button', { name: 'bob@example.test. Other account.' }).click()
      await page.getByRole('button', { name: 'bob@example.test. Switching now.' }).waitFor()
    },
  },
]

describe('every inbox state in every look', () => {
  if (SHOTS) mkdirSync(SHOTS, { recursive: true })

  for (const [index, state] of STATES.entries()) {
    it(`${state.name}: no serious or critical axe finding`, async () => {
      const inbox = await openInbox(state.open)
      const looks = await forEachLook(
        inbox.page,
        async (look: Look) => {
          await inboxReady(inbox.page)
          await state.reach(inbox, look)
          await expectNoSeriousAxe(inbox.page, `${state.name} in ${look.name}`)
          if (SHOTS && (look.name === 'light 100%' || look.name === 'dark 200%' || look.solvista)) {
            const file = `${state.name}-${look.name}`.replace(/[^a-z0-9]+/gi, '-')
            await inbox.page.screenshot({ path: resolve(SHOTS, `${file}.png`) })
          }
        },
        { firstState: index === 0 },
      )
      expect(looks.length).toBeGreaterThan(0)
      if (process.env.CHECK_REPORT) {
        appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ inboxState: state.name, looks: looks.length, serious: 0 })}\n`)
      }
    }, 180_000)
  }
})
