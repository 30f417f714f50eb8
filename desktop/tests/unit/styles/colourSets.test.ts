// Reads the colour sets out of the stylesheet itself and checks what users
// read against what it is drawn on.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { defaultPalette, normalizeAppearanceSettings, type ColorPalette, type PaletteId } from '@/a11y/accessibilitySettings'
import { paletteVariables } from '@/a11y/useAccessibility'

const css = readFileSync(resolve(import.meta.dirname, '../../../src/styles/app.css'), 'utf8')

function declarations(selector: string): Record<string, string> {
  const start = css.indexOf(`\n${selector} {`)
  if (start < 0) throw new Error(`no block ${selector}`)
  const body = css.slice(css.indexOf('{', start) + 1, css.indexOf('\n}', start))
  const result: Record<string, string> = {}
  for (const match of body.matchAll(/(--[\w-]+)\s*:\s*([^;]+);/g)) result[match[1]] = match[2].trim()
  return result
}

const ROOT = ':root'
const WARM = ':root.warm-mode'
const DARK = ':root.dark-mode'
const SETS: Record<PaletteId, { blocks: string[]; highContrast: boolean }> = {
  light: { blocks: [ROOT], highContrast: false },
  warm: { blocks: [ROOT, WARM], highContrast: false },
  dark: { blocks: [ROOT, DARK], highContrast: false },
  lightHighContrast: { blocks: [ROOT, ':root.high-contrast-mode:not(.dark-mode):not(.warm-mode)'], highContrast: true },
  warmHighContrast: { blocks: [ROOT, WARM, ':root.warm-mode.high-contrast-mode'], highContrast: true },
  darkHighContrast: { blocks: [ROOT, DARK, ':root.dark-mode.high-contrast-mode'], highContrast: true },
}

/** The properties in force for a palette: the sheet's sets, then the inline palette. */
function resolvedSet(id: PaletteId, palette: ColorPalette = defaultPalette(id)): Record<string, string> {
  const set = Object.assign({}, ...SETS[id].blocks.map(declarations))
  return { ...set, ...paletteVariables(palette, id, SETS[id].highContrast) }
}

type Rgba = [number, number, number, number]

function parseColour(text: string): Rgba {
  const hex = text.match(/^#([0-9a-f]{3}|[0-9a-f]{6})$/i)
  if (hex) {
    const digits = hex[1].length === 3 ? [...hex[1]].map((d) => d + d).join('') : hex[1]
    return [0, 2, 4].map((i) => parseInt(digits.slice(i, i + 2), 16)).concat(1) as Rgba
  }
  const rgba = text.match(/^rgba?\(([^)]+)\)$/)
  if (rgba) {
    const [r, g, b, a = '1'] = rgba[1].split(',').map((part) => part.trim())
    return [Number(r), Number(g), Number(b), Number(a)]
  }
  throw new Error(`cannot read colour ${text}`)
}

/** color-mix in sRGB: `share` of the first colour, the rest of the second. */
function mixColours(first: string, share: number, second: string): string {
  const [a, b] = [parseColour(first), parseColour(second)]
  return `rgb(${[0, 1, 2].map((i) => a[i] * share + b[i] * (1 - share)).join(', ')})`
}

function over(top: Rgba, bottom: Rgba): Rgba {
  const a = top[3]
  return [0, 1, 2].map((i) => top[i] * a + bottom[i] * (1 - a)).concat(1) as Rgba
}

function luminance([r, g, b]: Rgba): number {
  const channel = (v: number) => {
    const s = v / 255
    return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4
  }
  return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b)
}

export function contrastRatio(foreground: string, background: string, base = '#ffffff'): number {
  const bg = over(parseColour(background), parseColour(base))
  const fg = over(parseColour(foreground), bg)
  const [hi, lo] = [luminance(fg), luminance(bg)].sort((x, y) => y - x)
  return (hi + 0.05) / (lo + 0.05)
}

// Text colour → the backgrounds it is read on.
const PAIRS: Array<[string, string[]]> = [
  ['--text-primary', ['--bg-primary', '--bg-secondary', '--bg-tertiary', '--hover-email-bg', '--card-bg', '--input-bg']],
  ['--text-secondary', ['--bg-primary', '--bg-secondary', '--bg-tertiary', '--hover-email-bg', '--card-bg']],
  ['--text-tertiary', ['--bg-primary', '--bg-secondary', '--bg-tertiary', '--hover-email-bg']],
  ['--text-muted', ['--bg-primary', '--bg-secondary', '--bg-tertiary', '--hover-email-bg', '--input-bg']],
  ['--list-email-sender-text', ['--list-email-row-bg', '--hover-email-bg']],
  ['--list-email-subject-text', ['--list-email-row-bg', '--hover-email-bg']],
  ['--list-email-preview-text', ['--list-email-row-bg', '--hover-email-bg']],
  ['--list-email-time-text', ['--list-email-row-bg', '--hover-email-bg', '--bg-primary', '--bg-secondary', '--bg-tertiary']],
  ['--selected-email-sender-text', ['--selected-email-bg', '--active-bg']],
  ['--selected-email-subject-text', ['--selected-email-bg', '--active-bg']],
  ['--selected-email-preview-text', ['--selected-email-bg', '--active-bg']],
  ['--selected-email-time-text', ['--selected-email-bg', '--active-bg']],
  ['--selected-text', ['--selected-bg', '--high-contrast-selected-bg']],
  ['--selection-text', ['--selection-bg']],
  ['--status-success-color', ['--status-success-bg']],
  ['--status-error-color', ['--status-error-bg']],
  ['--status-warning-color', ['--status-warning-bg']],
  ['--status-info-color', ['--status-info-bg']],
  ['--link-text', ['--bg-primary', '--bg-secondary', '--bg-tertiary', '--card-bg']],
  ['--link-hover-text', ['--bg-primary', '--bg-secondary', '--bg-tertiary', '--card-bg']],
]

describe('colour sets of the stylesheet', () => {
  const rows = (Object.keys(SETS) as PaletteId[]).flatMap((id) =>
    PAIRS.flatMap(([text, backgrounds]) => backgrounds.map((bg) => [id, text, bg] as const)),
  )

  // A record stored without `appearance` gives every palette the light accent.
  const legacyPalettes = normalizeAppearanceSettings({}).palettes
  const linkRows = (Object.keys(SETS) as PaletteId[]).flatMap((id) =>
    PAIRS.filter(([text]) => text.startsWith('--link')).flatMap(([text, backgrounds]) =>
      backgrounds.map((bg) => [`${id} with the light accent`, text, bg, id] as const),
    ),
  )
  const allRows = [...rows.map(([id, text, bg]) => [id, text, bg, id] as const), ...linkRows]

  it.each(allRows)('%s: %s on %s reaches 4.5:1', (label, text, bg, id) => {
    const set = resolvedSet(id, label === id ? defaultPalette(id) : legacyPalettes[id])
    const value = (name: string): string => {
      const v = set[name]
      if (!v) throw new Error(`${name} is not declared for ${id}`)
      if (v.startsWith('var(')) return value(v.slice(4, -1))
      const mix = v.match(/^color-mix\(in srgb, var\((--[\w-]+)\) (\d+)%, (#[0-9a-f]+)\)$/i)
      return mix ? mixColours(value(mix[1]), Number(mix[2]) / 100, mix[3]) : v
    }
    const ratio = contrastRatio(value(text), value(bg), value('--bg-primary'))
    expect(ratio, `${value(text)} on ${value(bg)}`).toBeGreaterThanOrEqual(4.5)
  })

  it('declares the sign-in close button background and keeps the palette-written values in step', () => {
    expect(declarations(ROOT)['--bg-elevated']).toBe('var(--bg-secondary)')
    // Before the settings module writes its palette (and in its absence) the sheet's own values show.
    for (const id of Object.keys(SETS) as PaletteId[]) {
      const sheet = Object.assign({}, ...SETS[id].blocks.map(declarations))
      const inline = paletteVariables(defaultPalette(id), id, SETS[id].highContrast)
      const names = ['--selected-email-bg', '--selected-email-time-text', '--hover-email-bg', '--focus-color']
      if (!SETS[id].highContrast) names.push('--list-email-time-text', '--list-email-preview-text')
      for (const name of names) expect(parseColour(sheet[name]), `${id} ${name}`).toEqual(parseColour(inline[name]))
    }
  })
})
