// A promise the test settles itself, to hold a call open at a chosen point.
export interface Deferred<T> {
  promise: Promise<T>
  resolve(value: T): void
  reject(error: unknown): void
}

export function deferred<T>(): Deferred<T> {
  let resolve!: (value: T) => void
  let reject!: (error: unknown) => void
  const promise = new Promise<T>((res, rej) => {
    resolve = res
    reject = rej
  })
  return { promise, resolve, reject }
}

/** Options for `vi.waitFor` on work that crosses real turns (module loads,
 * plugin calls): its 1 s default is too short beside a full parallel test run,
 * and the wait still ends as soon as the condition holds. */
export const WAIT = { timeout: 10_000 }
