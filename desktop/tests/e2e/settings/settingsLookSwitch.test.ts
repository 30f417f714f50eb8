// A look switched in place on the settings window must look exactly like a
// reload into that look: the every-look checks switch looks under an open
// window. The Accessibility tab shows the very settings a look changes, so
// its controls are compared as well as the colours and sizes.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { applyLook, EVERY_LOOK_TIMEOUT_MS, looksFor, settled } from '../../support/a11y'
import { openFromButton, useSettingsPage } from './settingsPage'

const ctx = useSettingsPage()

/** The Accessibility tab with the screenshot settings open and a refused shortcut. */
async function reach(page: Page): Promise<void> {
  await openFromButton(page, 'accessibility')
  await page.getByRole('button', { name: 'Window screenshot settings' }).click()
  await page.getByRole('textbox', { name: 'Edit Shortcut' }).press('Control+r')
  await page.locator('.setting-error').waitFor()
  await page.locator('.setting-error').scrollIntoViewIfNeeded()
}

/** Everything a look sets: root attributes, classes and variables, the colours and sizes of the window's parts, and what the tab's controls say. */
function lookOf(page: Page) {
  return page.evaluate(() => {
    const paint = (element: Element | null) => {
      if (!element) return null
      const style = getComputedStyle(element)
      return {
        color: style.color,
        background: style.backgroundColor,
        border: style.borderTopColor,
        outline: style.outlineColor,
        fontSize: style.fontSize,
        lineHeight: style.lineHeight,
        visibility: style.visibility,
      }
    }
    const root = document.documentElement
    const variables = Array.from(root.style)
      .map((name) => `${name}: ${root.style.getPropertyValue(name)}`)
      .sort()
    const parts = [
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
    ]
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
      theme: root.dataset.theme,
      classes: Array.from(root.classList).sort(),
      variables,
      themeColors: Array.from(document.querySelectorAll('meta[name="theme-color"]'), (meta) => meta.getAttribute('content')),
      parts: Object.fromEntries(parts.map((selector) => [selector, paint(document.querySelector(selector))])),
      controls,
      text: panel?.innerText ?? null,
      focused: document.activeElement?.getAttribute('aria-label') ?? document.activeElement?.id ?? null,
    }
  })
}

/** The look once nothing in it changes any more. */
async function steadyLookOf(page: Page) {
  let last = await lookOf(page)
  for (;;) {
    await settled(page)
    const now = await lookOf(page)
    if (JSON.stringify(now) === JSON.stringify(last)) return now
    last = now
  }
}

describe('a look switched in place under the settings window', () => {
  it('equals a reload into the same look, and keeps the state', async () => {
    const page = ctx.page()
    await ctx.signIn(['ada@example.test'])
    await reach(page)
    // Each look comes from the one before it. Solvista is never switched in
    // place under the window, which covers its switch.
    for (const look of looksFor().filter((l) => !l.solvista)) {
      await page.evaluate(() => ((window as unknown as { __kept?: boolean }).__kept = true))
      await applyLook(page, look, { inPlace: true })
      expect(await page.evaluate(() => (window as unknown as { __kept?: boolean }).__kept), `${look.name}: the page was reloaded`).toBe(true)
      await page.locator('.setting-error').waitFor()
      await page.locator('.setting-error').scrollIntoViewIfNeeded()
      const inPlace = await steadyLookOf(page)

      await applyLook(page, look)
      await reach(page)
      expect(await steadyLookOf(page), `${look.name}: in place differs from a reload`).toEqual(inPlace)
    }
  }, EVERY_LOOK_TIMEOUT_MS)
})
