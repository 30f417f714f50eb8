// The shell's HTTP plugin for fake shells: answers "plugin:http|fetch",
// "fetch_send", "fetch_read_body" and "fetch_cancel" with a fetch function
// (a stand-in's `.fetch` in units, Node's own in e2e), within the URL scopes
// that the main window's grants give the plugin.
export const HTTP_SCOPES = ['https://*', 'http://127.0.0.1:*', 'http://localhost:*']

const scopePatterns = HTTP_SCOPES.map((glob) => new RegExp(`^${glob.replace(/[.+?^${}()|[\]\\]/g, '\\$&').replace(/\*/g, '.*')}$`))
export const inHttpScope = (url: string) => scopePatterns.some((p) => p.test(url))

interface ClientConfig {
  method?: string
  url: string
  headers?: [string, string][]
  data?: number[] | null
}

interface Pending {
  config: ClientConfig
  controller: AbortController
  response?: Response
}

export interface HostHttpOptions {
  /** Sends the request; defaults to the global fetch. */
  fetch?: (url: string, init: RequestInit) => Promise<Response>
  /** Where a granted address really goes (placeholders routed to loopback fakes). */
  rewrite?: (url: string) => string
}

export interface HostHttp {
  /** Answers one http plugin command, failing with the shell's text. */
  answer(cmd: string, args: Record<string, unknown>): Promise<unknown>
  /** The four commands as fake-shell replies. */
  replies(): Record<string, (args: Record<string, unknown>, cmd: string) => Promise<unknown>>
  /** Addresses sent, after rewriting. */
  sent: string[]
  cancelled: number[]
}

export function hostHttp(options: HostHttpOptions = {}): HostHttp {
  const send = options.fetch ?? ((url: string, init: RequestInit) => fetch(url, init))
  const pending = new Map<number, Pending>()
  const sent: string[] = []
  const cancelled: number[] = []
  let nextRid = 1

  const take = (args: Record<string, unknown>) => {
    const rid = Number(args.rid)
    const entry = pending.get(rid)
    if (!entry) throw `resource id ${rid} is invalid`
    return { rid, entry }
  }

  async function answer(cmd: string, args: Record<string, unknown>): Promise<unknown> {
    switch (cmd) {
      case 'plugin:http|fetch': {
        const config = args.clientConfig as ClientConfig
        if (!config || typeof config.url !== 'string' || !inHttpScope(config.url)) {
          throw `url not allowed on the configured scope: ${config?.url}`
        }
        const rid = nextRid++
        pending.set(rid, { config, controller: new AbortController() })
        return rid
      }
      case 'plugin:http|fetch_send': {
        const { rid, entry } = take(args)
        const target = options.rewrite ? options.rewrite(entry.config.url) : entry.config.url
        sent.push(target)
        try {
          entry.response = await send(target, {
            method: entry.config.method ?? 'GET',
            headers: entry.config.headers ?? [],
            body: entry.config.data ? new Uint8Array(entry.config.data) : undefined,
            signal: entry.controller.signal,
          })
        } catch (error) {
          pending.delete(rid)
          throw error instanceof Error ? error.message : String(error)
        }
        const headers: [string, string][] = []
        entry.response.headers.forEach((value, key) => headers.push([key, value]))
        return { status: entry.response.status, statusText: entry.response.statusText, url: entry.config.url, headers, rid }
      }
      case 'plugin:http|fetch_read_body': {
        const { rid, entry } = take(args)
        pending.delete(rid)
        if (!entry.response) throw 'the request was not sent'
        return Array.from(new Uint8Array(await entry.response.arrayBuffer()))
      }
      case 'plugin:http|fetch_cancel': {
        const rid = Number(args.rid)
        cancelled.push(rid)
        pending.get(rid)?.controller.abort()
        pending.delete(rid)
        return null
      }
      default:
        throw `Command ${cmd} not found`
    }
  }

  return {
    answer,
    sent,
    cancelled,
    replies: () =>
      Object.fromEntries(
        ['fetch', 'fetch_send', 'fetch_read_body', 'fetch_cancel'].map((c) => [
          `plugin:http|${c}`,
          (args: Record<string, unknown>, cmd: string) => answer(cmd, args),
        ]),
      ),
  }
}
