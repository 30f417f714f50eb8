// The build rewrites the mail cleaner's argument-copying helper (see
// vite.config.ts): the rewrite must find it in the installed DOMPurify, and
// the rewritten helper must hand every argument on as the original does.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { describe, expect, it } from 'vitest'
import { cleanerRestArguments, UNAPPLY_LOOP } from '../../../vite.config'

const SOURCE = resolve(import.meta.dirname, '../../../node_modules/dompurify/dist/purify.es.mjs')

type Transform = (this: { warn(message: string): void }, code: string, id: string) => { code: string } | null

function rewrite(code: string, id = SOURCE) {
  const warnings: string[] = []
  const out = (cleanerRestArguments().transform as Transform).call({ warn: (m) => warnings.push(m) }, code, id)
  return { out, warnings }
}

describe('build rewrite of the cleaner helper', () => {
  it('finds the loop in the installed DOMPurify and keeps every argument', () => {
    const { out, warnings } = rewrite(readFileSync(SOURCE, 'utf8'))
    expect(warnings).toEqual([])
    expect(out!.code).not.toMatch(UNAPPLY_LOOP)
    const helper = /function unapply\(func\) \{[\s\S]*?\n\}/.exec(out!.code)![0]
    expect(helper).not.toContain('arguments')
    const unapply = new Function('apply', `${helper}\nreturn unapply`)(Reflect.apply) as (f: unknown) => (...a: unknown[]) => unknown
    expect(unapply(String.prototype.replace)('a-b-c', /-/g, '+')).toBe('a+b+c')
    expect(unapply(Array.prototype.slice)([1, 2, 3], 1, 2)).toEqual([2])
    expect(unapply(String.prototype.trim)('  x  ')).toBe('x')
  })

  it('leaves other modules alone and warns when the loop is gone', () => {
    expect(rewrite('function unapply(func) {}', '/src/other.ts').out).toBeNull()
    const { out, warnings } = rewrite('function unapply(func) { return (t, ...a) => apply(func, t, a) }')
    expect(out).toBeNull()
    expect(warnings).toHaveLength(1)
  })
})
