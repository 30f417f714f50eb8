import { afterAll, beforeAll, describe, expect, it } from 'vitest'
import { NO_SERVICE_REASON, postwardenBinary, servePageFrom, startPostwarden, type RunningService } from '../support/realService'
import {
  SIDECAR_BUILD_MARKER,
  ensureBrowserApiReachable,
  sidecarCompatibilityProblem,
  useMailApi,
} from '../../src/api/mailApi'

const binary = postwardenBinary()

describe.skipIf(!binary)(binary ? 'mail API client against the real service' : `SKIPPED, ${NO_SERVICE_REASON}`, () => {
  let service: RunningService

  beforeAll(async () => {
    service = await startPostwarden()
    servePageFrom(service)
  })

  afterAll(async () => {
    await service?.stop()
  })

  it('reaches the service and passes its errors on as "HTTP <status>: <body>"', async () => {
    await ensureBrowserApiReachable()
    const client = useMailApi()
    const identity = await client.apiRequest<Record<string, unknown>>('/sidecar-id')
    expect(identity).toMatchObject({ service: 'ostrafen-sidecar', marker: SIDECAR_BUILD_MARKER, port: service.port })
    await expect(client.apiRequest('/no-such-route')).rejects.toThrow('HTTP 404: {"detail":"Not Found"}')
    expect(client.error.value).toBe('HTTP 404: {"detail":"Not Found"}')
    expect(client.isLoading.value).toBe(false)
  })

  it('reads the feature flags', async (ctx) => {
    // The feature route lands with the attachments and sync work of the service;
    // until then the service answers it with the framework's 404.
    const probe = await fetch(`${service.url}/api/features`)
    if (probe.status === 404) {
      // Still never fails: the defaults stand in.
      expect((await useMailApi().checkFeatures()).version).toBeNull()
      console.warn('SKIPPED: this postwarden build does not serve /api/features yet')
      ctx.skip('this postwarden build does not serve /api/features yet')
    }
    const client = useMailApi()
    const features = await client.checkFeatures()
    expect(features.version).toBe('2.0.0')
    expect(features.supported_providers).toContain('outlook')
    expect(client.features.value).toEqual(features)
  })

  it('refuses a service from the build tree in the desktop verdict, naming its pid', async () => {
    const reply = (await (await fetch(`${service.url}/api/sidecar-id`)).json()) as Record<string, unknown>
    expect(reply.packaged).toBe(false)
    expect(sidecarCompatibilityProblem(reply)).toBe(
      `A development Ostrafen sidecar is already using port 8009 (pid ${service.pid}). Quit the debug sidecar before opening the production app.`,
    )
  })
})
