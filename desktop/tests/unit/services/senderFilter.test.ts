// @vitest-environment node
// The filter is pure text work: no page needed.
import { appendFileSync } from 'node:fs'
import { describe, expect, it } from 'vitest'
import {
  BULK_DOMAIN_HINTS,
  TRUSTED_NOTIFICATION_DOMAINS,
  isLikelyBulkOrNewsletterSender,
  isLikelyNonHumanCorrespondentMailbox,
  isNormalCorrespondentContact,
} from '../../../src/services/senderFilter'
import { generatedAddresses } from '../../support/serviceFixtures'

// 42 token characters, half of them digits: a random tag, not a person.
const TOKEN = 'q7'.repeat(21)

describe('isNormalCorrespondentContact', () => {
  it.each<[string, string, boolean]>([
    ['ada@example.test', 'Ada Lovelace', true],
    ['  Ada.Lovelace@Example.TEST ', '', true],
    ['ada+work@example.test', '', true],
    ['postmasters@example.test', '', true],
    ['supermarketing@example.test', '', true],
    ['jo.1234567@example.test', '', true],
    ['deadbeefcaf@example.test', '', true],
    ['notifications@github.com', '', true],
    ['notifications@ci.gitlab.com', '', true],
    ['root@example.test', '', false],
    ['POSTMASTER@example.test', '', false],
    ['postmaster.alerts@example.test', '', false],
    ['no-reply@example.test', '', false],
    ['donotreply@example.test', '', false],
    ['news.marketing@example.test', '', false],
    ['weekly-newsletters@example.test', '', false],
    ['list-unsubscribe@example.test', '', false],
    ['ada@example.test', 'The MAILING List', false],
    ['ada@example.test', 'Do Not Reply', false],
    ['ProjectNotifications@example.test', '', false],
    ['notifications@github.com.example.test', '', false],
    ['ada@bounce.mcsv.net', '', false],
    ['ada@em.klaviyomail.com', '', false],
    ['', '', false],
    ['ada.example.test', '', false],
    ['@example.test', '', false],
  ])('%s (%s) -> %s', (address, name, expected) => {
    expect(isNormalCorrespondentContact(address, name)).toBe(expected)
  })
})

describe('machine-made mailboxes', () => {
  it.each<[string, string]>([
    ['a letter prefix with an encoded tail', 'msg-a1bcdefg2hijklm3nopqr4stuv5wx6'],
    ['a list verb with a dotted tracking tag', 'confirm+1234567890.12345.678'],
    ['a list verb with an opaque tail', `unsubscribe_${TOKEN}`],
    ['a random plus tag', `ada+${TOKEN}`],
    ['a dotted hex cookie tag', 'ada+a1.b2.c3.d4.e5.f6'],
    ['chained plus tags', `ada+${TOKEN.slice(0, 20)}+${TOKEN.slice(20)}`],
    ['an opaque local part', TOKEN],
    ['an equals sign', 'srs0=abc=de@x'],
    ['a number, a dot and a token', '12345.abcdefghijklmnopqrstuvwx'],
    ['a word, a dash and eight digits', 'shop-12345678'],
    ['a word, a dash, a token, a dot and a number', 'abc-qwertyuiopasdfghj.2024'],
    ['a long token followed by number parts', 'abcdefghijklmnopqrstuvwxyz.1.2.3'],
    ['twelve hex characters', 'deadbeefcafe'],
    ['an eight-digit date part', 'jo.20240101'],
    ['a long hex-heavy part', 'track_0123456789abcdefx'],
    ['a name, a dash and ten hex digits', 'orders-0a1b2c3d4e'],
    ['a long hex-heavy local part with separators', 'abcd-1234-ef56-7890-abcd-1234-ef56-7890-abcd-1234'],
  ])('%s: %s', (_name, local) => {
    expect(isLikelyNonHumanCorrespondentMailbox(`${local}@example.test`)).toBe(true)
    expect(isNormalCorrespondentContact(`${local}@example.test`)).toBe(false)
  })

  it('accepts the same people without their machine-made tags', () => {
    for (const local of ['ada', 'msg-short-tail', 'confirm+later', 'orders-0a1b2c', 'jo.2024']) {
      expect(isLikelyNonHumanCorrespondentMailbox(`${local}@example.test`), local).toBe(false)
    }
  })

  it('keeps the trusted and bulk domain lists at their sizes', () => {
    expect(new Set(TRUSTED_NOTIFICATION_DOMAINS).size).toBe(8)
    expect(new Set(BULK_DOMAIN_HINTS).size).toBe(14)
    expect(isLikelyBulkOrNewsletterSender('info@news.brevo.com')).toBe(true)
  })

  it('sorts generated correspondents', () => {
    const addresses = generatedAddresses(10_000)
    let kept: typeof addresses = []
    // The area check reports the median of five passes; the benchmark judges it.
    const passes = Array.from({ length: 5 }, () => {
      const started = performance.now()
      kept = addresses.filter((a) => isNormalCorrespondentContact(a.email, a.name))
      return performance.now() - started
    }).sort((a, b) => a - b)
    const elapsed = passes[2]
    // Three of the eight kinds are people.
    expect(kept.length / addresses.length).toBeGreaterThan(0.3)
    expect(kept.length / addresses.length).toBeLessThan(0.45)
    if (process.env.CHECK_REPORT) appendFileSync(process.env.CHECK_REPORT, `${JSON.stringify({ filterMs: Number(elapsed.toFixed(1)) })}\n`)
  })
})
