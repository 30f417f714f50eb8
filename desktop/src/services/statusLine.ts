// The page's status line belongs to the mail store; page modules that report
// to it from shell events (recording, screenshots) reach it through here, so
// they need not load the store themselves.
import type { StatusTone } from '../stores/email/shared'

export type { StatusTone }
export type StatusLineSink = (text: string, tone: StatusTone) => void

let sink: StatusLineSink | null = null

/** The store connects its `showStatus` once; null disconnects it. */
export function connectStatusLine(next: StatusLineSink | null): void {
  sink = next
}

export function showStatus(text: string, tone: StatusTone = 'info'): void {
  sink?.(text, tone)
}
