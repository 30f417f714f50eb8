// Serves an in-process fetch handler (a stand-in's or fake's `.fetch`) over
// HTTP on 127.0.0.1, so a browser reaches the same behaviour units see.
import { createServer } from 'node:http'

export interface LoopbackServer {
  url: string
  port: number
  close(): Promise<void>
}

export type FetchHandler = (url: string, init: RequestInit) => Promise<Response>

/** A handler that throws drops the connection, the way a refused or broken network would look. */
export async function serveFetch(handler: FetchHandler): Promise<LoopbackServer> {
  const server = createServer(async (req, res) => {
    const chunks: Buffer[] = []
    for await (const chunk of req) chunks.push(chunk as Buffer)
    const headers = new Headers()
    for (const [name, value] of Object.entries(req.headers)) if (typeof value === 'string') headers.set(name, value)
    const gone = new AbortController()
    res.on('close', () => gone.abort())
    let response: Response
    try {
      response = await handler(`http://127.0.0.1${req.url ?? '/'}`, {
        method: req.method ?? 'GET',
        headers,
        body: chunks.length > 0 ? Buffer.concat(chunks) : undefined,
        signal: gone.signal,
      })
    } catch {
      req.socket.destroy()
      return
    }
    const out: Record<string, string> = {}
    response.headers.forEach((value, name) => (out[name] = value))
    res.writeHead(response.status, out)
    // Headers go out at once; a slow body arrives when the handler's stream gives it.
    res.flushHeaders()
    if (response.body) for await (const chunk of response.body) res.write(chunk)
    res.end()
  })
  await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve))
  const address = server.address()
  const port = typeof address === 'object' && address ? address.port : 0
  return {
    url: `http://127.0.0.1:${port}`,
    port,
    close: () =>
      new Promise<void>((resolve) => {
        server.closeAllConnections()
        server.close(() => resolve())
      }),
  }
}
