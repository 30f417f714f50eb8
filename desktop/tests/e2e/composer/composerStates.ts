// The composer's states as a user reaches them, each checked with axe; used
// by the looks file on the stand-in and by the check on the real service.
// The browser needs a fake microphone (FAKE_MEDIA_ARGS) for the recorder.
import type { Page } from 'playwright-core'
import { expect } from 'vitest'
import { expectNoSeriousAxe, keepShot } from '../../support/a11y'

/** Suggestions the stand-in page starts with; "c" matches some of them, as it matches c@ on the real service. */
export const CONTACTS = [
  { email: 'cleo.carter@example.test', displayName: 'Cleo Carter' },
  { email: 'dan.cole@example.test', displayName: 'Dan Cole' },
  { email: 'eve.stone@example.test', displayName: 'Eve Stone' },
]

/** Opens a new message as Control+N does; the page offers no speech recognition, as in the Linux web view. */
export async function openComposer(page: Page): Promise<void> {
  await page.evaluate(() => {
    const scope = window as unknown as Record<string, unknown>
    delete scope.SpeechRecognition
    delete scope.webkitSpeechRecognition
    window.__inbox.stores.compose.startComposing()
  })
  await page.waitForFunction(() => document.activeElement?.id === 'compose-to')
}

interface State {
  name: string
  reach(page: Page): Promise<void>
}

export const STATES: State[] = [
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
      await page.locator('#compose-to').pressSequentially('c')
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

/**
 * Brings the composer into every state in turn on the loaded page, runs axe
 * in each and closes the composer again; with `shots` a picture of each.
 * Answers the number of states checked.
 */
export async function checkEveryState(page: Page, lookName: string, shots: boolean): Promise<number> {
  let checked = 0
  for (const state of STATES) {
    await openComposer(page)
    await state.reach(page)
    await expectNoSeriousAxe(page, `${state.name} in ${lookName}`)
    checked += 1
    if (shots) await keepShot(page, `composer-${state.name}-${lookName}`)
    await page.evaluate(() => window.__inbox.stores.compose.discardDraft())
    await page.locator('.email-composer-overlay').waitFor({ state: 'detached' })
  }
  return checked
}
