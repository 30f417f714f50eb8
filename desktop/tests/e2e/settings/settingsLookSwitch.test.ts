// A look switched in place on the settings window must look exactly like a
// reload into that look: the every-look checks switch looks under an open
// window. The Accessibility tab shows the very settings a look changes, so
// its controls are compared as well as the colours and sizes.
import type { Page } from 'playwright-core'
import { describe, it } from 'vitest'
import { EVERY_LOOK_TIMEOUT_MS, expectInPlaceEqualsReload, looksFor, paintOf } from '../../support/a11y'
import { openFromButton, useSettingsPage } from './settingsPage'

const ctx = useSettingsPage()

/** The refused shortcut's error in view (a switch of looks redraws the window). */
async function errorInView(page: Page): Promise<void> {
  await page.locator('.setting-error').waitFor()
  await page.locator('.setting-error').scrollIntoViewIfNeeded()
}

/** The Accessibility tab with the screenshot settings open and a refused shortcut. */
async function reach(page: Page): Promise<void> {
  await openFromButton(page, 'accessibility')
  await page.getByRole('button', { name: 'Window screenshot settings' }).click()
  await page.getByRole('textbox', { name: 'Edit Shortcut' }).press('Control+r')
  await errorInView(page)
}

/** The colours and sizes of the window's parts, and what the tab's controls say. */
async function lookOf(page: Page) {
  return {
    parts: await paintOf(page, [
      'body',
      '.settings-dialog',
      '#accessibility-tab',
      '#account-tab',
      '#accessibility-panel',
      '#accessibility-panel [role="switch"]',
      '#accessibility-panel select',
      '#accessibility-panel button',
      '.setting-error',
      '.solvista-toggle',
    ]),
    ...(await page.evaluate(() => {
      const panel = document.getElementById('accessibility-panel')
      const controls = Array.from(panel?.querySelectorAll('input, select, textarea, button, [role="switch"]') ?? [], (control) => ({
        name:
          control.getAttribute('aria-label') ||
          (control as HTMLInputElement).labels?.[0]?.textContent?.trim() ||
          control.textContent?.trim() ||
          control.id,
        checked: control.getAttribute('aria-checked') ?? (control instanceof HTMLInputElement ? control.checked : null),
        expanded: control.getAttribute('aria-expanded'),
        value: control instanceof HTMLInputElement || control instanceof HTMLSelectElement ? control.value : null,
        disabled: (control as HTMLButtonElement).disabled ?? null,
      }))
      return {
        controls,
        text: panel?.innerText ?? null,
        focused: document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.id ?? null,
      }
    })),
  }
}

describe('a look switched in place under the settings window', () => {
  it('equals a reload into the same look, and keeps the state', async () => {
    const page = ctx.page()
    await ctx.signIn(['ada@example.test'])
    // Solvista is never switched in place under the window, which covers its switch.
    const looks = looksFor().filter((l) => !l.solvista)
    await expectInPlaceEqualsReload(page, looks, { reach, lookOf, afterSwitch: errorInView })
  }, EVERY_LOOK_TIMEOUT_MS)
})
