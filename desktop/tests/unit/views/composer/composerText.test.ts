// The composer's store-free text rules: address checks, Send, the title,
// unsaved content and the two body forms.
import { describe, expect, it } from 'vitest'
import {
  addressFieldError,
  canSend,
  composerTitle,
  emptyFieldErrors,
  formattingToPlain,
  hasUnsavedContent,
  plainToFormatting,
} from '@/views/composer/composerText'

describe('address field check', () => {
  it.each([
    ['', ''],
    ['   ', ''],
    ['ada@example.test', ''],
    ['ada@example.test,', ''],
    [' ada@example.test , , bob@mail.example.test ', ''],
    ['ada@example', 'Invalid email address: ada@example'],
    ['ada@example.test, bob at example.test, @x.y', 'Invalid email address: bob at example.test'],
    ['Ada <ada@example.test>', 'Invalid email address: Ada <ada@example.test>'],
    ['"Doe, John" <john@example.com>', 'Invalid email address: "Doe, John" <john@example.com>'],
    ['a@b@c.d', 'Invalid email address: a@b@c.d'],
    ['ada@example.', 'Invalid email address: ada@example.'],
  ])('%j gives %j', (text, error) => {
    expect(addressFieldError(text)).toBe(error)
  })
})

describe('sending allowed', () => {
  const draft = { to: 'ada@example.test', subject: 'Hi' }
  it.each([
    ['To and Subject filled, no error', draft, {}, true],
    ['blank To', { ...draft, to: '  ' }, {}, false],
    ['blank Subject', { ...draft, subject: ' ' }, {}, false],
    ['an error under BCC', draft, { bcc: 'Invalid email address: x' }, false],
  ])('%s', (_case, fields, errors, allowed) => {
    expect(canSend(fields, { ...emptyFieldErrors(), ...errors })).toBe(allowed)
  })
})

describe('title and unsaved content', () => {
  it('cuts the subject to 30 characters', () => {
    expect(composerTitle('')).toBe('New Message')
    expect(composerTitle('x'.repeat(30))).toBe('x'.repeat(30))
    expect(composerTitle('Quarterly numbers for the whole team')).toBe('Quarterly numbers for the whol...')
  })

  const blank = { to: '', cc: '', bcc: '', subject: '', body: ' \n ' }
  const none = { attachmentCount: 0, hasPendingAudio: false, recording: false }
  it.each([
    ['an empty draft', blank, none, false],
    ['a subject', { ...blank, subject: 'Hi' }, none, true],
    ['a BCC address', { ...blank, bcc: 'a@b.c' }, none, true],
    ['an attachment', blank, { ...none, attachmentCount: 1 }, true],
    ['a waiting recording', blank, { ...none, hasPendingAudio: true }, true],
    ['a running recording', blank, { ...none, recording: true }, true],
  ])('%s', (_case, draft, extras, unsaved) => {
    expect(hasUnsavedContent(draft, extras)).toBe(unsaved)
  })
})

describe('switching the body form', () => {
  it('keeps markup in a plain body as text and turns line breaks into <br>', () => {
    const quoted = 'Thanks!\r\n> <img src=x onerror="alert(1)"> & "quotes"\n> bye'
    expect(plainToFormatting(quoted)).toBe(
      'Thanks!<br>&gt; &lt;img src=x onerror=&quot;alert(1)&quot;&gt; &amp; &quot;quotes&quot;<br>&gt; bye',
    )
    const parsed = new DOMParser().parseFromString(plainToFormatting(quoted), 'text/html').body
    expect(parsed.querySelectorAll('img')).toHaveLength(0)
    expect(parsed.querySelectorAll('br')).toHaveLength(2)
  })

  it('gives back the text, formatting dropped and lines kept', () => {
    expect(formattingToPlain(plainToFormatting('First line\nSecond <line>'))).toBe('First line\nSecond <line>')
    expect(formattingToPlain('<b>Bold</b> and <a href="https://x.test">link</a>')).toBe('Bold and link')
    expect(formattingToPlain('<div>one</div><div><br></div><div>three</div>')).toBe('one\n\nthree')
    expect(formattingToPlain('<h1>Title</h1><p>Para</p><ul><li>a</li><li>b</li></ul>tail')).toBe('Title\nPara\na\nb\ntail')
    expect(formattingToPlain('<style>p{color:red}</style><script>x()</script>Only this')).toBe('Only this')
    expect(formattingToPlain('')).toBe('')
  })
})
