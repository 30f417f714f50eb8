// The question asked before one message is deleted. Outside the trash the
// message moves there; in the trash the service deletes it for good, and the
// question says so.
import type { DialogOptions } from './dialog'

/** In the trash: the folder shown is the trash, or the message carries the trash label. */
export function deletesPermanently(message: { labels?: readonly string[] | null }, folder: string | null | undefined): boolean {
  return folder === 'trash' || (message.labels ?? []).some((label) => label.toUpperCase() === 'TRASH')
}

/** `who`: "from <name>", or "to <name>" in Sent. */
export function deleteQuestion(who: string, permanent: boolean): DialogOptions {
  return {
    title: 'Delete this message?',
    description: `The message ${who} will be ${permanent ? 'deleted permanently' : 'moved to trash'}.`,
    confirmLabel: 'Delete message',
    cancelLabel: 'Keep message',
    priority: 'danger',
  }
}
