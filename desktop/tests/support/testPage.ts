// One browser and page server per file for a test-only page under e2e/, a
// fresh page per test that records announcements, and the page's ready flag.
import { existsSync } from 'node:fs'
import { resolve } from 'node:path'
import type { Page } from 'playwright-core'
import { afterAll, afterEach, beforeAll, beforeEach, expect } from 'vitest'
import { recordAnnouncements } from './announcements'
import { launchBrowser, type PageOptions, type TestBrowser } from './browser'
import { E2E_OUTPUT, startPageServer, type PageServer } from './pageServer'

export interface TestPage {
  /** Waits until the page has set `data-<readyFlag>="true"` on <html>. */
  ready(): Promise<void>
}

/**
 * Registers the file's hooks for `path` (e.g. "/e2e/theme-gallery.html");
 * `onPage` receives each test's page once it is ready. `pageOptions` (asked
 * for each test) gives the page a fake shell or an account service.
 */
export function useTestPage(
  path: string,
  readyFlag: string,
  onPage: (page: Page) => void,
  pageOptions?: () => PageOptions,
): TestPage {
  let browser: TestBrowser
  let server: PageServer
  let page: Page | undefined
  const ready = () =>
    page!.waitForFunction((flag) => document.documentElement.dataset[flag] === 'true', readyFlag).then(() => undefined)

  beforeAll(async () => {
    expect(existsSync(resolve(E2E_OUTPUT, path.slice(1))), `${path} is not built: run npm run build:e2e`).toBe(true)
    browser = await launchBrowser()
    server = await startPageServer()
  })

  afterAll(async () => {
    await server?.close()
    await browser?.close()
  })

  beforeEach(async () => {
    ;({ page } = await browser.newPage(pageOptions?.()))
    await page.setViewportSize({ width: 1280, height: 900 })
    await recordAnnouncements(page)
    await page.goto(server.url + path)
    await ready()
    onPage(page)
  })

  afterEach(async () => {
    await page?.context().close()
    page = undefined
  })

  return { ready }
}
