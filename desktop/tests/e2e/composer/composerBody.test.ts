// The composer's editor in chromium: a plain reply that quotes markup stays
// text when switched to formatting, and any draft HTML the editor takes is
// cleaned first.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { keepShot } from '../../support/a11y'
import { HOSTILE_MAIL } from '../../support/hostileMail'
import { useTestPage } from '../../support/testPage'

let page: Page
useTestPage('/e2e/composer-harness.html', 'composerReady', (p) => (page = p))

// A plain reply quoting a mail whose text carries markup.
const QUOTED_REPLY = [
  'Sounds good.',
  '',
  'On Monday, Ada wrote:',
  '> Look at this <img src=x onerror="parent.__canary=\'quote\'"> & tell me',
  '> "soon"',
].join('\n')

describe('switching a plain body to formatting', () => {
  it('runs the quoted markup only in the careless form', async () => {
    await page.evaluate((body) => window.__composer.loadUnguarded(body), QUOTED_REPLY)
    expect(await page.evaluate(() => window.__composer.canary())).toBe('quote')
  })

  it('keeps quoted markup as text, leaves the canary unset and switches back unchanged', async () => {
    const html = await page.evaluate((body) => window.__composer.toFormatting(body), QUOTED_REPLY)
    expect(await page.evaluate(() => window.__composer.canary())).toBeNull()
    expect(await page.locator('#composer-message-body img').count()).toBe(0)
    expect(await page.locator('#composer-message-body br').count()).toBe(4)
    expect(html).toContain('&lt;img src=x onerror="parent.__canary=\'quote\'"&gt;')
    expect(await page.evaluate(() => window.__composer.text())).toContain('<img src=x onerror=')
    expect(await page.evaluate(() => window.__composer.toPlain())).toBe(QUOTED_REPLY)
    await keepShot(page, 'composer-quoted-reply-formatting')
  })
})

describe('draft HTML taken by the editor', () => {
  it('is cleaned before it lands', async () => {
    for (const { name, html } of HOSTILE_MAIL) {
      await page.evaluate((h) => window.__composer.loadDraft(h), html)
      expect(await page.evaluate(() => window.__composer.canary()), name).toBeNull()
    }
  })
})
