// Message actions, compose, sending and the status line.
import type { EmailContext } from './context'

export function createActions(ctx: EmailContext) {
  void ctx
  return {}
}
