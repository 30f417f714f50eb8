// The page's key handler in a browser, in the Linux shell with its native
// menu and in the macOS shell: which keys the page takes, which it leaves to
// the menu's accelerators, and what runs: the command of the key's menu item.
import { readFileSync } from 'node:fs'
import { resolve } from 'node:path'
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest'
import { defaultAccessibilitySettings, settings } from '@/a11y/accessibilitySettings'
import { parseShortcut } from '@/a11y/shortcutText'
import { handleGlobalKeydown, installGlobalKeys } from '@/services/globalKeys'
import { runMenuAction, type MenuContext, type MenuStore } from '@/services/menuActions'
import { commandShortcuts } from '@/services/shortcuts'
import { installFakeShell, LINUX_SHELL, uninstallFakeShell } from '../../support/shell'

const log = vi.hoisted(() => [] as string[])

vi.mock('@/a11y/useAccessibility', async (original) => {
  const real = await original<typeof import('@/a11y/useAccessibility')>()
  return {
    ...real,
    announceToScreenReader: (text: string) => log.push(`announce:${text}`),
    updateSetting: (key: string, value: unknown) => {
      log.push(`setting:${key}=${String(value)}`)
      ;(settings.value as Record<string, unknown>)[key] = value
    },
  }
})
vi.mock('@/services/shortcutHelp', () => ({ showShortcutHelp: async () => log.push('shortcut-help') }))
vi.mock('@/services/windowScreenshot', async (original) => {
  const real = await original<typeof import('@/services/windowScreenshot')>()
  return { ...real, takeWindowScreenshot: async () => log.push('screenshot') }
})
vi.mock('@/services/openSettings', () => ({ openSettingsWindow: (tab: string) => log.push(`open-settings:${tab}`) }))
vi.mock('@/services/composerCommands', () => ({ dispatchComposerCommand: (command: string) => log.push(`composer:${command}`) }))

type Runtime = 'browser' | 'Linux menu' | 'mac'

function useRuntime(runtime: Runtime): void {
  if (runtime === 'Linux menu') installFakeShell({ metadata: LINUX_SHELL })
  if (runtime === 'mac') installFakeShell({ metadata: { platform: 'MacIntel' } })
}

const MESSAGE = { id: 'm1', from: 'Ada <ada@example.test>', to: 'me@example.test, bo@example.test', cc: '' }

function spyStore(options: { signedIn?: boolean; composing?: boolean; inboxes?: number; message?: boolean } = {}): MenuStore {
  const call = (name: string) => async (...args: unknown[]) => log.push(`${name}(${args.join(',')})`)
  return {
    isAuthenticated: options.signedIn ?? true,
    isComposing: options.composing ?? false,
    currentMessage: options.message ? (MESSAGE as MenuStore['currentMessage']) : null,
    currentFolder: 'inbox',
    accounts: Array.from({ length: options.inboxes ?? 1 }, (_, i) => ({ id: String(i) })),
    showStatus: (text: string) => log.push(`status:${text}`),
    openFolder: call('openFolder'),
    openAllInboxes: call('openAllInboxes'),
    refreshMessages: call('refreshMessages'),
    startComposing: () => log.push('startComposing()'),
    startAddInboxFlow: call('startAddInboxFlow'),
    startReply: (m, all) => log.push(`startReply(${m.id},${all})`),
    startForward: (m) => log.push(`startForward(${m.id})`),
    toggleStarred: call('toggleStarred'),
    archiveMessage: call('archiveMessage'),
    markAsSpam: call('markAsSpam'),
    deleteMessage: call('deleteMessage'),
  }
}

interface Press {
  key: string
  ctrlKey?: boolean
  metaKey?: boolean
  altKey?: boolean
  shiftKey?: boolean
  repeat?: boolean
}

let field: HTMLInputElement
let checkbox: HTMLInputElement

const contextOf = (store: MenuStore): MenuContext => ({ store, focusMainRegion: () => log.push('focus-main') })

/** Presses a key on a target; the result says whether the page took it. */
function press(target: HTMLElement, spec: Press, store = spyStore()): boolean {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...spec })
  Object.defineProperty(event, 'target', { value: target })
  handleGlobalKeydown(event, contextOf(store))
  return event.defaultPrevented
}

/** Lets a command that runs on after its key press finish: the spy store answers at once. */
const settled = () => new Promise((resolve) => setTimeout(resolve, 0))

beforeEach(() => {
  log.length = 0
  settings.value = defaultAccessibilitySettings()
  field = Object.assign(document.createElement('input'), { type: 'search' })
  checkbox = Object.assign(document.createElement('input'), { type: 'checkbox' })
  document.body.append(field, checkbox)
})

afterEach(() => {
  uninstallFakeShell()
  document.body.replaceChildren()
})

describe('the screenshot shortcut', () => {
  const ALT = { key: 'S', altKey: true, shiftKey: true }
  const SHIFT = { key: 'S', shiftKey: true }
  // runtime, where focus is, the shortcut, taken by the page
  const CASES: Array<[Runtime, 'body' | 'search field', string, boolean]> = [
    ['browser', 'body', 'Alt + Shift + S', true],
    ['browser', 'search field', 'Alt + Shift + S', true],
    ['browser', 'body', 'Shift + S', true],
    ['browser', 'search field', 'Shift + S', false],
    ['Linux menu', 'body', 'Alt + Shift + S', false],
    ['Linux menu', 'search field', 'Alt + Shift + S', false],
    ['Linux menu', 'body', 'Shift + S', true],
    ['Linux menu', 'search field', 'Shift + S', false],
    ['mac', 'body', 'Alt + Shift + S', false],
    ['mac', 'search field', 'Alt + Shift + S', false],
    ['mac', 'body', 'Shift + S', true],
    ['mac', 'search field', 'Shift + S', false],
  ]

  it.each(CASES)('%s, %s, "%s": taken %s', (runtime, where, shortcut, taken) => {
    useRuntime(runtime)
    settings.value.windowScreenshotShortcutEnabled = true
    settings.value.windowScreenshotShortcut = shortcut
    const prevented = press(where === 'body' ? document.body : field, shortcut === 'Shift + S' ? SHIFT : ALT)
    expect(prevented).toBe(taken)
    expect(log).toEqual(taken ? ['screenshot'] : [])
  })

  it('is taken by the page when screenshots are off, since the menu then has no accelerator', () => {
    useRuntime('Linux menu')
    expect(settings.value.windowScreenshotShortcutEnabled).toBe(false)
    expect(press(document.body, ALT)).toBe(true)
    expect(log).toEqual(['screenshot'])
  })

  it('ignores a held-down key', () => {
    expect(press(document.body, { ...ALT, repeat: true })).toBe(false)
    expect(log).toEqual([])
  })
})

describe('page shortcuts', () => {
  // runtime, key, store, taken by the page, what runs
  const CASES: Array<[string, Runtime, Press, Parameters<typeof spyStore>[0], boolean, string[]]> = [
    ['F1 opens the help', 'browser', { key: 'F1' }, {}, true, ['shortcut-help']],
    ['"?" opens the help', 'Linux menu', { key: '?', shiftKey: true }, {}, true, ['shortcut-help']],
    ['F1 while signed out', 'browser', { key: 'F1' }, { signedIn: false }, false, []],
    ['F1 while composing', 'browser', { key: 'F1' }, { composing: true }, false, []],
    ['Ctrl+N composes in a browser', 'browser', { key: 'n', ctrlKey: true }, {}, true, ['announce:Opening compose email', 'startComposing()']],
    ['Ctrl+N is the menu\'s on Linux', 'Linux menu', { key: 'n', ctrlKey: true }, {}, false, []],
    ['Cmd+N is the menu\'s on the Mac', 'mac', { key: 'n', metaKey: true }, {}, false, []],
    ['Ctrl+R refreshes', 'browser', { key: 'r', ctrlKey: true }, {}, true, ['announce:Refreshing messages', 'refreshMessages()']],
    ['Ctrl+R while composing', 'browser', { key: 'r', ctrlKey: true }, { composing: true }, false, []],
    ['Ctrl+Shift+R is not refresh', 'browser', { key: 'R', ctrlKey: true, shiftKey: true }, {}, false, []],
    ['Ctrl+1', 'browser', { key: '1', ctrlKey: true }, {}, true, ['announce:Switching to inbox', 'openFolder(inbox)']],
    ['Ctrl+2', 'browser', { key: '2', ctrlKey: true }, {}, true, ['announce:Switching to sent messages', 'openFolder(sent)']],
    ['Ctrl+3', 'browser', { key: '3', ctrlKey: true }, {}, true, ['announce:Switching to drafts', 'openFolder(drafts)']],
    ['Cmd+4', 'browser', { key: '4', metaKey: true }, {}, true, ['announce:Switching to starred messages', 'openFolder(starred)']],
    ['Ctrl+5 with one inbox says why, as the menu item does', 'browser', { key: '5', ctrlKey: true }, { inboxes: 1 }, true, ['status:Connect more than one inbox to use All Inboxes.']],
    ['Ctrl+5 with two inboxes', 'browser', { key: '5', ctrlKey: true }, { inboxes: 2 }, true, ['announce:Switching to all inboxes', 'openAllInboxes(inbox)']],
    ['Ctrl+2 is the menu\'s on Linux', 'Linux menu', { key: '2', ctrlKey: true }, {}, false, []],
    ['Alt+Shift+V while composing', 'browser', { key: 'V', altKey: true, shiftKey: true }, { composing: true }, true, ['setting:solVista=true']],
    ['Alt+Shift+V signed out', 'browser', { key: 'v', altKey: true, shiftKey: true }, { signedIn: false }, true, ['setting:solVista=true']],
    ['Alt+Shift+V held down', 'browser', { key: 'V', altKey: true, shiftKey: true, repeat: true }, {}, true, []],
    ['Alt+Shift+V is the menu\'s on Linux', 'Linux menu', { key: 'V', altKey: true, shiftKey: true }, {}, false, []],
  ]

  it.each(CASES)('%s', (_name, runtime, spec, storeState, taken, runs) => {
    useRuntime(runtime)
    expect(press(document.body, spec, spyStore(storeState))).toBe(taken)
    expect(log).toEqual(runs)
  })

  it.each([
    ['F1', { key: 'F1' }],
    ['"?"', { key: '?', shiftKey: true }],
  ])('%s in the search field stays with the field', (_name, spec) => {
    expect(press(field, spec)).toBe(false)
    expect(log).toEqual([])
  })

  it('"?" on a checkbox still opens the help: nothing is typed there', () => {
    expect(press(checkbox, { key: '?', shiftKey: true })).toBe(true)
    expect(log).toEqual(['shortcut-help'])
  })

  it('leaves alone a key that a view has handled already', () => {
    const event = new KeyboardEvent('keydown', { key: 'V', altKey: true, shiftKey: true, bubbles: true, cancelable: true })
    event.preventDefault()
    handleGlobalKeydown(event, contextOf(spyStore()))
    expect(log).toEqual([])
  })

  it('is installed on the document until removed', () => {
    const remove = installGlobalKeys(contextOf(spyStore()))
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'F1', bubbles: true, cancelable: true }))
    remove()
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'F1', bubbles: true, cancelable: true }))
    expect(log).toEqual(['shortcut-help'])
  })
})

describe('page shortcuts over an open modal view', () => {
  it.each([
    ['F1 over a dialog', 'dialog', { key: 'F1' }, ['status:Close the open dialog first.']],
    ['Control+N over the account overlay', 'onboarding', { key: 'n', ctrlKey: true }, ['status:Finish the Ostrafen account setup first.']],
    ['F1 over the settings window', 'settings', { key: 'F1' }, ['shortcut-help']],
  ] as const)('%s', async (_name, layer, spec, runs) => {
    const { isolatePage } = await import('@/services/pageIsolation')
    const view = Object.assign(document.createElement('section'), { id: 'layer' })
    document.body.append(view)
    const undo = isolatePage(view, { exemptAttribute: 'data-allow-with-modal', layer })
    try {
      // The key is the page's either way: nothing behind the view gets it.
      expect(press(view, spec)).toBe(true)
      expect(log).toEqual(runs)
    } finally {
      undo()
    }
  })
})

// The help's key text as presses: "Ctrl/Cmd + R" is Control+R and Command+R, "F1 or ?" is F1 and "?".
function pressesOf(text: string): Press[] {
  return text.split(' or ').flatMap((one) => {
    const forms = one.includes('Ctrl/Cmd') ? [one.replace('Ctrl/Cmd', 'Ctrl'), one.replace('Ctrl/Cmd', 'Cmd')] : [one]
    return forms.map((form) => {
      const combo = parseShortcut(form)
      if (!combo) return { key: form }
      const key = combo.key.length === 1 && !combo.shiftKey ? combo.key.toLowerCase() : combo.key
      return { key, ctrlKey: combo.ctrlKey, metaKey: combo.metaKey, altKey: combo.altKey, shiftKey: combo.shiftKey }
    })
  })
}

// The native menu's items with their accelerators, as the shell builds them.
const MENU_SOURCE = readFileSync(resolve(import.meta.dirname, '../../../shell/src/main/app_menu.cpp'), 'utf8')
const ACCELERATORS = new Map(
  [...MENU_SOURCE.matchAll(/\b(?:normal|check)\("([a-z]+\.[a-z-]+)",\s*"[^"]*"(?:,\s*(?:true|false))?(?:,\s*"([^"]+)")?\)/g)].map(
    ([, id, accelerator]) => [id, accelerator ? accelerator.split('+').map((part) => (part === 'CmdOrCtrl' ? 'Ctrl/Cmd' : part)).join(' + ') : null],
  ),
)

describe('every key of the shortcut help and its menu item', () => {
  // A key the page answers runs the very command of its menu item; every
  // other key of the list is that item's accelerator, which the menu owns.
  const SHORTCUTS = commandShortcuts()
  const STATES: Array<[string, Parameters<typeof spyStore>[0]]> = [
    ['one inbox', { inboxes: 1 }],
    ['two inboxes and a message', { inboxes: 2, message: true }],
  ]

  it.each(SHORTCUTS.flatMap((shortcut) => STATES.map(([state, store]) => [`${shortcut.key} (${shortcut.command}), ${state}`, shortcut, store] as const)))(
    '%s',
    async (_name, { key, command }, storeState) => {
      for (const spec of pressesOf(key)) {
        log.length = 0
        settings.value = defaultAccessibilitySettings()
        const taken = press(document.body, spec, spyStore(storeState))
        await settled()
        const byKey = [...log]
        log.length = 0
        settings.value = defaultAccessibilitySettings()
        await runMenuAction({ action: command }, contextOf(spyStore(storeState)))
        if (taken) expect(byKey).toEqual(log)
        else expect(ACCELERATORS.get(command), `${key} is left to the menu`).toBe(key)
      }
    },
  )

  it('finds the menu in the shell source', () => {
    expect(ACCELERATORS.get('view.folder-all-inboxes')).toBe('Ctrl/Cmd + 5')
    expect(ACCELERATORS.get('help.open-guide')).toBeNull()
  })

  it.each([
    ['by key', () => press(document.body, { key: '5', ctrlKey: true }, spyStore({ inboxes: 1 }))],
    ['by menu', () => runMenuAction({ action: 'view.folder-all-inboxes' }, contextOf(spyStore({ inboxes: 1 })))],
  ])('Control+5 with one inbox says why All Inboxes is refused, %s', async (_how, act) => {
    await act()
    await settled()
    expect(log).toEqual(['status:Connect more than one inbox to use All Inboxes.'])
  })
})
