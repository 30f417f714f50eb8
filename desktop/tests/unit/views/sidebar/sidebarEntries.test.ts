import { describe, expect, it } from 'vitest'
import { folderLabel } from '../../../../src/mail/folders'
import { providerLabel } from '../../../../src/services/providerLabels'
import {
  accountEntry,
  allFilesName,
  allInboxesEntry,
  avatarLetter,
  displayLabels,
  folderCount,
  inboxBadge,
  inboxButtonName,
  inboxCountLine,
  optionalFolderBadge,
  optionalFolderName,
  visibleFolderLabel,
  visibleOptionalFolders,
} from '../../../../src/views/sidebar/sidebarEntries'

describe('folder buttons', () => {
  it.each<[string, number, boolean, string, string | null]>([
    ['drafts', 4, true, 'Draft messages', null],
    ['spam', 0, true, 'Spam messages', null],
    ['spam', 3, false, 'Spam, 3 messages', null],
    ['trash', 2, true, 'Trash, 2 messages', '2 messages'],
    ['trash', 2, false, 'Trash, 2 messages', null],
    ['sent', 9, true, 'Sent messages', null],
    ['archive', 0, false, 'Archive messages', null],
  ])('%s with %i messages, open %s', (folder, count, active, name, badge) => {
    expect(optionalFolderName(folder, count)).toBe(name)
    expect(optionalFolderBadge(folder, count, active)?.name ?? null).toBe(badge)
  })

  it('shows words that stand in the name, so a spoken label presses the button', () => {
    const words = (text: string) => text.toLowerCase().split(/[^a-z0-9]+/).filter(Boolean).join(' ')
    for (const folder of ['starred', 'sent', 'drafts', 'unread', 'spam', 'archive', 'trash']) {
      for (const [count, active] of [[0, false], [3, true]] as const) {
        const shown = [visibleFolderLabel(folder), optionalFolderBadge(folder, count, active)?.text ?? ''].join(' ')
        expect(words(optionalFolderName(folder, count)), folder).toContain(words(shown))
      }
    }
  })

  it('inbox name and badge follow its unread count', () => {
    expect([inboxButtonName(0), inboxButtonName(3)]).toEqual(['Inbox', 'Inbox, 3 unread messages'])
    expect([inboxBadge(0), inboxBadge(3)]).toEqual([null, { text: '3', name: '3 unread messages' }])
  })

  it('reads counts and folder names as the store gives them', () => {
    expect([folderCount({ spam: 5 }, 'spam'), folderCount({ spam: '7' }, 'spam'), folderCount({}, 'spam'), folderCount(null, 'x')]).toEqual([
      5, 7, 0, 0,
    ])
    // A folder outside the table is named as everywhere else: its first letter in upper case.
    expect([folderLabel('all'), folderLabel('work_in_progress'), folderLabel('trash')]).toEqual(['All Inboxes', 'Work_in_progress', 'Trash'])
    expect(allFilesName(false, 'work_in_progress')).toBe('All files. Lists attachments from messages in your Work_in_progress folder.')
    expect(allFilesName(true, 'inbox')).toBe('All files. Lists attachments from messages in the combined all-inboxes view.')
  })

  it('shows the optional folders in their order, only those switched on', () => {
    expect(visibleOptionalFolders(['trash', 'starred', 'spam'], { trash: true, starred: 'yes', spam: true })).toEqual(['trash', 'spam'])
  })
})

describe('labels and identity', () => {
  it('lists the first ten user labels, never system ones', () => {
    const user = Array.from({ length: 12 }, (_, i) => ({ id: `Label_${i}`, name: `Project ${i}`, type: 'user' }))
    const labels = [{ id: 'IMPORTANT', name: 'IMPORTANT', type: 'user' }, { id: 'INBOX', name: 'INBOX', type: 'system' }, ...user]
    expect(displayLabels(labels).map((l) => l.name)).toEqual(user.slice(0, 10).map((l) => l.name))
    expect(displayLabels(undefined)).toEqual([])
  })

  it('avatar letter and inbox count line', () => {
    expect([avatarLetter(true, 'ada@example.test'), avatarLetter(false, 'ada@example.test'), avatarLetter(false, '')]).toEqual(['A', 'A', '?'])
    expect(avatarLetter(false, 'zoe@example.test')).toBe('Z')
    expect([inboxCountLine(1), inboxCountLine(3)]).toEqual(['Latest messages from 1 inbox', 'Latest messages from 3 inboxes'])
  })
})

describe('mailbox switcher', () => {
  it('names entries, and says when a switch to them runs', () => {
    expect(allInboxesEntry(2, false)).toEqual({ line: '2 connected', name: 'All Inboxes. 2 connected inboxes.' })
    expect(allInboxesEntry(2, true)).toEqual({ line: 'Switching...', name: 'All Inboxes. Switching now.' })
    expect(accountEntry('a@example.test', 'gmail_imap', false)).toEqual({ line: 'Gmail', name: 'a@example.test. Gmail account.' })
    expect(accountEntry('a@example.test', 'other', true)).toEqual({ line: 'Switching...', name: 'a@example.test. Switching now.' })
  })
})

describe('provider labels', () => {
  it.each<[string | null, string]>([
    ['gmail', 'Gmail'],
    ['gmail_imap', 'Gmail'],
    ['outlook_graph', 'Outlook'],
    ['apple_mail', 'Apple Mail'],
    ['icloud', 'iCloud'],
    ['fastmail_jmap', 'fastmail_jmap'],
    ['toString', 'toString'],
    [null, ''],
  ])('%s reads %s', (id, label) => {
    expect(providerLabel(id)).toBe(label)
  })
})
