// Runs a web benchmark by name (or "all"); each prints
// "<name> p50=<ms> p95=<ms> budget=<ms> judged=<p50|p95> ratio=<judged/budget>"
// per figure and the run fails when any ratio is above 1.
import { spawnSync } from 'node:child_process'
import { readdirSync } from 'node:fs'
import { dirname, join } from 'node:path'
import { fileURLToPath } from 'node:url'
import { runnerImport } from 'vite'

const here = dirname(fileURLToPath(import.meta.url))
const available = readdirSync(here)
  .filter((f) => f.endsWith('.bench.ts'))
  .map((f) => f.slice(0, -'.bench.ts'.length))
  .sort()

const name = process.argv[2]
if (!name || (name !== 'all' && !available.includes(name))) {
  console.error(`usage: node bench/run.mjs <${[...available, 'all'].join('|')}>`)
  process.exit(2)
}

// "all" gives each benchmark a Node process of its own: the heap and the
// compiled code an earlier benchmark leaves behind would weigh on the
// figures of the next one.
if (name === 'all') {
  const statuses = available.map(
    (bench) => spawnSync(process.execPath, [fileURLToPath(import.meta.url), bench], { stdio: 'inherit' }).status,
  )
  process.exit(statuses.every((status) => status === 0) ? 0 : 1)
}

let failed = false
const { module } = await runnerImport(join(here, `${name}.bench.ts`), { configFile: false, logLevel: 'error' })
try {
  const figures = await module.run()
  for (const f of figures) {
    // Figures judge their median unless they ask for the tail (stats.ts figure()).
    const judged = f.judged === 95 ? 'p95' : 'p50'
    const ratio = f[judged] / f.budget
    console.log(
      `${f.name} p50=${f.p50.toFixed(1)}ms p95=${f.p95.toFixed(1)}ms budget=${f.budget} judged=${judged} ratio=${ratio.toFixed(2)}`,
    )
    if (ratio > 1) failed = true
  }
} catch (error) {
  console.error(`${name}: ${error instanceof Error ? error.stack : error}`)
  failed = true
}
process.exit(failed ? 1 : 0)
