export type JudgedPercentile = 50 | 95

export interface Figure {
  name: string
  p50: number
  p95: number
  budget: number
  /** The percentile held against the budget. */
  judged: JudgedPercentile
}

export function percentile(samples: number[], p: number): number {
  const sorted = [...samples].sort((a, b) => a - b)
  const rank = Math.min(sorted.length - 1, Math.max(0, Math.ceil((p / 100) * sorted.length) - 1))
  return sorted[rank]
}

/** Budgets are judged at the median unless a figure asks for its tail (keyboard budgets do). */
export function figure(name: string, samples: number[], budget: number, judged: JudgedPercentile = 50): Figure {
  return { name, p50: percentile(samples, 50), p95: percentile(samples, 95), budget, judged }
}

