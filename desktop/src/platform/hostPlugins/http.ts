import { invokePlugin } from './invokePlugin'

interface FetchSendResult {
  status: number
  statusText: string
  url: string
  headers: [string, string][]
  rid: number
}

async function bodyBytes(body: BodyInit | null | undefined): Promise<number[] | null> {
  if (body == null) return null
  const buffer = await new Response(body).arrayBuffer()
  return Array.from(new Uint8Array(buffer))
}

/**
 * fetch() through the shell's HTTP plugin, for addresses the page itself may
 * not reach. Aborting sends the plugin's cancel for the running request.
 */
export async function fetch(input: string | URL, init: RequestInit = {}): Promise<Response> {
  const signal = init.signal
  if (signal?.aborted) throw signal.reason ?? new DOMException('This operation was aborted', 'AbortError')
  const headers = [...new Headers(init.headers).entries()]
  const rid = await invokePlugin<number>('http', 'fetch', {
    clientConfig: {
      method: (init.method ?? 'GET').toUpperCase(),
      url: String(input),
      headers,
      data: await bodyBytes(init.body),
    },
  })
  const onAbort = () => void invokePlugin('http', 'fetch_cancel', { rid }).catch(() => undefined)
  signal?.addEventListener('abort', onAbort, { once: true })
  try {
    const sent = await invokePlugin<FetchSendResult>('http', 'fetch_send', { rid })
    const raw = await invokePlugin<ArrayBuffer | number[]>('http', 'fetch_read_body', { rid: sent.rid })
    const bytes = raw instanceof ArrayBuffer ? new Uint8Array(raw) : Uint8Array.from(raw)
    const nullBody = [101, 204, 205, 304].includes(sent.status)
    const response = new Response(nullBody ? null : bytes, {
      status: sent.status,
      statusText: sent.statusText,
      headers: sent.headers,
    })
    Object.defineProperty(response, 'url', { value: sent.url })
    return response
  } finally {
    signal?.removeEventListener('abort', onAbort)
  }
}
