// Every state of the message detail and the All Files list in every look:
// axe on the live page finds nothing serious or critical. Set
// OSTRAFEN_E2E_SCREENSHOTS to a folder to keep a picture of each state
// (light 100 %, dark 200 %, Solvista).
import type { Page } from 'playwright-core'
import { describe } from 'vitest'
import { itChecksEveryLook, useInboxPages, type LookState, type OpenOptions } from '../inbox/inboxPages'
import { FILES, INVITE, NEWS, PLAIN, PREVIEW, VISUAL, frameLoaded, openMessage, seedDetailMail } from './detailMail'

const openInbox = useInboxPages()

const withMail = (more?: OpenOptions['prepare']): OpenOptions => ({
  prepare: (standIn) => {
    seedDetailMail(standIn)
    more?.(standIn)
  },
})

const openAllFiles = async (page: Page) => {
  await page.getByRole('button', { name: /^All files\./ }).click()
  await page.locator('.all-files').waitFor()
}

const STATES: LookState[] = [
  {
    name: 'formatted mail',
    open: withMail(),
    reach: async ({ page }) => {
      await openMessage(page, NEWS)
    },
    shown: async ({ page }) => frameLoaded(page),
  },
  {
    name: 'plain text mail',
    open: withMail(),
    reach: async ({ page }) => {
      await openMessage(page, PLAIN)
    },
    shown: async ({ page }) => void (await page.locator('.mail-text a').waitFor()),
  },
  {
    name: 'loading the full message',
    // The full message never arrives.
    open: withMail((s) => void s.script(`GET /api/sidecar/mailbox/messages/${PREVIEW.id}`, { delayMs: 60_000 })),
    reloadEachLook: true,
    reach: async ({ page }) => {
      await openMessage(page, PREVIEW)
    },
    shown: async ({ page }) => void (await page.locator('.mail-placeholder').getByText('Loading full message...').waitFor()),
  },
  {
    name: 'failed full load',
    open: withMail((s) => void s.script(`GET /api/sidecar/mailbox/messages/${PREVIEW.id}`, { status: 500, body: { detail: 'The mailbox is busy.' } })),
    reach: async ({ page }) => {
      await openMessage(page, PREVIEW)
    },
    shown: async ({ page }) => void (await page.getByRole('button', { name: 'Retry loading message' }).waitFor()),
  },
  {
    name: 'invitation, calendar not ready',
    open: withMail(),
    reach: async ({ page }) => {
      await openMessage(page, INVITE)
    },
    shown: async ({ page }) => void (await page.locator('.invite-hint').waitFor()),
  },
  {
    name: 'attachments with a description',
    open: withMail(),
    reach: async ({ page }) => {
      await openMessage(page, FILES)
      await page.locator('.attachments-toggle').click()
      await page.getByRole('group', { name: 'Actions for report.pdf' }).getByRole('button', { name: 'Summary' }).click()
    },
    shown: async ({ page }) => void (await page.locator('.analysis-result').getByText('A one-page quarterly report').waitFor()),
  },
  {
    name: 'image-heavy mail with its description',
    // One picture is described; the other two cannot be fetched and come back as warnings.
    open: withMail((s) => void s.visualAnswers.set('http://127.0.0.1:9/sale-1.png', { summary: 'Spring sale: a fifth off all plants.' })),
    reach: async ({ page }) => {
      await openMessage(page, VISUAL)
      const help = page.getByRole('region', { name: 'AI help for image-heavy email' })
      await help.getByRole('button', { name: 'Overview Summary' }).click()
    },
    shown: async ({ page }) => {
      await page.getByRole('region', { name: 'AI help for image-heavy email' }).locator('.analysis-warning').waitFor()
      await frameLoaded(page)
    },
  },
  {
    name: 'All Files loading',
    // Filling the inventory asks for more pages of the folders, which never come.
    open: { prepare: (s) => void s.script('GET /api/sidecar/mailbox/messages', { delayMs: 60_000 }) },
    reloadEachLook: true,
    reach: ({ page }) => openAllFiles(page),
    shown: async ({ page }) => void (await page.locator('.all-files').getByText('Loading attachments…').waitFor()),
  },
  {
    name: 'All Files empty',
    reach: ({ page }) => openAllFiles(page),
    shown: async ({ page }) => void (await page.getByRole('heading', { name: 'No attachments found' }).waitFor()),
  },
  {
    name: 'All Files list',
    open: withMail((s) => {
      const files = [
        { filename: 'photo.png', mime_type: 'image/png', size: 2_097_152 },
        { filename: 'minutes: draft.txt', mime_type: 'text/plain', size: 900 },
      ]
      const plain = s.folders.get('inbox')!.find((m) => m.id === PLAIN.id)!
      plain.attachments = files as never
    }),
    reach: ({ page }) => openAllFiles(page),
    shown: async ({ page }) => void (await page.locator('#all-files-attachment-listbox [role="row"]').first().waitFor()),
  },
]

describe('every detail and All Files state in every look', () => {
  itChecksEveryLook(openInbox, STATES, { shotPrefix: 'detail-', reportKey: 'detailState' })
})
