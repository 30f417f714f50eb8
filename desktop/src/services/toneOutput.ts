// A fresh audio context for one short sound; the caller closes it.
type AudioContextCtor = new () => AudioContext

export function openToneContext(): AudioContext {
  const scope = (typeof window !== 'undefined' ? window : globalThis) as unknown as {
    AudioContext?: AudioContextCtor
    webkitAudioContext?: AudioContextCtor
  }
  const Context = scope.AudioContext ?? scope.webkitAudioContext
  if (!Context) throw new Error('Web Audio is not available')
  return new Context()
}

export function closeToneContext(context: AudioContext): void {
  if (typeof context.close === 'function') void context.close().catch(() => {})
}
