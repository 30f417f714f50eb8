// The page's status line belongs to the status store; page modules that
// report to it from shell events (recording, screenshots) reach it through
// here, so they need not load the store themselves. Its tones and options
// live here, below the store that fills it.
export type StatusTone = 'info' | 'success' | 'warning' | 'error'

/** How a status is spoken and sounded beyond its tone's defaults. */
export interface StatusOptions {
  /** The live region it is spoken in (assertive for errors, else polite), or false when the caller speaks it. */
  announce?: 'polite' | 'assertive' | false
  /** Plays the tone's cue (success or error) with it; off unless the caller's action asks for one. */
  sound?: boolean
  /**
   * Shown as a toast where a view offers one (the sign-in wizard's own
   * flows): an icon, a dismiss button and, for an error, a help page. A toast
   * is not the line's error text.
   */
  toast?: { helpLink: string | null }
}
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
