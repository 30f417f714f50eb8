// The shared list of requested features on the vendor's administration
// service, reached through the mail API service's three client-sync routes,
// and the support address the Support tab writes to.
import { getAccountSession } from '../account/productAccountState'
import { getMailToken, mailApiBase } from '../api/mailApi'

export interface SupportFeature {
  id: number
  title: string
  description: string
  voteCount: number
  viewerHasVoted: boolean
}

const DEFAULT_SUPPORT_ADDRESS = 'support@ostrafen.app'

/** The support address of this build. */
export function supportAddress(): string {
  const configured = (import.meta.env as unknown as Record<string, unknown>).VITE_OSTRAFEN_SUPPORT_EMAIL
  return typeof configured === 'string' && configured.trim() ? configured.trim() : DEFAULT_SUPPORT_ADDRESS
}

export const SUPPORT_SUBJECT = 'Ostrafen support request'
export const FEEDBACK_SUBJECT = 'Ostrafen feedback'

export function supportMailLink(subject: string, address = supportAddress()): string {
  return `mailto:${address}?subject=${encodeURIComponent(subject)}`
}

/** An address as a screen reader should say it: "help at example dot test". */
export function spokenMailAddress(address: string): string {
  return address.replace(/@/g, ' at ').replace(/\./g, ' dot ').replace(/\s+/g, ' ').trim()
}

export const SUPPORT_TEXTS = {
  noCredential: 'Sign in to Ostrafen to sync feature requests across devices.',
  createMissing: 'Support feature request was not returned.',
  voteMissing: 'Updated support feature request was not returned.',
} as const

/** Whose name the routes are sent in: the mail session, else the product account. */
export function supportCredential(productAccountToken?: string | null): string {
  const mail = (getMailToken() ?? '').trim()
  if (mail) return mail
  return (productAccountToken ?? '').trim() || (getAccountSession()?.token ?? '').trim()
}

/** The one text of a refused reply: its `detail`, else the body, else the status. */
export function supportFailureText(status: number, body: string): string {
  try {
    const parsed = JSON.parse(body) as unknown
    if (parsed && typeof parsed === 'object' && 'detail' in parsed) {
      const detail = (parsed as { detail: unknown }).detail
      if (typeof detail === 'string' && detail.trim()) return detail.trim()
    }
  } catch {
    // Not JSON: the body speaks for itself.
  }
  return body || `HTTP ${status}`
}

export interface SupportFeatureClient {
  listSupportFeatures(): Promise<SupportFeature[]>
  createSupportFeature(input: { title: string; description: string }): Promise<SupportFeature>
  voteSupportFeature(featureId: number, upvoted: boolean): Promise<SupportFeature>
}

/**
 * The routes with the credential `productAccountToken()` completes. No time
 * limit: a hung request stays hung, the tab keeps saying it is loading.
 */
export function supportFeatureClient(
  productAccountToken: () => string | null | undefined = () => null,
  send: typeof fetch = (...args) => fetch(...args),
): SupportFeatureClient {
  async function call(path: string, init: { method?: string; body?: unknown } = {}): Promise<Record<string, unknown>> {
    const credential = supportCredential(productAccountToken())
    if (!credential) throw new Error(SUPPORT_TEXTS.noCredential)
    const response = await send(`${mailApiBase()}/client-sync/support${path}`, {
      method: init.method ?? 'GET',
      headers: { 'Content-Type': 'application/json', Authorization: `Bearer ${credential}` },
      body: init.body === undefined ? undefined : JSON.stringify(init.body),
    })
    const text = await response.text()
    if (!response.ok) throw new Error(supportFailureText(response.status, text))
    try {
      const parsed = JSON.parse(text) as unknown
      return parsed && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : {}
    } catch {
      return {}
    }
  }

  const featureOf = (reply: Record<string, unknown>, missing: string): SupportFeature => {
    const feature = reply.feature
    if (!feature || typeof feature !== 'object') throw new Error(missing)
    return feature as SupportFeature
  }

  return {
    async listSupportFeatures() {
      const reply = await call('/features')
      return Array.isArray(reply.features) ? (reply.features as SupportFeature[]) : []
    },
    async createSupportFeature(input) {
      const reply = await call('/features', { method: 'POST', body: { title: input.title, description: input.description } })
      return featureOf(reply, SUPPORT_TEXTS.createMissing)
    },
    async voteSupportFeature(featureId, upvoted) {
      const reply = await call(`/features/${encodeURIComponent(String(featureId))}/vote`, {
        method: 'POST',
        body: { upvoted },
      })
      return featureOf(reply, SUPPORT_TEXTS.voteMissing)
    },
  }
}

// ------------------------------------------------------------------ texts

export const voteLine = (count: number) => `${count} user vote${count === 1 ? '' : 's'}`

export const loadedAnnouncement = (count: number) => `${count} support feature request${count === 1 ? '' : 's'} loaded.`

export function voteButtonText(feature: SupportFeature, saving: boolean): string {
  if (saving) return 'Saving...'
  return feature.viewerHasVoted ? 'Upvoted' : 'Upvote'
}

export function voteButtonName(feature: SupportFeature): string {
  const line = voteLine(feature.voteCount)
  return feature.viewerHasVoted
    ? `Remove your vote for ${feature.title}. ${line}.`
    : `Upvote ${feature.title}. ${line}.`
}

export function voteAnnouncement(feature: SupportFeature): string {
  const line = voteLine(feature.voteCount)
  return feature.viewerHasVoted
    ? `Added your vote for ${feature.title}. ${line}.`
    : `Removed your vote for ${feature.title}. ${line}.`
}

export const FEATURES_SHOWN_AT_FIRST = 5
export const FEATURES_PAGE_STEP = 10
export const FEATURE_RELOAD_MS = 30_000
export const IDEA_TITLE_MIN = 4
export const IDEA_TITLE_MAX = 140
export const IDEA_DETAILS_MAX = 600

/** How many are shown after "Show 10 more". */
export const shownAfterMore = (shown: number, total: number) => Math.min(total, shown + FEATURES_PAGE_STEP)
