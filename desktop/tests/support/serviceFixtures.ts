// Generated inputs shared by the page-service tests, the area check and the
// benchmark: correspondents of every kind, cached messages with real-sized
// HTML bodies, and a registry of many inboxes.

/** A small deterministic generator, so runs compare. */
function random(seed: number) {
  let state = seed >>> 0
  return () => {
    state = (state * 1_664_525 + 1_013_904_223) >>> 0
    return state / 2 ** 32
  }
}

const FIRST = ['ada', 'bo', 'chidi', 'dana', 'eun-ji', 'farid', 'greta', 'hiro', 'ines', 'jonas', 'kofi', 'lena']
const LAST = ['lovelace', 'berg', 'okafor', 'marsh', 'kim', 'haddad', 'lund', 'sato', 'costa', 'weber', 'mensah', 'roth']
const DOMAINS = ['example.test', 'mail.example.org', 'uni.example.edu', 'corp.example.net']
const ALNUM = 'abcdefghijklmnopqrstuvwxyz0123456789'

export function generatedAddresses(count: number, seed = 7): { email: string; name: string }[] {
  const next = random(seed)
  const pick = <T>(list: readonly T[]) => list[Math.floor(next() * list.length)]
  const token = (n: number) => Array.from({ length: n }, () => pick([...ALNUM])).join('')
  const makers: (() => { email: string; name: string })[] = [
    () => ({ email: `${pick(FIRST)}.${pick(LAST)}@${pick(DOMAINS)}`, name: '' }),
    () => ({ email: `${pick(FIRST)}@${pick(DOMAINS)}`, name: `${pick(FIRST)} ${pick(LAST)}` }),
    () => ({ email: `${pick(FIRST)}+${token(44)}@${pick(DOMAINS)}`, name: '' }),
    () => ({ email: `bounce-${token(30)}@lists.${pick(DOMAINS)}`, name: '' }),
    () => ({ email: `no-reply@${pick(DOMAINS)}`, name: 'Service' }),
    () => ({ email: `${token(12)}@${pick(DOMAINS)}`, name: '' }),
    () => ({ email: `news@send.mcsv.net`, name: 'Weekly Newsletter' }),
    () => ({ email: `${pick(FIRST)}.${Math.floor(next() * 1e8)}@${pick(DOMAINS)}`, name: '' }),
  ]
  return Array.from({ length: count }, () => pick(makers)())
}

const WORDS = ['invoice', 'meeting', 'project', 'budget', 'travel', 'report', 'schedule', 'review', 'contract', 'update']

/** Cached inbox messages whose HTML bodies are about `htmlBytes` long. */
export function cachedMessages(count: number, htmlBytes = 5_000, seed = 11) {
  const next = random(seed)
  const pick = <T>(list: readonly T[]) => list[Math.floor(next() * list.length)]
  return Array.from({ length: count }, (_, i) => {
    // Built as parts and joined once: bodies parsed from JSON are flat strings too.
    const parts = ['<html><head><style>td { color: #333 }</style></head><body><table>']
    let length = parts[0].length
    while (length < htmlBytes) {
      const cell = `<tr><td class="c">${pick(WORDS)} &amp; ${pick(WORDS)} no.&nbsp;${i}</td><td>${pick(WORDS)}</td></tr>`
      parts.push(cell)
      length += cell.length
    }
    parts.push('<script>track("pixel")</script></table></body></html>')
    const html = parts.join('')
    return {
      id: `m-${i}`,
      subject: `${pick(WORDS)} ${pick(WORDS)} ${i}`,
      from: `${pick(FIRST)} ${pick(LAST)} <${pick(FIRST)}@${pick(DOMAINS)}>`,
      to: 'me@example.test',
      cc: '',
      bcc: '',
      snippet: `${pick(WORDS)} ${pick(WORDS)}`,
      body_text: '',
      body_html: html,
      is_unread: i % 4 === 0,
    }
  })
}

/** A stored registry of `count` inboxes of mixed providers, with calendar choices. */
export function registryOf(count: number) {
  const providers = ['gmail', 'outlook_graph', 'icloud', 'yahoo', 'other', 'apple_mail']
  const accounts = Array.from({ length: count }, (_, i) => {
    const provider = providers[i % providers.length]
    const email = `inbox${i}@example.test`
    return { id: `${provider}:${email}`, userEmail: email, provider, token: `tok-${i}`, sessionId: `s-${i}`, addedAt: i, lastUsedAt: i, displayOrder: i }
  })
  return {
    activeAccountId: accounts[3].id,
    defaultMailboxId: '__all_inboxes__',
    defaultSendFromMailboxId: accounts[1].id,
    accounts,
    calendarSyncEnabled: true,
    calendarTargetAccountId: accounts[0].id,
    googleCalendarTargetId: 'primary',
    calendarTargetsByAccount: Object.fromEntries(accounts.slice(0, 6).map((a) => [a.id, ` cal-${a.id} `])),
    calendarInviteSourceAccountIds: accounts.slice(1, 8).map((a) => a.id),
  }
}
