// Accessibility checks every view's browser tests run on each of their states:
// axe-core on the live page, repeated in every look the settings can give.
import { mkdirSync, readFileSync } from 'node:fs'
import { createRequire } from 'node:module'
import { resolve } from 'node:path'
import type { Locator, Page } from 'playwright-core'
import { expect } from 'vitest'

const require = createRequire(import.meta.url)
const axeSource = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8')

export const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice']

export interface AxeFinding {
  rule: string
  impact: string
  help: string
  nodes: Array<{ target: string; summary: string }>
}

/**
 * Waits until colour and size transitions have finished: a look that has just
 * changed fades for a quarter second, and a check in the middle of it would
 * read colours that no one sees for long.
 */
export async function settled(page: Page): Promise<void> {
  await page.evaluate(
    () => new Promise<void>((done) => requestAnimationFrame(() => requestAnimationFrame(() => done()))),
  )
  await page.waitForFunction(() =>
    document
      .getAnimations()
      .every((animation) => !(animation instanceof CSSTransition) || animation.playState !== 'running'),
  )
}

/**
 * Runs axe-core on the page and fails on any serious or critical violation,
 * naming rule, target and summary. In the Solvista mode the visuals are hidden
 * on purpose, so only colour contrast is left out there.
 */
export async function expectNoSeriousAxe(page: Page, label: string): Promise<AxeFinding[]> {
  await settled(page)
  const present = await page.evaluate(() => typeof (window as unknown as { axe?: unknown }).axe !== 'undefined')
  if (!present) await page.addScriptTag({ content: axeSource })
  const findings = await page.evaluate(async (tags: string[]) => {
    type AxeResult = {
      violations: Array<{
        id: string
        impact: string | null
        help: string
        nodes: Array<{ target: unknown[]; failureSummary?: string }>
      }>
    }
    const axe = (window as unknown as { axe: { run(ctx: unknown, opts: unknown): Promise<AxeResult> } }).axe
    const solvista = document.documentElement.classList.contains('solvista-mode')
    const result = await axe.run(document, {
      runOnly: { type: 'tag', values: tags },
      rules: solvista ? { 'color-contrast': { enabled: false } } : {},
      resultTypes: ['violations'],
    })
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({
        rule: v.id,
        impact: v.impact ?? '',
        help: v.help,
        nodes: v.nodes.map((n) => ({ target: n.target.map(String).join(' '), summary: n.failureSummary ?? '' })),
      }))
  }, AXE_TAGS)
  const report = findings
    .flatMap((f) => f.nodes.map((n) => `[${f.impact}] ${f.rule} at ${n.target}: ${n.summary.replace(/\s+/g, ' ')}`))
    .join('\n')
  expect(findings.length, `${label}: serious or critical axe violations\n${report}`).toBe(0)
  return findings
}

export type LookPalette = 'light' | 'warm' | 'dark' | 'lightHighContrast' | 'warmHighContrast' | 'darkHighContrast'

export interface Look {
  /** Short name for messages: palette and size, or "solvista". */
  name: string
  palette: LookPalette
  fontSize: 'normal' | 'double'
  solvista: boolean
}

const PALETTE_RECORDS: Record<LookPalette, { appearanceMode: 'light' | 'warm' | 'dark'; highContrast: boolean }> = {
  light: { appearanceMode: 'light', highContrast: false },
  warm: { appearanceMode: 'warm', highContrast: false },
  dark: { appearanceMode: 'dark', highContrast: false },
  lightHighContrast: { appearanceMode: 'light', highContrast: true },
  warmHighContrast: { appearanceMode: 'warm', highContrast: true },
  darkHighContrast: { appearanceMode: 'dark', highContrast: true },
}

const PALETTES = Object.keys(PALETTE_RECORDS) as LookPalette[]

const look = (palette: LookPalette, fontSize: Look['fontSize'], solvista = false): Look => ({
  name: solvista ? 'solvista' : `${palette} ${fontSize === 'double' ? '200%' : '100%'}`,
  palette,
  fontSize,
  solvista,
})

/**
 * The looks a state is checked in. `make test`: the six palettes at 200 %,
 * light at 100 % and Solvista. With CHECK=1 (the check scripts, which must stay
 * short): the six palettes at 200 % for a view's first state, light at 200 %
 * for its other states.
 */
export function looksFor(options: { firstState?: boolean } = {}): Look[] {
  const firstState = options.firstState ?? true
  if (process.env.CHECK === '1') {
    return firstState ? PALETTES.map((p) => look(p, 'double')) : [look('light', 'double')]
  }
  return [...PALETTES.map((p) => look(p, 'double')), look('light', 'normal'), look('darkHighContrast', 'normal', true)]
}

/**
 * Stores the look's record and waits until the page shows it. By default the
 * page reloads; `inPlace` has a test page that offers `__look` apply the
 * record as its start does, keeping whatever state the page is in. A page in
 * Solvista always reloads: Solvista is left only by a reload or by the user.
 */
export async function applyLook(page: Page, wanted: Look, options: { inPlace?: boolean } = {}): Promise<void> {
  const record = { schemaVersion: 3, fontSize: wanted.fontSize, ...PALETTE_RECORDS[wanted.palette] }
  const inPlace =
    options.inPlace === true && (await page.evaluate(() => !document.documentElement.classList.contains('solvista-mode')))
  await page.evaluate(
    ({ text, inPlace }) => {
      localStorage.setItem('accessibility-settings', text)
      if (!inPlace) return
      if (!window.__look) throw new Error('this test page cannot switch looks in place')
      window.__look.reapply()
    },
    { text: JSON.stringify(record), inPlace },
  )
  if (!inPlace) await page.reload()
  const theme = record.appearanceMode
  await page.waitForFunction(
    ({ theme, double }) => {
      const root = document.documentElement
      return root.dataset.theme === theme && root.classList.contains('font-double') === double
    },
    { theme, double: wanted.fontSize === 'double' },
  )
  if (wanted.solvista) {
    // Solvista never survives a reload: it is switched on the way a user does.
    const focused = inPlace ? await page.evaluateHandle(() => document.activeElement) : null
    await page.locator('.solvista-toggle').click()
    await page.waitForFunction(() => document.documentElement.classList.contains('solvista-mode'))
    // The state was reached before the switch: the focus goes back where the state put it.
    if (focused) {
      await page.evaluate((element) => {
        if (element instanceof HTMLElement && element !== document.body && element.isConnected) element.focus()
      }, focused)
      await focused.dispose()
    }
  }
  await settled(page)
}

/**
 * Repeats `check` in every look. Each look is set through the stored settings
 * record and a reload, and `fresh` is true: `check` must bring the view to its
 * state itself. With `inPlace` (for every look, or those it picks) only the
 * first look reloads; the others are switched on the page as it is (`fresh`
 * false), so `check` only confirms the state still shows.
 */
export async function forEachLook(
  page: Page,
  check: (look: Look, fresh: boolean) => Promise<void>,
  options: { firstState?: boolean; inPlace?: boolean | ((look: Look) => boolean) } = {},
): Promise<Look[]> {
  const looks = looksFor(options)
  const switchesInPlace = typeof options.inPlace === 'function' ? options.inPlace : () => options.inPlace === true
  for (const [index, wanted] of looks.entries()) {
    const inPlace = index > 0 && switchesInPlace(wanted)
    await applyLook(page, wanted, { inPlace })
    await check(wanted, !inPlace)
  }
  return looks
}

/**
 * The time limit of a test that checks a state in every look: a look that
 * reloads the page takes a small machine in a full test run several seconds.
 * It only catches a hang.
 */
export const EVERY_LOOK_TIMEOUT_MS = 180_000

/** The looks a state's picture is kept in: light 100 %, dark 200 % and Solvista. */
export const isShotLook = (look: Look): boolean => look.name === 'light 100%' || look.name === 'dark 200%' || look.solvista

/** Keeps a picture named after `name` in the folder OSTRAFEN_E2E_SCREENSHOTS names; nothing when it is unset. */
export async function keepShot(target: Page | Locator, name: string): Promise<void> {
  const folder = process.env.OSTRAFEN_E2E_SCREENSHOTS
  if (!folder) return
  mkdirSync(folder, { recursive: true })
  await target.screenshot({ path: resolve(folder, `${name.replace(/[^a-z0-9]+/gi, '-')}.png`) })
}

/** What a look sets on the root: its theme, classes, inline variables and theme colours. */
function rootLookOf(page: Page) {
  return page.evaluate(() => {
    const root = document.documentElement
    return {
      theme: root.dataset.theme,
      classes: Array.from(root.classList).sort(),
      variables: Array.from(root.style, (name) => `${name}: ${root.style.getPropertyValue(name)}`).sort(),
      themeColors: Array.from(document.querySelectorAll('meta[name="theme-color"]'), (meta) => meta.getAttribute('content')),
    }
  })
}

/** The colours and sizes of each selector's first element, in the page or in the document of the frame `frame` selects. */
export function paintOf(page: Page, selectors: string[], frame?: string) {
  return page.evaluate(
    ({ selectors, frame }) => {
      const scope = frame ? document.querySelector<HTMLIFrameElement>(frame)?.contentDocument : document
      const paint = (element: Element | null | undefined) => {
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
      return Object.fromEntries(selectors.map((selector) => [selector, paint(scope?.querySelector(selector))]))
    },
    { selectors, frame },
  )
}

/**
 * Switches every look of `looks` in place on the page as `reach` left it and
 * holds each equal to a reload into that look brought to the same state by
 * `reach`. `lookOf` reads what the state shows beyond the root's look;
 * `afterSwitch` waits for what a switch redraws. Each look comes from the one
 * before it.
 */
export async function expectInPlaceEqualsReload(
  page: Page,
  looks: Look[],
  steps: { reach: (page: Page) => Promise<void>; lookOf: (page: Page) => Promise<unknown>; afterSwitch?: (page: Page) => Promise<void> },
): Promise<void> {
  const read = async () => ({ root: await rootLookOf(page), state: await steps.lookOf(page) })
  // The look once nothing in it changes any more.
  const steady = async () => {
    let last = await read()
    for (;;) {
      await settled(page)
      const now = await read()
      if (JSON.stringify(now) === JSON.stringify(last)) return now
      last = now
    }
  }
  await steps.reach(page)
  for (const look of looks) {
    await page.evaluate(() => ((window as unknown as { __kept?: boolean }).__kept = true))
    await applyLook(page, look, { inPlace: true })
    expect(await page.evaluate(() => (window as unknown as { __kept?: boolean }).__kept), `${look.name}: the page was reloaded`).toBe(true)
    await steps.afterSwitch?.(page)
    const inPlace = await steady()

    await applyLook(page, look)
    await steps.reach(page)
    expect(await steady(), `${look.name}: in place differs from a reload`).toEqual(inPlace)
  }
}
