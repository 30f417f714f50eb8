import { afterEach, beforeEach, expect, it, vi } from 'vitest'
import { errorText, raceWithTimeout } from '../../../src/platform/raceWithTimeout'

beforeEach(() => vi.useFakeTimers())
afterEach(() => vi.useRealTimers())

it('gives the result in time, the message after the limit, and never cancels the operation', async () => {
  let finished = false
  const slow = new Promise<string>((resolve) => setTimeout(() => resolve('late'), 2_000)).then((v) => {
    finished = true
    return v
  })
  const quick = new Promise<string>((resolve) => setTimeout(() => resolve('early'), 10))
  const raced = raceWithTimeout(slow, 1_200, 'Probe x timed out after 1200ms')
  const outcome = expect(raced).rejects.toThrow('Probe x timed out after 1200ms')
  const inTime = raceWithTimeout(quick, 1_200, 'unused')
  await vi.advanceTimersByTimeAsync(1_200)
  await outcome
  expect(await inTime).toBe('early')
  expect(finished).toBe(false)
  await vi.advanceTimersByTimeAsync(800)
  expect(finished).toBe(true)
  expect(vi.getTimerCount()).toBe(0)
})

it.each<[unknown, string]>([
  [new Error('boom'), 'boom'],
  ['shell text', 'shell text'],
  [{ message: 'from an object' }, 'from an object'],
  [42, '42'],
])('reads the text of %s', (thrown, text) => {
  expect(errorText(thrown)).toBe(text)
})
