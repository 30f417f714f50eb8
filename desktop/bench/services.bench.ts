// Page services on their hot paths, in Node: the sender filter over a large
// address book, local search over a cached inbox, and registry cleaning.
import { normalizeInboxAccountRegistry } from '../src/services/inboxRegistry'
import { messageMatchesQuery, normalizeSearchQuery } from '../src/services/localSearch'
import { isNormalCorrespondentContact } from '../src/services/senderFilter'
import { cachedMessages, generatedAddresses, registryOf } from '../tests/support/serviceFixtures'
import { figure, type Figure } from './stats'

const RUNS = 21

function sample(runs: number, body: () => void): number[] {
  const samples: number[] = []
  for (let i = 0; i < runs; i++) {
    const started = performance.now()
    body()
    samples.push(performance.now() - started)
  }
  return samples
}

export async function run(): Promise<Figure[]> {
  const addresses = generatedAddresses(10_000)
  let kept = 0
  const filter = sample(RUNS, () => {
    kept = addresses.filter((a) => isNormalCorrespondentContact(a.email, a.name)).length
  })
  if (kept === 0) throw new Error('the filter kept nobody')

  // A fresh pool per query: the first search of a pool reads every HTML body;
  // later ones of the same pool reuse its text.
  const queries = ['alice invoice', 'budget review 42', 'nothing-matches-this', 'travel', 'contract &']
  const firstSearch: number[] = []
  const pools = Array.from({ length: RUNS }, (_, i) => cachedMessages(1_000, 5_000, i + 1))
  for (let i = 0; i < RUNS; i++) {
    const pool = pools[i]
    const query = normalizeSearchQuery(queries[i % queries.length])
    const started = performance.now()
    pool.filter((m) => messageMatchesQuery(m, query))
    firstSearch.push(performance.now() - started)
  }
  const pool = cachedMessages(1_000)
  const repeatSearch = sample(RUNS, () => void pool.filter((m) => messageMatchesQuery(m, 'nothing-matches-this')))

  const stored = registryOf(20)
  const registry = sample(RUNS * 50, () => void normalizeInboxAccountRegistry(stored))

  return [
    figure('services.filter-10k', filter, 50),
    figure('services.search-1k-first', firstSearch, 50),
    figure('services.search-1k-repeat', repeatSearch, 50),
    figure('services.registry-20', registry, 0.2),
  ]
}
