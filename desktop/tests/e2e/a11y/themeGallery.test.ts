// The stylesheet and the settings module in a real browser, on the test-only
// gallery page that holds every shared control.
import { appendFileSync } from 'node:fs'
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { expectNoSeriousAxe, forEachLook, looksFor, settled } from '../../support/a11y'
import {
  announcements,
  expectAnnounced,
  expectNoSilencedAnnouncements,
} from '../../support/announcements'
import { useTestPage } from '../../support/testPage'

let page: Page
const gallery = useTestPage('/e2e/theme-gallery.html', 'galleryReady', (p) => (page = p))

/** Stores a record and reloads, the way a restart would show it. */
async function withRecord(record: Record<string, unknown>) {
  await page.evaluate((text) => localStorage.setItem('accessibility-settings', text), JSON.stringify({ schemaVersion: 3, ...record }))
  await page.reload()
  await gallery.ready()
}

const style = async (selector: string, property: string, pseudo?: string) => {
  await settled(page)
  return page.evaluate(
    ([selector, property, pseudo]) =>
      getComputedStyle(document.querySelector(selector)!, pseudo || null).getPropertyValue(property),
    [selector, property, pseudo ?? ''] as const,
  )
}

describe('every look of the gallery', () => {
  it('has no serious or critical axe finding, colour contrast included', async () => {
    const seen: string[] = []
    // The looks switch on the page as it is; the skip link focused for the look before is let go first.
    const looks = await forEachLook(
      page,
      async (look, fresh) => {
        if (!fresh) await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur())
        seen.push(`${look.name}:${await page.evaluate(() => document.documentElement.dataset.theme)}`)
        await expectNoSeriousAxe(page, `gallery in ${look.name}`)
        // Skip links sit above the window until focused: check them in view too.
        await page.locator('.skip-link').first().focus()
        await expectNoSeriousAxe(page, `focused skip link in ${look.name}`)
      },
      { inPlace: true },
    )
    expect(looks).toEqual(looksFor())
    expect(seen.length).toBe(looks.length)
    expect(seen).toContain('darkHighContrast 200%:dark')
    if (process.env.CHECK !== '1') expect(seen).toContain('solvista:solvista')
    if (process.env.CHECK_REPORT) {
      const palettes = new Set(looks.filter((l) => !l.solvista).map((l) => l.palette)).size
      appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ looks: { palettes, serious: 0 } })}\n`)
    }
  })

  it('fails on a text below 4.5:1, naming rule and target', async () => {
    await page.evaluate(() => {
      const p = document.createElement('p')
      p.id = 'faint'
      p.textContent = 'Barely there'
      p.style.color = '#bbbbbb'
      p.style.background = '#ffffff'
      document.getElementById('main-content')!.prepend(p)
    })
    await expect(expectNoSeriousAxe(page, 'planted fault')).rejects.toThrow(/color-contrast at #faint/)
  })
})

describe('computed styles', () => {
  it('draws black borders in high contrast, white borders in dark high contrast', async () => {
    await withRecord({ appearanceMode: 'light', highContrast: true })
    expect(await style('.email-card', 'border-top-color')).toBe('rgb(0, 0, 0)')
    expect(await style('#search-input', 'border-top-width')).toBe('2px')
    await withRecord({ appearanceMode: 'dark', highContrast: true })
    expect(await style('.email-card', 'border-top-color')).toBe('rgb(255, 255, 255)')
    expect(await style('.folder-btn.active', 'border-top-color')).not.toBe('rgb(255, 255, 255)')
  })

  it('Solvista leaves only the switch, the strip and status messages visible, and the switch works by keyboard', async () => {
    await page.locator('.solvista-toggle').click()
    await page.waitForFunction(() => document.documentElement.classList.contains('solvista-mode'))
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('solvista')
    expect(await style('body', 'background-color')).toBe('rgb(0, 0, 0)')
    for (const selector of ['h1', '#plain-button', '.message-from', '.setting-help', '.folder-btn']) {
      expect(await style(selector, 'color'), selector).toBe('rgba(0, 0, 0, 0)')
    }
    expect(await style('.email-card', 'background-color')).toBe('rgb(0, 0, 0)')
    expect(await style('.solvista-toggle-icon', 'display')).not.toBe('none')
    expect(await style('.solvista-toggle', 'background-color')).toBe('rgb(10, 15, 20)')
    expect(await style('.solvista-toggle-label', 'color')).toBe('rgb(79, 156, 247)')
    expect(await style('.status-message.success', 'background-color')).toBe('rgb(22, 163, 74)')
    expect(await style('.status-message.error', 'background-color')).toBe('rgb(220, 38, 38)')
    expect(await style('.status-message.error', 'border-top-width')).toBe('3px')
    expect(await style('.status-message.error', 'color')).toBe('rgb(255, 255, 255)')
    // Text stays in the document for the screen reader.
    expect(await page.locator('h1').textContent()).toBe('Theme gallery')
    await expectNoSeriousAxe(page, 'Solvista')

    await page.locator('.solvista-toggle').focus()
    await page.keyboard.press('Space')
    await page.waitForFunction(() => !document.documentElement.classList.contains('solvista-mode'))
    expect(await page.locator('.solvista-toggle').getAttribute('aria-checked')).toBe('false')
    await expectAnnounced(page, 'Solvista mode turned off. The visual interface is visible again.', 'assertive')
  })

  it('shows a 4 px ring after a pointer click only in screen-reader mode', async () => {
    await page.locator('#email-button').click()
    expect(await style('#email-button', 'outline-style')).toBe('none')
    await withRecord({ screenReaderMode: true })
    await page.locator('#email-button').click()
    expect(await style('#email-button', 'outline-style')).toBe('solid')
    expect(await style('#email-button', 'outline-width')).toBe('4px')
    expect(await style('#email-button', 'outline-offset')).toBe('3px')
  })

  it('rings a settings tab button on keyboard focus but not a panel focused by script', async () => {
    await page.locator('#primary-button').focus()
    await page.keyboard.press('Shift+Tab')
    await page.locator('#account-tab').focus()
    await page.keyboard.press('ArrowRight')
    await page.keyboard.press('ArrowLeft')
    await page.keyboard.press('Tab')
    await page.keyboard.press('Shift+Tab')
    expect(await page.evaluate(() => document.activeElement?.id)).toBe('account-tab')
    expect(await style('#account-tab', 'outline-style')).toBe('solid')
    expect(await style('#account-tab', 'outline-width')).toBe('3px')
    await page.evaluate(() => document.getElementById('account-panel')!.focus())
    expect(await style('#account-panel', 'outline-style')).toBe('none')
  })

  it('doubles the surface at 200 %, which still ends at the bottom of the window, and keeps the strip at 38 px', async () => {
    const measure = () =>
      page.evaluate(() => {
        const surface = document.querySelector('.app-font-scale-surface')!.getBoundingClientRect()
        return {
          bottom: surface.bottom,
          window: window.innerHeight,
          heading: document.querySelector('h1')!.getBoundingClientRect().height,
          strip: document.querySelector('.hostkit-titlebar-shell')!.getBoundingClientRect().height,
          contentTop: document.getElementById('main-content')!.getBoundingClientRect().top,
        }
      })
    await withRecord({ fontSize: 'normal' })
    const normal = await measure()
    await withRecord({ fontSize: 'double' })
    const double = await measure()
    expect(await style('.app-font-scale-surface', 'zoom')).toBe('2')
    expect(double.heading / normal.heading).toBeCloseTo(2, 1)
    expect(Math.abs(double.bottom - double.window)).toBeLessThanOrEqual(1)
    expect(Math.abs(normal.bottom - normal.window)).toBeLessThanOrEqual(1)
    expect([normal.strip, double.strip]).toEqual([38, 38])
    // The content starts right below the strip at every scale.
    expect([normal.contentTop, double.contentTop].map(Math.round)).toEqual([38, 38])
  })

  it('cuts transitions to 0.01 ms and scrolls without smoothing under reduced motion, by class or by the system', async () => {
    const state = async () => ({
      transition: await style('#plain-button', 'transition-duration'),
      spinner: await style('.email-spinner', 'animation-name'),
      scroll: await page.evaluate(() => window.__gallery.scrollBehavior()),
    })
    expect(await state()).toEqual({ transition: expect.stringMatching(/^0\.15s/), spinner: 'email-spin', scroll: 'smooth' })
    await withRecord({ reduceMotion: true })
    expect(await state()).toEqual({ transition: expect.stringMatching(/^1e-05s/), spinner: 'none', scroll: 'auto' })
    expect(await style('html', 'scroll-behavior')).toBe('auto')
    expect(await style('.message-item', 'animation-iteration-count')).toBe('1')

    await withRecord({ reduceMotion: false })
    await page.emulateMedia({ reducedMotion: 'reduce' })
    expect(await state()).toEqual({ transition: expect.stringMatching(/^1e-05s/), spinner: 'none', scroll: 'auto' })
  })

  it('keeps a visible bar on a focused folder in forced colours', async () => {
    await page.emulateMedia({ forcedColors: 'active' })
    await page.locator('#sent-folder').focus()
    expect(await style('#sent-folder', 'box-shadow')).toMatch(/ 3px 0px 0px 0px inset/)
    expect(await style('#sent-folder', 'background-color')).not.toBe('rgba(0, 0, 0, 0)')
    expect(await style('#sent-folder', 'outline-style')).toBe('solid')
  })

  it('prints black on white without the switch and the skip links, also from the dark set', async () => {
    await withRecord({ appearanceMode: 'dark' })
    await page.emulateMedia({ media: 'print' })
    expect(await style('.solvista-toggle', 'display')).toBe('none')
    expect(await style('.skip-links', 'display')).toBe('none')
    expect(await style('body', 'background-color')).toBe('rgb(255, 255, 255)')
    expect(await style('h1', 'color')).toBe('rgb(0, 0, 0)')
    expect(await style('.email-card', 'box-shadow')).toBe('none')
  })

  it.each([
    [{ appearance: { largerControls: true } }, '.setting-select', 'min-height', '52px'],
    [{ appearance: { largerControls: true } }, '#plain-button', 'min-height', '18px'],
    [{ appearance: { strongerBorders: true } }, '#search-input', 'border-top-width', '2px'],
    [{ appearance: { strongerBorders: true } }, '#sent-folder', 'border-top-width', '2px'],
    [{ appearance: { strongerBorders: false } }, '#sent-folder', 'border-top-width', '1px'],
    [{ readableFont: true }, 'body', 'font-family', '"Atkinson Hyperlegible", "Segoe UI", "Helvetica Neue", Arial, sans-serif'],
    [{ textSpacing: true }, '.setting-help', 'line-height', '23.4px'],
    [{ textSpacing: false }, '.setting-help', 'line-height', '19.5px'],
    [{ screenReaderMode: true }, '#plain-button', 'min-height', '44px'],
    [{ highContrast: true }, '#plain-button', 'font-weight', '700'],
  ])('%o gives %s a %s of %s', async (record, selector, property, value) => {
    await withRecord(record)
    expect(await style(selector, property)).toBe(value)
  })

  it('sets the theme colour for the effective appearance', async () => {
    const themeColour = () => page.evaluate(() => document.querySelector('meta[name="theme-color"]')!.getAttribute('content'))
    await withRecord({ appearanceMode: 'warm' })
    expect(await themeColour()).toBe('#f7f4ef')
    await withRecord({ appearanceMode: 'dark' })
    expect(await themeColour()).toBe('#0b0f14')
  })
})

describe('announcements', () => {
  it('announce readiness once, speak a repeated text twice and clear the region', async () => {
    await expectAnnounced(page, 'Ostrafen is loaded and ready.', 'polite')
    await page.evaluate(() => {
      window.__gallery.announceToScreenReader('Could not send message: timed out', 'assertive')
    })
    await expectAnnounced(page, 'Could not send message: timed out', 'assertive')
    await page.evaluate(() => window.__gallery.announceToScreenReader('Inbox refreshed'))
    await expectAnnounced(page, 'Inbox refreshed')
    await page.evaluate(() => window.__gallery.announceToScreenReader('Inbox refreshed'))
    await expect
      .poll(async () => (await announcements(page)).filter((a) => a.text === 'Inbox refreshed').length)
      .toBe(2)
    await expect
      .poll(() => page.evaluate(() => document.getElementById('sr-announcements-polite')!.childNodes.length), {
        timeout: 4000,
      })
      .toBe(0)
    await expectNoSilencedAnnouncements(page)
  })

  it('flags a text written into a silenced region', async () => {
    await page.evaluate(() => {
      document.getElementById('sr-announcements-polite')!.parentElement!.setAttribute('aria-hidden', 'true')
      window.__gallery.announceToScreenReader('Unheard')
    })
    await expect(expectAnnounced(page, 'Unheard')).rejects.toThrow(/silenced region/)
    await expect(expectNoSilencedAnnouncements(page)).rejects.toThrow(/Unheard/)
  })
})
