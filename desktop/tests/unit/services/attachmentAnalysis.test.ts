import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { setMailToken } from '../../../src/api/mailApi'
import {
  ATTACHMENT_AI_CACHE_PREFIX,
  attachmentStatusLine,
  combineVisualItems,
  combinedStatusLine,
  createAttachmentAnalysis,
  offersDescription,
  writeCachedAnalysis,
  type AnalysedMessage,
  type AnalysisResult,
} from '../../../src/services/attachmentAnalysis'
import { detectVisualContent, type VisualSource } from '../../../src/services/visualContent'
import { MailApiStandIn } from '../../support/mailApiStandIn'

const PDF = { filename: 'report.pdf', mime_type: 'application/pdf', attachment_id: 'att-1' }
const SCAN = { filename: 'scan.png', mime_type: 'image/png', attachment_index: 1 }

let standIn: MailApiStandIn
let message: AnalysedMessage | null
let alert: ReturnType<typeof vi.fn>
let announce: ReturnType<typeof vi.fn>

function analysis(storage: () => Storage | null = () => localStorage) {
  return createAttachmentAnalysis({ message: () => message, folder: () => 'inbox', alert, announce, storage, now: () => 5_000 })
}

beforeEach(() => {
  localStorage.clear()
  standIn = new MailApiStandIn({ messagesPerFolder: 1 })
  vi.stubGlobal('fetch', standIn.fetch)
  setMailToken(standIn.addSession('ada@example.test').token)
  standIn.addAttachment({
    message_id: 'm1',
    attachment_id: 'att-1',
    filename: 'report.pdf',
    mime_type: 'application/pdf',
    bytes: new Uint8Array([37, 80, 68, 70]),
    analysis: { description: 'A report.', summary: 'Sales rose.', transcript: 'Q1 sales rose by 4%.' },
  })
  message = { id: 'm1', attachments: [PDF, SCAN] }
  alert = vi.fn()
  announce = vi.fn()
})

afterEach(() => {
  vi.unstubAllGlobals()
  vi.restoreAllMocks()
})

const analyses = () => standIn.requestsTo('/api/attachments/analyze')
const storedDescriptions = () =>
  Array.from({ length: localStorage.length }, (_, i) => localStorage.key(i)).filter((k) => k?.startsWith(ATTACHMENT_AI_CACHE_PREFIX))

describe('attachment descriptions', () => {
  it('sends one request for two presses and switches to the transcript without another', async () => {
    const ai = analysis()
    await Promise.all([ai.pressAttachment(PDF, 0, 'overview'), ai.pressAttachment(PDF, 0, 'overview')])
    expect(analyses()).toHaveLength(1)
    expect(JSON.parse(analyses()[0].body)).toEqual({ message_id: 'm1', attachment_id: 'att-1', attachment_index: 0, filename: 'report.pdf', folder: 'inbox' })
    expect(announce.mock.calls).toEqual([['Summary ready for report.pdf.']])

    await ai.pressAttachment(PDF, 0, 'transcript')
    expect(analyses()).toHaveLength(1)
    expect(ai.state.panels['att-1']).toEqual({ tab: 'transcript', loading: false, error: '', visible: true })
    expect(ai.state.results['att-1']).toMatchObject({ summary: 'Sales rose.', transcript: 'Q1 sales rose by 4%.', cacheHit: false })

    const stored = JSON.parse(localStorage.getItem(`${ATTACHMENT_AI_CACHE_PREFIX}m1:att-1`)!)
    expect(stored).toEqual({
      v: 1,
      filename: 'report.pdf',
      mimeType: 'application/pdf',
      description: 'A report.',
      summary: 'Sales rose.',
      transcript: 'Q1 sales rose by 4%.',
      serverCacheHit: false,
      savedAt: 5_000,
    })
  })

  it('answers from the local cache of an earlier opening, keyed by inbox when the message names one', async () => {
    await analysis().pressAttachment(PDF, 0, 'overview')
    const again = analysis()
    await again.pressAttachment(PDF, 0, 'overview')
    expect(analyses()).toHaveLength(1)
    expect(attachmentStatusLine(again.state.results['att-1'])).toBe('Cached result from a previous attachment analysis.')

    // The same message id in another inbox is another message.
    message = { ...message, mailbox_account_id: 'imap:bob@example.test' }
    await analysis().pressAttachment(PDF, 0, 'overview')
    expect(analyses()).toHaveLength(2)
    expect(localStorage.getItem(`${ATTACHMENT_AI_CACHE_PREFIX}imap:bob@example.test:m1:att-1`)).not.toBeNull()
  })

  it.each([
    ['another format version', JSON.stringify({ v: 2, summary: 'old' })],
    ['text that does not parse', '{"v":1,'],
    ['an entry without any text', JSON.stringify({ v: 1, summary: '', description: '', transcript: '' })],
  ])('asks the service again over %s', async (_name, entry) => {
    localStorage.setItem(`${ATTACHMENT_AI_CACHE_PREFIX}m1:att-1`, entry)
    const ai = analysis()
    await ai.pressAttachment(PDF, 0, 'overview')
    expect(analyses()).toHaveLength(1)
    expect(ai.state.results['att-1'].summary).toBe('Sales rose.')
  })

  it.each([
    [403, 'Attachment analysis is not included in your plan.', true],
    [429, 'Too many analyses today.', true],
    [500, 'Remote analysis failed.', false],
  ])('shows a %i refusal in the panel, with an alert only for access and limits', async (status, detail, alerted) => {
    standIn.script('POST /api/attachments/analyze', { status, body: { detail } })
    const ai = analysis()
    await ai.pressAttachment(PDF, 0, 'overview')
    expect(ai.state.panels['att-1']).toMatchObject({ loading: false, error: detail, visible: true })
    expect(ai.state.results['att-1']).toBeUndefined()
    expect(alert.mock.calls).toEqual(
      alerted ? [[{ title: 'Attachment AI unavailable', description: detail, confirmLabel: 'Close', priority: 'info' }]] : [],
    )
    expect(storedDescriptions()).toEqual([])
  })

  it('fails without a displayed message and drops an answer that arrives after another message opened', async () => {
    message = null
    const ai = analysis()
    await ai.pressAttachment(PDF, 0, 'overview')
    expect(ai.state.panels['att-1'].error).toBe('No message is selected.')

    message = { id: 'm1', attachments: [PDF] }
    let answer!: (value: unknown) => void
    const slow = createAttachmentAnalysis({
      message: () => message,
      folder: () => 'inbox',
      alert,
      announce,
      request: () => new Promise((resolve) => (answer = resolve)) as never,
    })
    const late = slow.pressAttachment(PDF, 0, 'overview')
    slow.reset()
    answer({ summary: 'For the old message.' })
    await late
    expect([slow.state.panels, slow.state.results]).toEqual([{}, {}])
    expect(announce).not.toHaveBeenCalled()
  })

  it('leaves attachments that the image-heavy help covers without buttons of their own', () => {
    const inline = { filename: 'hero.png', mime_type: 'image/png', content_id: 'hero' }
    const verdict = detectVisualContent({ body_html: '<img src="cid:hero">', attachments: [PDF, inline] })
    expect(verdict.shouldOfferActions).toBe(true)
    expect([offersDescription(PDF, 0, verdict), offersDescription(inline, 1, verdict)]).toEqual([true, false])
    expect(offersDescription({ filename: 'a.zip', mime_type: 'application/zip' }, 2, verdict)).toBe(false)
  })
})

describe('storage quota', () => {
  /** Local storage that refuses writes past a number of characters. */
  function quotaStorage(limit: number): Storage {
    const map = new Map<string, string>()
    const used = () => [...map].reduce((n, [k, v]) => n + k.length + v.length, 0)
    return {
      get length() {
        return map.size
      },
      key: (i) => [...map.keys()][i] ?? null,
      getItem: (k) => map.get(k) ?? null,
      setItem(k, v) {
        const before = map.get(k)
        map.set(k, v)
        if (used() > limit) {
          if (before === undefined) map.delete(k)
          else map.set(k, before)
          throw new DOMException('full', 'QuotaExceededError')
        }
      },
      removeItem: (k) => void map.delete(k),
      clear: () => map.clear(),
    }
  }

  const result = (summary: string): AnalysisResult => ({
    filename: 'f.pdf',
    mimeType: 'application/pdf',
    cacheHit: false,
    supported: true,
    description: '',
    summary,
    transcript: '',
  })

  it('makes room by removing the oldest descriptions only, then stores the new one', () => {
    const storage = quotaStorage(1_400)
    storage.setItem('accessibility-settings', '{"fontSize":"double"}')
    const ages = [400, 100, 300, 200]
    ages.forEach((age, i) => writeCachedAnalysis(storage, `${ATTACHMENT_AI_CACHE_PREFIX}m:${i}`, result('x'.repeat(100)), age))
    storage.setItem(`${ATTACHMENT_AI_CACHE_PREFIX}m:broken`, '{')

    writeCachedAnalysis(storage, `${ATTACHMENT_AI_CACHE_PREFIX}m:new`, result('y'.repeat(300)), 900)
    const keys = Array.from({ length: storage.length }, (_, i) => storage.key(i)).sort()
    expect(keys).toEqual(['accessibility-settings', `${ATTACHMENT_AI_CACHE_PREFIX}m:0`, `${ATTACHMENT_AI_CACHE_PREFIX}m:2`, `${ATTACHMENT_AI_CACHE_PREFIX}m:new`])
  })

  it('gives up quietly when even that is not enough', () => {
    const storage = quotaStorage(200)
    storage.setItem('accessibility-settings', 'x'.repeat(150))
    expect(() => writeCachedAnalysis(storage, `${ATTACHMENT_AI_CACHE_PREFIX}m:1`, result('big'.repeat(50)))).not.toThrow()
    expect(storage.getItem('accessibility-settings')).toHaveLength(150)
  })
})

describe('image-heavy mail', () => {
  const web = (n: number): VisualSource => ({
    sourceId: `url:https://cdn.example/${n}.png`,
    sourceType: 'external_url',
    sourceLabel: `https://cdn.example/${n}.png`,
    url: `https://cdn.example/${n}.png`,
  })
  const scanSource: VisualSource = {
    sourceId: 'attachment:1',
    sourceType: 'attachment',
    sourceLabel: 'scan.png',
    attachmentIndex: 1,
    filename: 'scan.png',
    mimeType: 'image/png',
  }

  it('shows the one answer of two sources without a heading and the failure as the warning', async () => {
    standIn.visualAnswers.set('https://cdn.example/1.png', { summary: 'A red sale banner.', transcript: 'SALE 50%' })
    const ai = analysis()
    await ai.pressImageHeavy('overview', [web(1), web(2)])
    const sent = JSON.parse(standIn.requestsTo('/api/messages/analyze-visuals')[0].body)
    expect(sent).toEqual({ message_id: 'm1', folder: 'inbox', sources: [web(1), web(2)].map(({ sourceId, sourceType, sourceLabel, url }) => ({ sourceId, sourceType, sourceLabel, url })) })
    const combined = ai.state.imageHeavy.result!
    expect([combined.summary, combined.transcript, combined.warning]).toEqual([
      'A red sale banner.',
      'SALE 50%',
      'https://cdn.example/2.png: HTTP 404 while downloading that image.',
    ])
    expect(combinedStatusLine(combined)).toBe('1 visual section analyzed.')
    expect(announce).toHaveBeenCalledWith('Summary ready for this email.')
  })

  it('gives attachment answers to their attachments and keeps them for later', async () => {
    standIn.addAttachment({ message_id: 'm1', attachment_index: 1, filename: 'scan.png', mime_type: 'image/png', bytes: new Uint8Array([1]), analysis: { summary: 'A signed form.', cacheHit: true } })
    standIn.visualAnswers.set('https://cdn.example/1.png', { summary: 'A banner.' })
    const ai = analysis()
    await ai.pressImageHeavy('transcript', [web(1), scanSource])
    expect(ai.state.imageHeavy).toMatchObject({ tab: 'transcript', loading: false, visible: true })
    expect(ai.state.imageHeavy.result!.summary).toBe('Visual section 1\nA banner.\n\nVisual section 2\nA signed form.')
    expect(combinedStatusLine(ai.state.imageHeavy.result!)).toBe('Ostrafen reused cached or saved analysis where possible. 2 visual sections analyzed.')
    const key = 'scan.png:image/png:1'
    expect(ai.state.results[key].summary).toBe('A signed form.')

    const later = analysis()
    await later.pressAttachment(SCAN, 1, 'overview')
    expect([analyses().length, later.state.results[key].summary]).toEqual([0, 'A signed form.'])
  })

  it.each([
    ['no sources', [], 'Ostrafen could not find any visual sections to analyze in this email.', 0],
    ['25 sources', Array.from({ length: 25 }, (_, i) => web(i)), 'Ostrafen can analyze up to 24 message visuals at once.', 1],
  ])('shows the error for %s', async (_name, sources, error, requests) => {
    const ai = analysis()
    await ai.pressImageHeavy('overview', sources)
    expect(ai.state.imageHeavy.error).toBe(error)
    expect(standIn.requestsTo('/api/messages/analyze-visuals')).toHaveLength(requests)
    expect(alert).not.toHaveBeenCalled()
  })

  it('raises the email alert when the service refuses for limits', async () => {
    standIn.script('POST /api/messages/analyze-visuals', { status: 429, body: { detail: 'Analysis limit reached.' } })
    const ai = analysis()
    await ai.pressImageHeavy('overview', [web(1)])
    expect(ai.state.imageHeavy.error).toBe('Analysis limit reached.')
    expect(alert).toHaveBeenCalledWith({ title: 'Email AI unavailable', description: 'Analysis limit reached.', confirmLabel: 'Close', priority: 'info' })
  })

  it('counts every warning when several sources fail', () => {
    const combined = combineVisualItems([{ summary: ' only ' }, { summary: '' }], ['a: gone', 'b: gone', 'c: gone'])
    expect([combined.summary, combined.warning]).toEqual(['only', '3 visual sections could not be analyzed. a: gone'])
  })
})
