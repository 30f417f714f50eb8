// The composer's text rules that need no store: address checks, when Send
// is allowed, the body's two forms and the questions the composer asks.
import { isValidEmailAddress, splitAddressList } from '../../mail/addresses'
import { sanitizeMailHtml } from '../../mail/render/mailHtml'
import { textToDraftHtml } from '../../stores/shared'
import type { DialogOptions } from '../../services/dialog'

export type AddressField = 'to' | 'cc' | 'bcc'
export type FieldErrors = Record<AddressField, string>

export interface DraftText {
  to: string
  cc: string
  bcc: string
  subject: string
  body: string
}

export const ADDRESS_FIELDS: readonly AddressField[] = ['to', 'cc', 'bcc']

export function emptyFieldErrors(): FieldErrors {
  return { to: '', cc: '', bcc: '' }
}

/** "" when every entry is an address (blank entries pass), else the error for the first one that is not. */
export function addressFieldError(text: unknown): string {
  if (typeof text !== 'string' || !text.trim()) return ''
  for (const raw of splitAddressList(text)) {
    const piece = raw.trim()
    if (piece && !isValidEmailAddress(piece)) return `Invalid email address: ${piece}`
  }
  return ''
}

const filled = (value: unknown) => typeof value === 'string' && value.trim() !== ''

export function canSend(draft: Pick<DraftText, 'to' | 'subject'>, errors: FieldErrors): boolean {
  return filled(draft.to) && filled(draft.subject) && ADDRESS_FIELDS.every((field) => !errors[field])
}

export function composerTitle(subject: unknown): string {
  const text = typeof subject === 'string' ? subject : ''
  if (!text) return 'New Message'
  return text.length > 30 ? `${text.slice(0, 30)}...` : text
}

export interface UnsavedExtras {
  attachmentCount: number
  hasPendingAudio: boolean
  recording: boolean
}

/** Whether closing would lose something the user made. */
export function hasUnsavedContent(draft: DraftText, extras: UnsavedExtras): boolean {
  return (
    [draft.to, draft.subject, draft.body, draft.cc, draft.bcc].some(filled) ||
    extras.attachmentCount > 0 ||
    extras.hasPendingAudio ||
    extras.recording
  )
}

/**
 * A plain body as formatting HTML: the text stays text (a quoted mail's
 * markup must not become live), and each line break becomes <br>.
 */
export function plainToFormatting(text: unknown): string {
  return typeof text === 'string' ? textToDraftHtml(text) : ''
}

const BLOCKS = new Set([
  'address', 'article', 'aside', 'blockquote', 'dd', 'div', 'dl', 'dt', 'figcaption', 'figure', 'footer',
  'h1', 'h2', 'h3', 'h4', 'h5', 'h6', 'header', 'hr', 'li', 'main', 'nav', 'ol', 'p', 'pre', 'section',
  'table', 'tr', 'ul',
])
const NOT_TEXT = new Set(['script', 'style', 'template', 'head'])

/**
 * The text of a formatting body. Formatting is dropped, but line breaks and
 * block boundaries stay line breaks so that lines do not run together.
 */
export function formattingToPlain(html: unknown): string {
  if (typeof html !== 'string' || !html) return ''
  const body = new DOMParser().parseFromString(html, 'text/html').body
  let out = ''
  let breakPending = false
  const write = (text: string) => {
    if (!text) return
    if (breakPending && out && !out.endsWith('\n')) out += '\n'
    breakPending = false
    out += text
  }
  const walk = (node: Node) => {
    for (const child of Array.from(node.childNodes)) {
      if (child.nodeType === Node.TEXT_NODE) {
        write(child.nodeValue ?? '')
        continue
      }
      if (child.nodeType !== Node.ELEMENT_NODE) continue
      const name = (child as Element).localName
      if (NOT_TEXT.has(name)) continue
      if (name === 'br') {
        write('\n')
        continue
      }
      const block = BLOCKS.has(name)
      if (block) breakPending = true
      walk(child)
      if (block) breakPending = true
    }
  }
  walk(body)
  return out
}

/** Any HTML the formatting editor takes from the draft goes through the mail cleaner first. */
export function editorHtmlFromDraft(body: unknown): string {
  return sanitizeMailHtml(body)
}

const AUDIO_WAITING = 'You have a recorded audio message ready to attach, but it has not been added to the email yet.'

export const COMPOSER_DIALOGS = Object.freeze({
  sendWithoutAudio: {
    title: 'Send without the recorded audio?',
    description: AUDIO_WAITING,
    confirmLabel: 'Send without audio',
    cancelLabel: 'Keep editing',
    priority: 'warning',
  },
  saveWithoutAudio: {
    title: 'Save without the recorded audio?',
    description: AUDIO_WAITING,
    confirmLabel: 'Save without audio',
    cancelLabel: 'Keep editing',
    priority: 'warning',
  },
  discardUnsaved: {
    title: 'Discard unsaved draft?',
    description: 'Your unsaved text, attachments, and any recorded audio preview will be lost.',
    confirmLabel: 'Discard draft',
    cancelLabel: 'Keep editing',
    priority: 'danger',
  },
  discardDraft: {
    title: 'Discard this draft?',
    description:
      'This draft will be closed and its unsaved text, attachments, and any recorded audio preview will be lost.',
    confirmLabel: 'Discard draft',
    cancelLabel: 'Keep draft',
    priority: 'danger',
  },
  insertLink: {
    title: 'Insert link',
    description: 'Enter the full URL for the link.',
    confirmLabel: 'Insert link',
    cancelLabel: 'Cancel',
    input: { label: 'Link URL', type: 'url', placeholder: 'https://example.com', required: true },
  },
} satisfies Record<string, DialogOptions>)
