// Each settings tab's own controls in a real browser: the accessibility
// controls, the account forms, inboxes and preferences against the account
// fake and the stand-in, and the appearance editor.
import type { Page } from 'playwright-core'
import { describe, expect, it } from 'vitest'
import { expectAnnounced } from '../../support/announcements'
import { PRODUCT_PASSWORD, activeId, activeName, openFromButton, useSettingsPage } from './settingsPage'

const ctx = useSettingsPage()
const ADA = 'ada@example.test'
const BOB = 'bob@example.test'
const CY = 'cy@example.test'

const waitClosed = (page: Page) => page.waitForFunction(() => document.querySelector('.settings-window') === null)

describe('Accessibility tab', () => {
  it('captures a shortcut: Tab passes, a bare letter is refused aloud, a combination is kept', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page, 'accessibility')
    const disclosure = page.getByRole('button', { name: 'Window screenshot settings' })
    await disclosure.click()
    await expectAnnounced(page, 'Window screenshot settings expanded.')
    const field = page.getByRole('textbox', { name: 'Edit Shortcut' })
    await field.focus()
    await page.keyboard.press('k')
    await expectAnnounced(page, 'Use at least one modifier key with the shortcut.', 'assertive')
    expect(await field.inputValue()).toBe('Alt + Shift + S')
    await page.keyboard.press('Control+Alt+K')
    expect(await field.inputValue()).toBe('Ctrl + Alt + K')
    expect(await page.locator('.setting-error').count()).toBe(0)
    await page.keyboard.press('Tab')
    expect(await field.evaluate((el) => el === document.activeElement)).toBe(false)

    await page.getByRole('button', { name: /choose where Ostrafen saves screenshots/ }).click()
    await page.locator('.save-location-card', { hasText: '/home/reader/Pictures' }).waitFor()
    expect(await page.locator('.save-location-card .meta-label').textContent()).toBe('Current folder')
  })

  it('takes "Auto Read Opened Message" away while a screen reader is active and says why', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page, 'accessibility')
    const autoRead = page.getByRole('switch', { name: 'Auto Read Opened Message' })
    expect(await autoRead.isDisabled()).toBe(false)
    await page.getByRole('switch', { name: 'Screen Reader Mode' }).click()
    expect(await autoRead.isDisabled()).toBe(true)
    const help = await autoRead.evaluate((el) => document.getElementById(el.getAttribute('aria-describedby')!)!.textContent!)
    expect(help).toContain('Unavailable while Screen reader mode is on')
    expect(await page.locator('[role="note"]').first().textContent()).toContain('Screen reader mode is active.')
  })
})

describe('Account tab', () => {
  it('sets the default mailbox, reorders inboxes with focus kept, and removes the active one after confirming', async () => {
    const page = ctx.page()
    const inboxes = await ctx.signIn([ADA, BOB, CY])
    await openFromButton(page)
    await page.getByLabel('Default Mailbox').selectOption(inboxes[1].id)
    await expectAnnounced(page, `Default mailbox set to ${BOB}.`)
    expect(await page.locator('.order-status').textContent()).toContain(`Default mailbox set to ${BOB}.`)
    expect(await activeId(page)).not.toContain('default-mailbox')

    await page.getByRole('button', { name: `Move ${BOB} earlier in the mailbox list` }).click()
    await expectAnnounced(page, `${BOB} moved to position 1 of 3.`)
    expect(await activeName(page)).toBe(`Move ${BOB} later in the mailbox list`)
    expect(await page.locator('.connected-inbox-main').allTextContents()).toEqual([BOB, ADA, CY])

    await page.getByRole('button', { name: `Remove ${ADA}` }).click()
    expect(await page.locator('#accessible-dialog-description').textContent()).toContain(
      'Ostrafen will disconnect the current inbox and switch away',
    )
    await page.getByRole('button', { name: 'Remove inbox' }).click()
    await expect.poll(() => page.locator('.connected-inbox-main').allTextContents()).toEqual([BOB, CY])
    await expect.poll(() => page.evaluate(() => window.__settings.stores.accounts.activeAccountId)).toBe(inboxes[1].id)
  })

  it('changes the account e-mail and keeps a refused password change open with its entries', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page)
    const summary = page.getByRole('button', { name: `Expand Ostrafen account settings for ${ADA}` })
    await summary.click()
    await page.getByRole('button', { name: 'Change email' }).click()
    const save = page.getByRole('button', { name: 'Save email' })
    await page.getByLabel('New email address').fill('ADA@Example.test')
    await page.getByLabel('Current password', { exact: true }).fill(PRODUCT_PASSWORD)
    expect(await save.isDisabled()).toBe(true)
    await page.getByLabel('New email address').fill('ada.new@example.test')
    await save.click()
    await expectAnnounced(page, 'Ostrafen account email updated.')
    await page.getByRole('button', { name: 'Change email' }).waitFor()
    expect(await page.getByRole('button', { name: /Collapse Ostrafen account settings for/ }).getAttribute('aria-label')).toBe(
      'Collapse Ostrafen account settings for ada.new@example.test',
    )

    await page.getByRole('button', { name: 'Change password' }).click()
    const update = page.getByRole('button', { name: 'Update password' })
    await page.getByLabel('Current password', { exact: true }).fill('wrong-password')
    await page.getByLabel('New password', { exact: true }).fill('1234567')
    await page.getByLabel('Confirm new password').fill('1234567')
    expect(await update.isDisabled()).toBe(true)
    await page.getByLabel('New password', { exact: true }).fill('12345678')
    await page.getByLabel('Confirm new password').fill('12345678')
    await update.click()
    await expectAnnounced(page, 'Could not update password: Current password is incorrect', 'assertive')
    expect(await page.getByLabel('New password', { exact: true }).inputValue()).toBe('12345678')
    expect(await update.isDisabled()).toBe(false)
  })

  it('asks for notification permission and leaves notifications off with a warning when refused', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page)
    const notifications = page.getByRole('switch', { name: 'Toggle desktop notifications' })
    await notifications.click()
    expect(await notifications.getAttribute('aria-checked')).toBe('false')

    ctx.shell.permission = 'denied'
    await notifications.click()
    await expectAnnounced(page, 'Desktop notifications remain off until Ostrafen is allowed in your system notification settings.')
    expect(await notifications.getAttribute('aria-checked')).toBe('false')
    expect(await page.locator('#harness-status').getAttribute('class')).toContain('warning')

    ctx.shell.permission = 'granted'
    await notifications.click()
    await expectAnnounced(page, 'Desktop notifications enabled')
    expect(await notifications.getAttribute('aria-checked')).toBe('true')
    expect(ctx.shellCalls.filter((c) => c === 'plugin:notification|request_permission')).toHaveLength(2)
  })

  it('closes the window when "Add Another Inbox" opens the add-inbox dialog', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page)
    expect(await page.getByRole('button', { name: /Move .* in the mailbox list/ }).count()).toBe(0)
    expect(await page.getByLabel('Default send-from mailbox').count()).toBe(0)
    expect(await page.getByLabel('Default Mailbox').locator('option').allTextContents()).toEqual(['All Inboxes', ADA])
    await page.getByRole('button', { name: 'Add Another Inbox' }).click()
    await waitClosed(page)
    // The add-inbox dialog is on top with the focus; the page stays out of reach behind it.
    expect(await activeId(page)).toBe('add-inbox-email')
    const reach = () =>
      page.evaluate(() => ['app', 'add-inbox-shown'].map((id) => document.getElementById(id)?.getAttribute('aria-hidden') ?? 'exposed'))
    expect(await reach()).toEqual(['true', 'exposed'])
    await page.getByRole('button', { name: 'Cancel' }).click()
    expect(await page.evaluate(() => [document.getElementById('app')!.hasAttribute('aria-hidden'), document.body.style.overflow])).toEqual([
      false,
      '',
    ])
  })

  it('offers an update with its notes as plain text and shows the running version', async () => {
    const page = ctx.page()
    ctx.shell.update = { version: '1.5.0', date: '2026-03-05T12:00:00Z', body: 'Fixes.\n<b>Not bold</b><img src=x onerror="window.__ran=1">' }
    await ctx.signIn([ADA])
    await openFromButton(page)
    expect(await page.getByRole('group', { name: 'Current app version' }).textContent()).toContain('Version 1.4.2')
    await page.getByRole('button', { name: 'Check now' }).click()
    await expectAnnounced(page, 'A new version of Ostrafen is ready.')
    expect(await page.locator('.app-update-meta').first().textContent()).toBe('New version: 1.5.0 · Added March 5, 2026')
    const notes = page.locator('.app-update-notes')
    expect(await notes.textContent()).toBe('Fixes.\n<b>Not bold</b><img src=x onerror="window.__ran=1">')
    expect(await notes.locator('b, img').count()).toBe(0)
    expect(await page.getByRole('button', { name: 'Update now' }).count()).toBe(1)
  })
})

describe('Appearance tab', () => {
  it('moves the theme chips and scheme cards by arrows and keeps a typed colour in the stored form', async () => {
    const page = ctx.page()
    await ctx.signIn([ADA])
    await openFromButton(page, 'appearance')
    await page.keyboard.press('ArrowDown')
    expect(await activeId(page)).toBe('appearance-mode-dark-option')
    await page.keyboard.press('ArrowRight')
    expect(await activeId(page)).toBe('appearance-mode-light-option')
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('light')
    await page.keyboard.press('ArrowLeft')
    expect(await activeId(page)).toBe('appearance-mode-dark-option')

    await page.getByRole('button', { name: 'Expand color scheme editor' }).click()
    await page.locator('#appearance-scheme-dark-option').focus()
    await page.keyboard.press('End')
    expect(await activeId(page)).toBe('appearance-scheme-darkHighContrast-option')
    await page.keyboard.press('ArrowRight')
    expect(await activeId(page)).toBe('appearance-scheme-light-option')
    expect(await page.evaluate(() => document.documentElement.dataset.theme)).toBe('dark')
    await page.keyboard.press('ArrowDown')
    expect(await activeName(page)).toBe('Light Accent')

    await page.keyboard.press('ControlOrMeta+a')
    await page.keyboard.type('ABCDEF')
    await page.keyboard.press('Enter')
    await expectAnnounced(page, 'Light accent color set to #abcdef.')
    expect(await page.locator(':focus').inputValue()).toBe('#abcdef')
    await page.keyboard.press('ControlOrMeta+a')
    await page.keyboard.type('blue')
    await page.keyboard.press('Tab')
    expect(await page.getByRole('textbox', { name: 'Light Accent', exact: true }).inputValue()).toBe('#abcdef')
    expect(await page.evaluate(() => window.__settings.settings.value.appearance.palettes.light.accentColor)).toBe('#abcdef')

    await page.getByRole('switch', { name: 'Automatic appearance' }).click()
    expect(await page.locator('.appearance-mode-chip:disabled').count()).toBe(3)
    expect(await page.locator('.appearance-mode-group').getAttribute('aria-describedby')).toBeTruthy()
  })
})

