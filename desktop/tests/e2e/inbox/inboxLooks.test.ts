// Every state of the inbox in every look: axe on the live page finds nothing
// serious or critical. Set OSTRAFEN_E2E_SCREENSHOTS to a folder to keep a
// picture of each state (light 100 %, dark 200 %, Solvista).
import type { Page } from 'playwright-core'
import { describe } from 'vitest'
import { itChecksEveryLook, useInboxPages, type LookState } from './inboxPages'

const openInbox = useInboxPages()

const USER_LABELS = Array.from({ length: 12 }, (_, i) => ({ id: `Label_${i + 1}`, name: `Project ${i + 1}`, type: 'user' }))

const rows = (page: Page) => page.locator('[role="row"]')

const STATES: LookState[] = [
  {
    name: 'list',
    shown: async ({ page }) => void (await rows(page).first().waitFor()),
  },
  {
    name: 'empty folder',
    reach: async ({ page }) => {
      await page.getByRole('button', { name: 'Archive messages' }).click()
    },
    shown: async ({ page }) => void (await page.locator('.list-state').getByText('This folder is empty.').waitFor()),
    open: { prepare: (standIn) => void standIn.folders.set('archive', []) },
  },
  {
    name: 'selection with the bulk bar',
    reach: async ({ page }, look) => {
      await rows(page).first().waitFor()
      // Solvista has no checkboxes: nothing can be selected there.
      if (look.solvista) return
      for (const n of [0, 2]) await rows(page).nth(n).locator('input[type="checkbox"]').check()
    },
    shown: async ({ page }, look) => {
      await rows(page).first().waitFor()
      if (!look.solvista) await page.locator('.bulk-bar').waitFor()
    },
  },
  {
    name: 'active search',
    reach: async ({ page }) => {
      await page.locator('#email-search').fill('Message 4')
    },
    shown: async ({ page }) => {
      await page.locator('.search-results-banner').waitFor()
      await page.waitForFunction(() => document.querySelector('#search-results-summary')?.textContent?.startsWith('Showing results'))
    },
  },
  {
    name: 'simplified header',
    open: { storage: { 'ostrafen-mailbox-view': { streamlinedMode: true } } },
    shown: async ({ page }) => void (await page.getByRole('toolbar', { name: 'Essential email actions' }).waitFor()),
  },
  {
    name: 'All Inboxes with badges',
    open: { defaultMailbox: () => '__all_inboxes__' },
    shown: async ({ page }) => void (await page.locator('.account-badge').first().waitFor()),
  },
  {
    name: 'sidebar with labels',
    open: {
      prepare: (standIn) => void standIn.script('GET /api/imap/labels', { body: { labels: USER_LABELS } }),
    },
    reach: async ({ page }) => {
      await rows(page).first().waitFor()
      // The service's labels of the mailbox, as a count refresh brings them.
      await page.evaluate(() => window.__inbox.stores.mailbox.refreshFolderCounts())
    },
    shown: async ({ page }) => void (await page.getByRole('button', { name: 'Search messages with label: Project 10' }).waitFor()),
  },
  {
    name: 'loading, a search under way',
    // Searches never answer: the list waits for them in every look.
    open: { prepare: (standIn) => void standIn.script('GET /api/sidecar/mailbox/messages', { delayMs: 60_000 }) },
    reloadEachLook: true,
    reach: async ({ page }) => {
      await rows(page).first().waitFor()
      await page.locator('#email-search').fill('zzzz')
    },
    shown: async ({ page }) => void (await page.locator('.list-state').getByText('Loading messages...').waitFor()),
  },
  {
    name: 'switch in progress',
    open: {
      onlyFirstToken: true,
      // The switch to Bob's mailbox never answers, so it stays under way in every look.
      prepare: (standIn) => void standIn.script('POST /api/sidecar/auth/switch/*', { delayMs: 60_000 }),
    },
    reloadEachLook: true,
    reach: async ({ page }) => {
      await rows(page).first().waitFor()
      await page.getByRole('button', { name: 'bob@example.test. Other account.' }).click()
    },
    shown: async ({ page }) => void (await page.getByRole('button', { name: 'bob@example.test. Switching now.' }).waitFor()),
  },
]

describe('every inbox state in every look', () => {
  itChecksEveryLook(openInbox, STATES, { shotPrefix: '', reportKey: 'inboxState' })
})
