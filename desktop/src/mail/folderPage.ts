// The one owner of asking the service for a page of a folder or a search.
// The service answers a page on three routes: the unified one of the signed-in
// mail session, the provider's own folder and search routes, and the route of
// a named account session. Every caller builds its requests here and picks the
// routes it tries, in its own order.
import { apiRequest, providerApiPrefix } from '../api/mailApi'
import { errorText } from '../platform/raceWithTimeout'
import type { MessagePage } from './mailboxTypes'

export const MISSING_SESSION_TEXT = 'That inbox is missing its auth token and session. Reconnect it and try again.'

/** The folders the providers' own routes serve by name. */
const PROVIDER_FOLDER_ROUTES = new Set(['inbox', 'sent', 'drafts', 'starred', 'unread', 'spam'])

export interface PageRequest {
  contextType?: 'folder' | 'query'
  /** Empty: the service's own choice (the inbox). */
  folder: string
  query?: string
  maxResults: number
  pageToken?: string | null
}

export type PageRoute = 'provider' | 'unified' | 'session'

/** Whose page: a mail session's token, its session id, its provider. */
export interface PageAccount {
  token?: string | null
  sessionId?: string | null
  provider?: string
}

function pageQuery(request: PageRequest): URLSearchParams {
  const query = new URLSearchParams({ context_type: request.contextType ?? 'folder' })
  if (request.folder) query.set('folder', request.folder)
  query.set('query', request.query ?? '')
  query.set('max_results', String(request.maxResults))
  if (request.pageToken) query.set('page_token', request.pageToken)
  return query
}

/** The signed-in session's route; a token names another session. */
export function unifiedPageEndpoint(request: PageRequest): string {
  return `/sidecar/mailbox/messages?${pageQuery(request)}`
}

/** A named account session's route. */
export function sessionPageEndpoint(sessionId: string, request: PageRequest): string {
  return `/sidecar/auth/accounts/${encodeURIComponent(sessionId)}/messages?${pageQuery(request)}`
}

/** The provider's route: the folder's own, or its search. */
export function providerPageEndpoint(request: PageRequest, provider?: string): string {
  const prefix = providerApiPrefix(provider)
  if ((request.contextType ?? 'folder') === 'folder') {
    const query = new URLSearchParams({ max_results: String(request.maxResults) })
    if (request.pageToken) query.set('page_token', request.pageToken)
    return `${prefix}/${encodeURIComponent(request.folder)}?${query}`
  }
  const query = new URLSearchParams({ query: request.query ?? '', max_results: String(request.maxResults) })
  if (request.folder) query.set('folder', request.folder)
  if (request.pageToken) query.set('page_token', request.pageToken)
  return `${prefix}/messages?${query}`
}

const ROUTE_NAMES: Record<PageRoute, string> = { provider: 'Provider folder', unified: 'Unified mailbox', session: 'Account session' }

function usable(route: PageRoute, account: PageAccount, request: PageRequest): boolean {
  if (route === 'session') return Boolean(account.sessionId)
  if (!account.token) return false
  return route === 'unified' || ((request.contextType ?? 'folder') === 'folder' && PROVIDER_FOLDER_ROUTES.has(request.folder))
}

function ask(route: PageRoute, account: PageAccount, request: PageRequest): Promise<MessagePage> {
  if (route === 'session') return apiRequest<MessagePage>(sessionPageEndpoint(account.sessionId!, request))
  const endpoint = route === 'unified' ? unifiedPageEndpoint(request) : providerPageEndpoint(request, account.provider)
  return apiRequest<MessagePage>(endpoint, { authToken: account.token })
}

/**
 * One account's page through the listed routes in order, each where the
 * account can use it (the provider's by name only for its own folders). A
 * failure moves on to the next route; the last listed route's failure is
 * thrown. With no route that answers, the inbox lacks what it needs.
 */
export async function fetchAccountPage(account: PageAccount, request: PageRequest, routes: readonly PageRoute[]): Promise<MessagePage> {
  for (const [index, route] of routes.entries()) {
    if (!usable(route, account, request)) continue
    if (index === routes.length - 1) return ask(route, account, request)
    try {
      return await ask(route, account, request)
    } catch (failure) {
      console.debug(`[EmailStore] ${ROUTE_NAMES[route]} route skipped:`, errorText(failure))
    }
  }
  throw new Error(MISSING_SESSION_TEXT)
}
