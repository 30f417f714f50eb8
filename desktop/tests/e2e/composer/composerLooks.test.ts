// Every state of the composer in every look: axe on the live page finds
// nothing serious or critical. The browser has a fake microphone that is
// granted without a prompt; the page has no speech recognition. Set
// OSTRAFEN_E2E_SCREENSHOTS to a folder to keep a picture of each state.
import { appendFileSync, mkdirSync } from 'node:fs'
import { resolve } from 'node:path'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { expectNoSeriousAxe, forEachLook, type Look } from '../../support/a11y'
import { FAKE_MEDIA_ARGS } from '../../support/browser'
import { inboxReady, useInboxPages } from '../inbox/inboxPages'

const SHOTS = process.env.OSTRAFEN_E2E_SCREENSHOTS
const openInbox = useInboxPages({ args: FAKE_MEDIA_ARGS })

const CONTACTS = [
  { email: 'ann.archer@example.test', displayName: 'Ann Archer' },
  { email: 'andy.baker@example.test', displayName: 'Andy Baker' },
  { email: 'dan.cole@example.test', displayName: 'Dan Cole' },
]

async function openComposer(page: Page): Promise<void> {
  await page.evaluate(() => window.__inbox.store.startComposing())
  await page.waitForFunction(() => document.activeElement?.id === 'compose-to')
}

interface State {
  name: string
  reach(page: Page): Promise<void>
}

const STATES: State[] = [
  {
    name: 'plain text',
    reach: async (page) => {
      await page.locator('#compose-subject').fill('Quarterly plans')
      await page.locator('textarea#composer-message-body').fill('Hello,\nthe plans are attached.')
    },
  },
  {
    name: 'formatting toolbar',
    reach: async (page) => {
      await page.locator('textarea#composer-message-body').fill('First line\nSecond line')
      await page.getByRole('button', { name: 'Format text' }).click()
      await page.getByRole('group', { name: 'Formatting tools' }).waitFor()
    },
  },
  {
    name: 'CC and BCC open',
    reach: async (page) => {
      await page.getByRole('button', { name: '+ CC' }).click()
      await page.getByRole('button', { name: '+ BCC' }).click()
      await page.locator('#compose-bcc').waitFor()
    },
  },
  {
    name: 'field errors',
    reach: async (page) => {
      await page.getByRole('button', { name: '+ CC' }).click()
      await page.locator('#compose-to').fill('ada@example')
      await page.locator('#compose-cc').focus()
      await page.locator('#compose-cc').fill('bo@example.test, nobody')
      await page.locator('#compose-subject').focus()
      await page.locator('#error-cc').waitFor()
      expect(await page.locator('#error-to').textContent()).toBe('Invalid email address: ada@example')
      expect(await page.locator('#error-cc').textContent()).toBe('Invalid email address: nobody')
    },
  },
  {
    name: 'suggestions open',
    reach: async (page) => {
      await page.locator('#compose-to').pressSequentially('an')
      await page.getByRole('listbox', { name: 'To recipients suggestions' }).waitFor()
      await page.keyboard.press('ArrowDown')
      expect(await page.locator('#compose-to').getAttribute('aria-activedescendant')).toBe('compose-to-opt-0')
    },
  },
  {
    name: 'recorder with a waiting recording',
    reach: async (page) => {
      await page.getByRole('button', { name: 'Record an audio message to attach to this email' }).click()
      const stop = page.getByRole('button', { name: 'Stop recording and prepare an audio preview' })
      await stop.waitFor()
      await page.locator('.recorder-line', { hasText: 'Recording now.' }).waitFor()
      await stop.click()
      await page.getByRole('button', { name: 'Add Audio to Email' }).waitFor()
      await page.locator('#pending-audio-scrubber').waitFor()
    },
  },
  {
    name: 'dictation unavailable',
    reach: async (page) => {
      await page.getByRole('button', { name: 'Dictate Subject' }).click()
      await page.locator('.composer-dictation-message').waitFor()
    },
  },
  {
    name: 'minimised',
    reach: async (page) => {
      await page.getByRole('button', { name: 'Minimize composer' }).click()
      await page.getByRole('button', { name: 'Click to expand composer' }).waitFor()
    },
  },
]

describe('every composer state in every look', () => {
  if (SHOTS) mkdirSync(SHOTS, { recursive: true })

  it('no serious or critical axe finding in any state', async () => {
    const inbox = await openInbox({ storage: { ostrafen_merged_sent_contacts_v1: CONTACTS } })
    const { page } = inbox
    // The page offers no speech recognition, as in the Linux web view.
    await page.addInitScript(() => {
      const scope = window as unknown as Record<string, unknown>
      delete scope.SpeechRecognition
      delete scope.webkitSpeechRecognition
    })
    let checked = 0
    // Every state in each look, one after the other on the same load: the
    // composer closes between them, as it does for the user.
    const looks = await forEachLook(
      page,
      async (look: Look) => {
        await inboxReady(page)
        for (const state of STATES) {
          await openComposer(page)
          await state.reach(page)
          await expectNoSeriousAxe(page, `${state.name} in ${look.name}`)
          checked += 1
          if (SHOTS && (look.name === 'light 100%' || look.name === 'dark 200%' || look.solvista || process.env.CHECK === '1')) {
            const file = `composer-${state.name}-${look.name}`.replace(/[^a-z0-9]+/gi, '-')
            await page.screenshot({ path: resolve(SHOTS, `${file}.png`) })
          }
          await page.evaluate(() => window.__inbox.store.discardDraft())
          await page.locator('.email-composer-overlay').waitFor({ state: 'detached' })
        }
      },
      // The check keeps to one look; make test goes through all of them.
      { firstState: process.env.CHECK !== '1' },
    )
    expect(checked).toBe(STATES.length * looks.length)
    if (process.env.CHECK_REPORT) {
      appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ composerLooks: { states: STATES.length, checked, serious: 0 } })}\n`)
    }
  }, 600_000)
})
