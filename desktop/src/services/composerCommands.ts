// The menu's way into the open composer: a window event, since the menu
// actions never hold the composer itself.

export const COMPOSER_COMMAND_EVENT = 'ostrafen:composer-command'

export type ComposerCommand = 'save' | 'send' | 'close'

const COMMANDS: ReadonlySet<string> = new Set<ComposerCommand>(['save', 'send', 'close'])

export function dispatchComposerCommand(command: ComposerCommand): void {
  if (typeof window === 'undefined') return
  window.dispatchEvent(new CustomEvent(COMPOSER_COMMAND_EVENT, { detail: { command } }))
}

/** Calls back with each command; events without a known command are ignored. Returns the unsubscribe. */
export function listenComposerCommands(onCommand: (command: ComposerCommand) => void): () => void {
  if (typeof window === 'undefined') return () => {}
  const listener = (event: Event) => {
    const command = (event as CustomEvent<{ command?: unknown } | null>).detail?.command
    if (typeof command === 'string' && COMMANDS.has(command)) onCommand(command as ComposerCommand)
  }
  window.addEventListener(COMPOSER_COMMAND_EVENT, listener)
  return () => window.removeEventListener(COMPOSER_COMMAND_EVENT, listener)
}
