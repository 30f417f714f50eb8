// Every menu id in every state the page can be in, against a spy of the mail
// store: which guard refuses with which text, and what runs otherwise.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defaultAccessibilitySettings, settings } from '@/a11y/accessibilitySettings'
import type { MailMessage } from '@/mail/pager/normalize'
import {
  ALL_INBOXES_REFUSAL,
  COMPOSER_GUARD_TEXT,
  MESSAGE_GUARD_TEXT,
  REPLY_ALL_REFUSAL,
  registerListSaveHandler,
  runMenuAction,
  type MenuContext,
  type MenuStore,
} from '@/services/menuActions'

const log = vi.hoisted(() => [] as string[])
const confirmAnswer = vi.hoisted(() => ({ value: true }))
const updater = vi.hoisted(() => ({ status: 'available', message: 'A new version of Ostrafen is ready.' }))

vi.mock('@/a11y/useAccessibility', async (original) => {
  const real = await original<typeof import('@/a11y/useAccessibility')>()
  return {
    ...real,
    announceToScreenReader: (text: string, politeness = 'polite') => log.push(`announce(${politeness}):${text}`),
    updateSetting: (key: string, value: unknown) => {
      log.push(`setting:${key}=${String(value)}`)
      ;(settings.value as Record<string, unknown>)[key] = value
    },
    updateAppearancePreference: (key: string, value: boolean) => log.push(`appearance:${key}=${value}`),
  }
})
vi.mock('@/services/mailboxViewPreferences', async (original) => {
  const real = await original<typeof import('@/services/mailboxViewPreferences')>()
  return {
    ...real,
    setStreamlinedMode: (on: boolean) => log.push(`streamlined=${on}`),
    setHideSidebarLabels: (on: boolean) => log.push(`hideSidebarLabels=${on}`),
    setCheckboxSize: (size: string) => log.push(`checkboxSize=${size}`),
  }
})
vi.mock('@/services/dialog', () => ({
  confirmAction: async (options: { title: string; description: string }) => {
    log.push(`confirm:${options.title} ${options.description}`)
    return confirmAnswer.value
  },
}))
vi.mock('@/services/shortcutHelp', () => ({ showShortcutHelp: async () => log.push('shortcut-help') }))
vi.mock('@/services/supportRecording', () => ({ toggleRecordingFromMenu: async () => log.push('toggle-recording') }))
vi.mock('@/services/windowScreenshot', () => ({
  takeWindowScreenshot: async (options: object) => log.push(`screenshot:${JSON.stringify(options)}`),
}))
vi.mock('@/services/appUpdater', async () => {
  const { ref: vueRef } = await import('vue')
  const status = vueRef('idle')
  const message = vueRef('')
  return {
    useAppUpdater: () => ({
      status,
      message,
      checkForUpdates: async () => {
        log.push('check-for-updates')
        status.value = updater.status
        message.value = updater.message
        return null
      },
    }),
  }
})

const MESSAGE = {
  id: 'm1',
  from: 'Ada Example <ada@example.test>',
  to: 'me@example.test, bo@example.test',
  cc: '',
  mailbox_account_id: 'other:me@example.test',
} as MailMessage

type State = 'no mailbox' | 'mailbox' | 'composer open' | 'message selected' | 'row focused'
const STATES: State[] = ['no mailbox', 'mailbox', 'composer open', 'message selected', 'row focused']

function spyStore(state: State): MenuStore {
  const call =
    (name: string) =>
    async (...args: unknown[]) => {
      log.push(`${name}(${args.map((a) => (a && typeof a === 'object' && 'id' in a ? (a as { id: string }).id : JSON.stringify(a))).join(',')})`)
    }
  return {
    isAuthenticated: state !== 'no mailbox',
    isComposing: state === 'composer open',
    currentMessage: state === 'message selected' ? MESSAGE : null,
    currentFolder: 'inbox',
    accounts: state === 'no mailbox' ? [] : [{ id: 'a' }, { id: 'b' }],
    showStatus: (text: string, tone = 'info') => log.push(`status(${tone}):${text}`),
    openFolder: call('openFolder'),
    openAllInboxes: call('openAllInboxes'),
    refreshMessages: call('refreshMessages'),
    startComposing: () => log.push('startComposing()'),
    startAddInboxFlow: call('startAddInboxFlow'),
    startReply: (m: MailMessage, all?: boolean) => log.push(`startReply(${m.id},${all})`),
    startForward: (m: MailMessage) => log.push(`startForward(${m.id})`),
    toggleStarred: call('toggleStarred'),
    archiveMessage: call('archiveMessage'),
    markAsSpam: call('markAsSpam'),
    deleteMessage: call('deleteMessage'),
  }
}

const TARGET = '{"mailboxAccountId":"other:me@example.test"}'
const MAILBOX = 'mailbox'
const COMPOSER = 'composer'
const SELECTED = 'message'

// Every id but the update check (below): its guard (a mailbox guard's text, or the composer
// or message guard) and what it does when let through.
const TABLE: Array<[id: string, guard: string | null, effects: string[]]> = [
  ['app.open-settings', 'Connect an inbox before opening Settings.', ['open-settings:account']],
  ['app.open-accessibility-settings', 'Connect an inbox before opening Accessibility Settings.', ['open-settings:accessibility']],
  ['app.open-appearance-settings', 'Connect an inbox before opening Appearance Settings.', ['open-settings:appearance']],
  ['file.new-message', 'Connect an inbox before composing a message.', ['announce(polite):Opening compose email', 'startComposing()']],
  ['file.add-inbox', null, ['startAddInboxFlow()']],
  ['file.save-draft', COMPOSER, ['composer:save']],
  ['file.send-message', COMPOSER, ['composer:send']],
  ['file.close-composer', COMPOSER, ['composer:close']],
  ['file.refresh', 'Connect an inbox before refreshing messages.', ['announce(polite):Refreshing messages', 'refreshMessages()']],
  ['view.folder-inbox', 'Connect an inbox before opening inbox.', ['announce(polite):Switching to inbox', 'openFolder("inbox")', 'focus-main']],
  ['view.folder-sent', 'Connect an inbox before opening sent.', ['announce(polite):Switching to sent messages', 'openFolder("sent")', 'focus-main']],
  ['view.folder-drafts', 'Connect an inbox before opening drafts.', ['announce(polite):Switching to drafts', 'openFolder("drafts")', 'focus-main']],
  ['view.folder-starred', 'Connect an inbox before opening starred.', ['announce(polite):Switching to starred messages', 'openFolder("starred")', 'focus-main']],
  ['view.folder-all-inboxes', 'Connect an inbox before opening All Inboxes.', ['announce(polite):Switching to all inboxes', 'openAllInboxes("inbox")', 'focus-main']],
  ['view.toggle-streamlined-mode', null, ['streamlined=true']],
  ['view.toggle-hide-sidebar-labels', null, ['hideSidebarLabels=true']],
  ['view.toggle-large-inbox-checkboxes', null, ['checkboxSize=large']],
  ['tools.toggle-support-recording', null, ['toggle-recording']],
  ['tools.take-window-screenshot', null, ['screenshot:{"respectToggle":true,"announceDisabled":true}']],
  ['message.reply', SELECTED, ['startReply(m1,false)']],
  ['message.reply-all', SELECTED, ['startReply(m1,true)']],
  ['message.forward', SELECTED, ['startForward(m1)']],
  ['message.toggle-star', SELECTED, [`toggleStarred("m1",${TARGET})`]],
  ['message.archive', SELECTED, [`archiveMessage("m1",${TARGET})`]],
  ['message.mark-spam', SELECTED, [`markAsSpam("m1",${TARGET})`]],
  [
    'message.delete',
    SELECTED,
    ['confirm:Delete this message? The message from Ada Example will be moved to trash.', `deleteMessage("m1",${TARGET})`],
  ],
  ['accessibility.toggle-solvista', null, ['setting:solVista=true']],
  ['accessibility.toggle-screen-reader-mode', null, ['setting:screenReaderMode=true']],
  ['accessibility.toggle-read-messages-plain-text', null, ['setting:alwaysPreferPlainText=true']],
  ['accessibility.toggle-new-compose-plain-text', null, ['setting:defaultComposeMode=formatting']],
  ['accessibility.toggle-high-contrast', null, ['setting:highContrast=true']],
  ['accessibility.toggle-reduce-motion', null, ['setting:reduceMotion=true']],
  ['accessibility.toggle-readable-font', null, ['setting:readableFont=true']],
  ['accessibility.toggle-text-spacing', null, ['setting:textSpacing=true']],
  ['accessibility.toggle-sound-effects', null, ['setting:soundEnabled=false']],
  ['accessibility.toggle-auto-dark-mode', null, ['setting:autoDarkMode=true']],
  ['accessibility.toggle-larger-controls', null, ['appearance:largerControls=true']],
  ['accessibility.toggle-stronger-borders', null, ['appearance:strongerBorders=true']],
  ['accessibility.toggle-reduce-transparency', null, ['appearance:reduceTransparency=true']],
  ['appearance.set-light', null, ['setting:appearanceMode=light']],
  ['appearance.set-warm', null, ['setting:appearanceMode=warm']],
  ['appearance.set-dark', null, ['setting:appearanceMode=dark']],
  ['help.show-keyboard-shortcuts', null, ['shortcut-help']],
  ['help.open-guide', 'Connect an inbox before opening the Ostrafen guide.', ['open-settings:guide']],
]

/** What the id does in that state: its guard's refusal, or its effects. */
function expected(state: State, id: string, guard: string | null, effects: string[]): string[] {
  if (id === 'file.save-draft' && state === 'row focused') return ['list-save']
  if (guard === COMPOSER) return state === 'composer open' ? effects : [`status(info):${COMPOSER_GUARD_TEXT}`]
  if (guard === SELECTED) return state === 'message selected' ? effects : [`status(info):${MESSAGE_GUARD_TEXT}`]
  if (guard !== null && state === 'no mailbox') return [`status(info):${guard}`]
  return effects
}

function context(state: State): MenuContext {
  return { store: spyStore(state), focusMainRegion: () => log.push('focus-main') }
}

let unregister: (() => void) | null = null
const recordWindowEvent = (event: Event) => {
  const detail = (event as CustomEvent).detail
  log.push(event.type === 'ostrafen:open-settings' ? `open-settings:${detail.tab}` : `composer:${detail.command}`)
}

beforeEach(() => {
  log.length = 0
  confirmAnswer.value = true
  settings.value = defaultAccessibilitySettings()
  window.addEventListener('ostrafen:open-settings', recordWindowEvent)
  window.addEventListener('ostrafen:composer-command', recordWindowEvent)
})

afterEach(() => {
  unregister?.()
  unregister = null
  window.removeEventListener('ostrafen:open-settings', recordWindowEvent)
  window.removeEventListener('ostrafen:composer-command', recordWindowEvent)
})

describe('menu dispatcher', () => {
  describe.each(STATES)('with %s', (state) => {
    it.each(TABLE)('%s', async (id, guard, effects) => {
      if (state === 'row focused') {
        unregister = registerListSaveHandler(() => {
          log.push('list-save')
          return true
        })
      }
      await runMenuAction({ action: id }, context(state))
      expect(log).toEqual(expected(state, id, guard, effects))
    })
  })

  it.each([
    ['no payload', null],
    ['a payload without action', {}],
    ['a number as action', { action: 7 }],
    ['an unknown id', { action: 'file.print' }],
    ['an inherited name', { action: 'constructor' }],
  ])('does nothing for %s', async (_case, payload) => {
    await runMenuAction(payload, context('message selected'))
    expect(log).toEqual([])
  })
})

describe('menu actions beyond the table', () => {
  it('checks for updates: announces, reports as status and opens the account tab when one is offered', async () => {
    await runMenuAction({ action: 'app.check-for-updates' }, context('mailbox'))
    expect(log).toEqual([
      'check-for-updates',
      'announce(polite):A new version of Ostrafen is ready.',
      'status(success):A new version of Ostrafen is ready.',
      'open-settings:account',
    ])
  })

  it.each([
    ['an error, signed in', 'mailbox', 'error', 'Ostrafen could not confirm that update.', ['announce(assertive):Ostrafen could not confirm that update.', 'status(error):Ostrafen could not confirm that update.']],
    ['no update, signed in', 'mailbox', 'up-to-date', 'You already have the latest version of Ostrafen.', ['announce(polite):You already have the latest version of Ostrafen.', 'status(info):You already have the latest version of Ostrafen.']],
    ['an update, signed out', 'no mailbox', 'available', 'A new version of Ostrafen is ready.', ['announce(polite):A new version of Ostrafen is ready.']],
  ] as const)('checks for updates with %s', async (_case, state, status, message, after) => {
    updater.status = status
    updater.message = message
    await runMenuAction({ action: 'app.check-for-updates' }, context(state))
    expect(log).toEqual(['check-for-updates', ...after])
    updater.status = 'available'
    updater.message = 'A new version of Ostrafen is ready.'
  })

  it('All Inboxes with one inbox connected refuses and opens nothing', async () => {
    const ctx = context('mailbox')
    ;(ctx.store as { accounts: unknown[] }).accounts = [{ id: 'a' }]
    await runMenuAction({ action: 'view.folder-all-inboxes' }, ctx)
    expect(log).toEqual([`status(info):${ALL_INBOXES_REFUSAL}`])
  })

  it('Reply All on "one address, comma, blank" with no Cc counts one recipient and refuses', async () => {
    const ctx = context('message selected')
    ;(ctx.store as { currentMessage: MailMessage }).currentMessage = { ...MESSAGE, to: 'ada@example.test, ', cc: '' }
    await runMenuAction({ action: 'message.reply-all' }, ctx)
    expect(log).toEqual([`status(info):${REPLY_ALL_REFUSAL}`])
  })

  it('keeps the message when the delete question is declined', async () => {
    confirmAnswer.value = false
    await runMenuAction({ action: 'message.delete' }, context('message selected'))
    expect(log).toEqual(['confirm:Delete this message? The message from Ada Example will be moved to trash.'])
  })

  it('asks about deleting for good in the trash, or for a message labelled as in it', async () => {
    const inTrash = context('message selected')
    ;(inTrash.store as { currentFolder: string }).currentFolder = 'trash'
    await runMenuAction({ action: 'message.delete' }, inTrash)
    const labelled = context('message selected')
    ;(labelled.store as { currentMessage: MailMessage }).currentMessage = { ...MESSAGE, labels: ['TRASH'] }
    await runMenuAction({ action: 'message.delete' }, labelled)
    const permanent = 'confirm:Delete this message? The message from Ada Example will be deleted permanently.'
    expect(log).toEqual([permanent, `deleteMessage("m1",${TARGET})`, permanent, `deleteMessage("m1",${TARGET})`])
  })

  it('turns automatic dark mode off before setting an appearance', async () => {
    settings.value.autoDarkMode = true
    await runMenuAction({ action: 'appearance.set-dark' }, context('no mailbox'))
    expect(log).toEqual(['setting:autoDarkMode=false', 'setting:appearanceMode=dark'])
  })

  it('switches toggles back from their current value', async () => {
    settings.value.appearance.largerControls = true
    settings.value.defaultComposeMode = 'formatting'
    await runMenuAction({ action: 'accessibility.toggle-larger-controls' }, context('no mailbox'))
    await runMenuAction({ action: 'accessibility.toggle-new-compose-plain-text' }, context('no mailbox'))
    expect(log).toEqual(['appearance:largerControls=false', 'setting:defaultComposeMode=plainText'])
  })

  it('a list handler that did not take the key leaves the composer guard to speak', async () => {
    unregister = registerListSaveHandler(() => false)
    await runMenuAction({ action: 'file.save-draft' }, context('mailbox'))
    expect(log).toEqual([`status(info):${COMPOSER_GUARD_TEXT}`])
  })

  it('a folder that fails to open is a console warning, and focus stays', async () => {
    const warn = vi.spyOn(console, 'warn').mockImplementation(() => undefined)
    const ctx = context('mailbox')
    ctx.store.openFolder = () => Promise.reject(new Error('HTTP 500: boom'))
    await runMenuAction({ action: 'view.folder-sent' }, ctx)
    expect(log).toEqual(['announce(polite):Switching to sent messages'])
    expect(warn).toHaveBeenCalledWith('[Ostrafen] Failed to open sent from the menu:', expect.any(Error))
    warn.mockRestore()
  })

  it('runs a second action while the first waits for the store', async () => {
    let release!: () => void
    const ctx = context('mailbox')
    ctx.store.openFolder = (folder: string) => {
      log.push(`openFolder(${folder})`)
      return new Promise<void>((resolve) => (release = resolve))
    }
    const first = runMenuAction({ action: 'view.folder-inbox' }, ctx)
    await runMenuAction({ action: 'accessibility.toggle-high-contrast' }, ctx)
    expect(log).toContain('setting:highContrast=true')
    expect(log).not.toContain('focus-main')
    release()
    await first
    expect(log.at(-1)).toBe('focus-main')
  })
})

