/**
 * Races `operation` against a timer. The operation is never cancelled: it
 * keeps running after the timer wins, and its late result is dropped.
 */
export function raceWithTimeout<T>(operation: Promise<T>, ms: number, message: string): Promise<T> {
  let timer: ReturnType<typeof setTimeout> | undefined
  const timeout = new Promise<never>((_, reject) => {
    timer = setTimeout(() => reject(new Error(message)), ms)
  })
  return Promise.race([operation, timeout]).finally(() => clearTimeout(timer))
}

/** Text of a failure, whatever was thrown (the shell rejects with plain strings). */
export function errorText(error: unknown): string {
  if (error instanceof Error) return error.message
  if (typeof error === 'string') return error
  if (error && typeof error === 'object' && 'message' in error) return String((error as { message: unknown }).message)
  return String(error)
}
