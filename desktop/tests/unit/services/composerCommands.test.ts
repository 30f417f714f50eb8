// The window event by which the menu drives the open composer.
import { describe, expect, it, vi } from 'vitest'
import { COMPOSER_COMMAND_EVENT, dispatchComposerCommand, listenComposerCommands } from '@/services/composerCommands'

describe('composer commands', () => {
  it('reaches the listener until it unsubscribes', () => {
    const heard = vi.fn()
    const stop = listenComposerCommands(heard)
    dispatchComposerCommand('save')
    dispatchComposerCommand('send')
    dispatchComposerCommand('close')
    stop()
    dispatchComposerCommand('send')
    expect(heard.mock.calls).toEqual([['save'], ['send'], ['close']])
  })

  it.each([
    ['no detail', undefined],
    ['no command', {}],
    ['an empty command', { command: '' }],
    ['an unknown command', { command: 'delete' }],
  ])('ignores an event with %s', (_case, detail) => {
    const heard = vi.fn()
    const stop = listenComposerCommands(heard)
    window.dispatchEvent(new CustomEvent(COMPOSER_COMMAND_EVENT, { detail }))
    stop()
    expect(heard).not.toHaveBeenCalled()
  })
})
