// The messages the detail's browser tests open, put at the top of the
// stand-in's inbox: formatted and plain mail, files with descriptions, an
// invitation, an image-heavy newsletter (pictures on a closed loopback
// port, so nothing leaves the machine), a preview without body and the
// hostile bodies.
import type { Page } from 'playwright-core'
import { HOSTILE_MAIL } from '../../support/hostileMail'
import { makeMessage, type MailApiStandIn } from '../../support/mailApiStandIn'

export const PDF_BYTES = new TextEncoder().encode('%PDF-1.4\n% detail test file\n%%EOF\n')

type Message = ReturnType<typeof makeMessage>

function mail(id: string, fields: Partial<Message>): Message {
  return { ...makeMessage('inbox', 0, true), id, thread_id: `thread-${id}`, is_unread: false, is_starred: false, ...fields }
}

export const NEWS = mail('news-1', {
  subject: 'Weekly news',
  from: 'Ada Example <ada.news@example.test>',
  to: 'me@example.test, team@example.test',
  body_text: 'Weekly news. Read more at https://example.test/news',
  body_html:
    // The mail's own CSS for the frame's root, which the reader's size and colours overrule.
    '<style>:root { zoom: 1; color: #ffffff; background: #000000; }</style>' +
    '<h1>Weekly news</h1><p id="lead" style="font-size: 14px">Our <b>garden</b> opened this week.</p>' +
    '<p><a id="more" href="https://example.test/news">Read the whole story</a></p>' +
    '<table border="1"><tr><th>Day</th><td>Open</td></tr></table>',
})

export const PLAIN = mail('plain-1', {
  subject: 'Plain words',
  from: 'Bo Plain <bo@example.test>',
  body_text: 'Hello,\nthe minutes are at https://example.test/minutes"><img src=x onerror=alert(1)>\n<script>alert(2)</script>',
  body_html: '',
})

export const FILES = mail('files-1', {
  subject: 'Quarterly files',
  from: 'Reports <reports@example.test>',
  body_text: 'Two files are attached.',
  body_html: '',
  attachments: [
    { filename: 'report.pdf', mime_type: 'application/pdf', size: 1536, attachment_id: 'att-report' },
    { filename: 'notes.txt', mime_type: 'text/plain', size: 0, attachment_id: 'att-notes' },
  ] as never,
})

export const INVITE = mail('invite-1', {
  subject: 'Invitation: Planning meeting',
  from: 'Organizer <organizer@example.test>',
  body_text: 'You are invited to the planning meeting.',
  body_html: '',
  calendar_invites: [{ ics_text: 'BEGIN:VCALENDAR\r\nBEGIN:VEVENT\r\nSUMMARY:Planning meeting\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n', summary_hint: 'Planning meeting' }] as never,
})

export const VISUAL = mail('visual-1', {
  subject: 'Spring sale',
  from: 'Shop <shop@example.test>',
  body_text: '',
  body_html: [1, 2, 3].map((n) => `<a href="https://example.test/sale"><img src="http://127.0.0.1:9/sale-${n}.png" alt="Sale picture ${n}" width="300" height="80"></a>`).join(''),
})

export const PREVIEW = mail('preview-1', {
  subject: 'Only a preview',
  from: 'Cleo Preview <cleo@example.test>',
  body_text: '',
  body_html: '',
  snippet: 'The first words of the message',
  is_preview: true,
})

export const HOSTILE = HOSTILE_MAIL.map((c, i) =>
  mail(`hostile-${i}`, { subject: `Hostile ${c.name}`, from: 'Mallory <mallory@example.test>', body_text: '', body_html: c.html }),
)

// Right-to-left mail: Arabic plain text whose lines end in a full stop and
// carry an English line, Hebrew formatted mail that names no direction.
export const ARABIC = mail('arabic-1', {
  subject: 'اجتماع الفريق غدًا.',
  from: 'أحمد المصري <ahmad@example.test>',
  to: 'me@example.test',
  body_text: 'مرحبًا بالجميع،\nنلتقي غدًا في الساعة العاشرة.\nThe agenda is at https://example.test/agenda',
  body_html: '',
  snippet: 'مرحبًا بالجميع، نلتقي غدًا في الساعة العاشرة.',
})

export const HEBREW = mail('hebrew-1', {
  subject: 'סיכום הפגישה.',
  from: 'דנה לוי <dana@example.test>',
  body_text: '',
  body_html: '<p>שלום לכולם, מצורף סיכום הפגישה.</p><p>תודה.</p>',
  snippet: 'שלום לכולם, מצורף סיכום הפגישה.',
})

/** Puts the right-to-left messages at the top of the stand-in's inbox. */
export function seedRightToLeftMail(standIn: MailApiStandIn): void {
  standIn.folders.get('inbox')!.unshift(ARABIC, HEBREW)
}

/** Puts the messages above the stand-in's own inbox and serves the report's bytes and description. */
export function seedDetailMail(standIn: MailApiStandIn): void {
  const inbox = standIn.folders.get('inbox')!
  inbox.unshift(NEWS, PLAIN, FILES, INVITE, VISUAL, PREVIEW, ...HOSTILE)
  standIn.addAttachment({
    message_id: FILES.id,
    attachment_id: 'att-report',
    filename: 'report.pdf',
    mime_type: 'application/pdf',
    bytes: PDF_BYTES,
    analysis: { summary: 'A one-page quarterly report with rising sales.', transcript: 'Quarterly report.\nSales rose by a tenth.' },
  })
}

/** Opens a message the way the list does and waits until its own heading has focus. */
export async function openMessage(page: Page, message: Message): Promise<void> {
  await page.evaluate((messageId) => void window.__inbox.stores.messageActions.selectMessage(messageId).catch(() => undefined), message.id)
  await page.waitForFunction(
    (subject) => document.activeElement?.id === 'message-detail-heading' && document.activeElement.textContent?.trim() === subject,
    message.subject,
  )
}

/** Waits until the formatted body's frame has loaded its document. */
export async function frameLoaded(page: Page): Promise<void> {
  await page.waitForFunction(() => {
    const frame = document.querySelector<HTMLIFrameElement>('.mail-frame')
    return Boolean(frame?.contentDocument?.getElementById('ostrafen-reading-settings') && frame.contentDocument.body)
  })
}
