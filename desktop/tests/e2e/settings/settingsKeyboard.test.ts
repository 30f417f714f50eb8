// The settings window in a real browser, driven by keyboard the way its users
// do: opening, the tab keys, focus in and out, isolation of the page behind
// it, a confirmation above it, motion, and the Guide's sub-tabs.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { announcements, expectAnnounced, expectNoSilencedAnnouncements } from '../../support/announcements'
import { activeId, activeName, openFromButton, useSettingsPage } from './settingsPage'

const ctx = useSettingsPage()
const ADA = 'ada@example.test'

const windowShown = (page: Page) => page.evaluate(() => document.querySelector('.settings-dialog') !== null)
const waitClosed = (page: Page) => page.waitForFunction(() => document.querySelector('.settings-window') === null)
const selectedTab = (page: Page) => page.locator('.settings-tabs [aria-selected="true"]').getAttribute('id')
const visiblePanels = (page: Page) =>
  page.evaluate(() => [...document.querySelectorAll('.settings-panel')].filter((p) => !(p as HTMLElement).hidden).map((p) => p.id))

describe('the window by keyboard', () => {
  it('opens at Account on a request without detail, spoken, with the page behind hidden and inert', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await page.locator('#open-settings').focus()
    await page.evaluate(() => window.dispatchEvent(new CustomEvent('ostrafen:open-settings')))
    await page.waitForFunction(() => document.activeElement?.id === 'account-tab')
    await expectAnnounced(page, 'Settings opened.')
    expect(await visiblePanels(page)).toEqual(['account-panel'])
    const hidden = await page.evaluate(() => {
      const panel = document.getElementById('guide-panel')!
      const app = document.getElementById('app')!
      return {
        panel: [panel.hidden, panel.getAttribute('aria-hidden'), panel.inert],
        app: [app.getAttribute('aria-hidden'), app.inert],
        regions: [...document.querySelectorAll('[id^="sr-announcements"]')].map((r) => r.getAttribute('aria-hidden') ?? 'exposed'),
        overflow: document.body.style.overflow,
      }
    })
    expect(hidden).toEqual({
      panel: [true, 'true', true],
      app: ['true', true],
      regions: ['exposed', 'exposed'],
      overflow: 'hidden',
    })
    await expectNoSilencedAnnouncements(page)
  })

  it('moves with the arrows, wrapping, Home and End, and into the panel with Arrow Down', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page)
    const press = async (key: string) => {
      await page.keyboard.press(key)
      return activeId(page)
    }
    expect(await press('ArrowLeft')).toBe('guide-tab')
    expect(await selectedTab(page)).toBe('guide-tab')
    expect(await visiblePanels(page)).toEqual(['guide-panel'])
    expect(await press('ArrowRight')).toBe('account-tab')
    expect(await press('End')).toBe('guide-tab')
    expect(await press('Home')).toBe('account-tab')
    expect(await press('ArrowRight')).toBe('accessibility-tab')
    await page.keyboard.press('ArrowDown')
    expect(await activeName(page)).toBe('Solvista')
    expect(await page.evaluate(() => document.activeElement?.getAttribute('role'))).toBe('switch')

    // Tab from the last control comes round to the first: the close button.
    await page.locator('.settings-footer .email-button.primary').focus()
    await page.locator('#accessibility-panel .back-to-top').focus()
    await page.keyboard.press('Tab')
    expect(await activeName(page)).toBe('Close settings dialog')
    await page.keyboard.press('Shift+Tab')
    expect(await page.evaluate(() => document.activeElement?.classList.contains('back-to-top'))).toBe(true)
  })

  it('closes on Escape in a text field and gives focus back to the opener', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page)
    await page.keyboard.press('ArrowDown')
    await page.keyboard.press('Enter')
    await page.getByRole('button', { name: 'Change email' }).click()
    await page.waitForFunction(() => document.activeElement?.getAttribute('type') === 'email')
    await page.keyboard.type('typed@example.test')
    await page.keyboard.press('Escape')
    await waitClosed(page)
    expect(await activeId(page)).toBe('open-settings')
    expect(await page.evaluate(() => [document.getElementById('app')!.hasAttribute('aria-hidden'), document.body.style.overflow])).toEqual([false, ''])
  })

  it('keeps a layer added while open out of reach unless it is exempt, and gives it back on close', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page)
    await page.evaluate(() => [window.__settings.appendLayer(false), window.__settings.appendLayer(true)])
    const states = () =>
      page.evaluate(() =>
        ['late-layer', 'late-exempt-layer'].map((id) => {
          const el = document.getElementById(id)!
          return [el.getAttribute('aria-hidden'), el.inert]
        }),
      )
    await expect.poll(states).toEqual([
      ['true', true],
      [null, false],
    ])
    await page.locator('.settings-close').click()
    await waitClosed(page)
    expect(await states()).toEqual([
      [null, false],
      [null, false],
    ])
  })

  it('closes on an overlay click, never on a click inside, and a new request replaces it at its tab', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page)
    await page.locator('.settings-header h2').click()
    expect(await windowShown(page)).toBe(true)
    await page.evaluate(() => window.__settings.openSettingsWindow('guide'))
    await page.waitForFunction(() => document.activeElement?.id === 'guide-tab')
    expect(await page.locator('.settings-dialog').count()).toBe(1)
    expect(await page.locator('#guide-subtab-guide').getAttribute('aria-selected')).toBe('true')
    expect(await page.locator('#guide-subpanel-guide h4').count()).toBe(6)
    await page.mouse.click(20, 450)
    await waitClosed(page)
    // Focus goes back to what had it before the first window opened.
    expect(await activeId(page)).toBe('open-settings')
  })

  it('shows no tab for an unknown id and stays usable and closable', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await page.locator('#open-settings').focus()
    await page.evaluate(() => window.__settings.openSettingsWindow('billing'))
    await page.waitForFunction(() => document.activeElement?.classList.contains('settings-close'))
    expect(await visiblePanels(page)).toEqual([])
    expect(await page.locator('.settings-tabs [role="tab"][aria-selected="true"]').count()).toBe(0)
    await page.keyboard.press('Tab')
    expect(await activeId(page)).toBe('account-tab')
    await page.keyboard.press('Escape')
    await waitClosed(page)
    expect(await activeId(page)).toBe('open-settings')
  })

  it('is whole in its first frame and gone on close at once when reduced motion is on', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    const firstFrame = () =>
      page.evaluate(
        () =>
          new Promise<{ opacity: string; animations: number }>((done) => {
            window.__settings.openSettingsWindow('account')
            requestAnimationFrame(() => {
              const dialog = document.querySelector('.settings-dialog') as HTMLElement
              const overlay = document.querySelector('.settings-overlay') as HTMLElement
              done({
                opacity: getComputedStyle(dialog).opacity,
                animations: dialog.getAnimations().length + overlay.getAnimations().length,
              })
            })
          }),
      )
    expect((await firstFrame()).animations).toBeGreaterThan(0)
    await page.keyboard.press('Escape')
    await waitClosed(page)

    await page.evaluate(() => {
      window.__settings.settings.value.reduceMotion = true
    })
    expect(await firstFrame()).toEqual({ opacity: '1', animations: 0 })
    const goneNextFrame = await page.evaluate(
      () =>
        new Promise<boolean>((done) => {
          ;(document.querySelector('.settings-close') as HTMLElement).click()
          requestAnimationFrame(() => done(document.querySelector('.settings-window') === null))
        }),
    )
    expect(goneNextFrame).toBe(true)
  })

  it('resets to defaults through a confirmation above the window; Escape cancels only the confirmation', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page, 'accessibility')
    await page.keyboard.press('ArrowDown')
    await page.getByRole('switch', { name: 'Reduce Motion' }).click()
    await expectAnnounced(page, 'Reduce motion enabled.')
    const reset = page.getByRole('button', { name: /reset all accessibility settings to defaults/ })
    await reset.click()
    await page.waitForFunction(() => document.activeElement?.classList.contains('accessible-dialog-confirm'))
    await page.keyboard.press('Escape')
    await page.waitForFunction(() => document.querySelector('.accessible-dialog') === null)
    expect(await windowShown(page)).toBe(true)
    expect(await activeName(page)).toBe('Reset to Defaults: reset all accessibility settings to defaults')
    expect(await page.evaluate(() => window.__settings.settings.value.reduceMotion)).toBe(true)

    await reset.click()
    const before = (await announcements(page)).length
    await page.getByRole('button', { name: 'Reset settings' }).click()
    await expectAnnounced(page, 'Accessibility settings reset to defaults')
    expect(await page.evaluate(() => [window.__settings.settings.value.reduceMotion, window.__settings.settings.value.appearanceMode])).toEqual([false, 'light'])
    const spoken = (await announcements(page)).slice(before).map((a) => a.text)
    const others = new Set(['Reset accessibility settings? opened.', 'Ostrafen is loaded and ready.'])
    expect(spoken.filter((t) => !others.has(t))).toEqual(['Accessibility settings reset to defaults'])
    expect(await windowShown(page)).toBe(true)

    // Done closes the window like its close button.
    await page.getByRole('button', { name: 'Done' }).click()
    await waitClosed(page)
  })
})

describe('Guide tab', () => {
  it('reaches Q&A with Arrow Right; its nine questions start closed and open independently', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page, 'guide')
    await page.keyboard.press('ArrowDown')
    expect(await activeId(page)).toBe('guide-subtab-guide')
    await page.keyboard.press('ArrowRight')
    expect(await activeId(page)).toBe('guide-subtab-qa')
    expect(await page.locator('#guide-subtab-qa').getAttribute('aria-selected')).toBe('true')
    expect(await page.locator('#guide-subpanel-guide').isHidden()).toBe(true)
    const questions = page.locator('#guide-subpanel-qa details')
    expect(await questions.count()).toBe(9)
    expect(await page.locator('#guide-subpanel-qa details[open]').count()).toBe(0)
    await questions.nth(0).locator('summary').click()
    await questions.nth(3).locator('summary').click()
    expect(await page.locator('#guide-subpanel-qa details[open]').count()).toBe(2)
    await page.keyboard.press('Escape')
    await waitClosed(page)
    await openFromButton(page, 'guide')
    expect(await page.locator('#guide-subtab-guide').getAttribute('aria-selected')).toBe('true')
  })
})
