// The page's status line belongs to the mail store; page modules that report
// to it from shell events (recording, screenshots) reach it through here, so
// they need not load the store themselves.
import type { StatusOptions, StatusTone } from '../stores/email/shared'

export type { StatusOptions, StatusTone }
export type StatusLineSink = (text: string, tone: StatusTone, options?: StatusOptions) => void

let sink: StatusLineSink | null = null

/** The store connects its `showStatus` once; null disconnects it. */
export function connectStatusLine(next: StatusLineSink | null): void {
  sink = next
}

/** Shows and speaks the text once (see `StatusOptions`); no sound unless asked. */
export function showStatus(text: string, tone: StatusTone = 'info', options: StatusOptions = {}): void {
  sink?.(text, tone, options)
}
