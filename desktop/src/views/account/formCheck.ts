// What a refused check leaves on a form: the message, the fields marked
// invalid (each pointing at the message) and focus on the field to fix.
import { nextTick, ref, watch, type Ref } from 'vue'
import type { FormProblem } from './accountForms'

export function useFormCheck(messageId: string) {
  const message = ref('')
  /** Changes with every message, so the same text said again is a new node. */
  const messageKey = ref(0)
  const invalid = ref<string[]>([])

  function clear(): void {
    message.value = ''
    invalid.value = []
  }

  /** A message that belongs to no field. */
  function fail(text: string): void {
    message.value = text
    messageKey.value += 1
    invalid.value = []
  }

  async function refuse(problem: FormProblem): Promise<void> {
    message.value = problem.message
    messageKey.value += 1
    invalid.value = problem.invalid
    await nextTick()
    document.getElementById(problem.focus)?.focus()
  }

  function field(id: string, describedBy?: string) {
    const refused = message.value !== '' && invalid.value.includes(id)
    const described = [describedBy, refused ? messageId : undefined].filter(Boolean).join(' ')
    return {
      'aria-invalid': refused ? ('true' as const) : undefined,
      'aria-errormessage': refused ? messageId : undefined,
      'aria-describedby': described || undefined,
    }
  }

  return { message, messageKey, invalid, clear, fail, refuse, field }
}

/** A field that starts from a prop and takes each later value of it. */
export function fieldFromProp(source: () => string, normalize: (text: string) => string = (text) => text): Ref<string> {
  const field = ref(normalize(source()))
  watch(source, (next) => {
    field.value = normalize(next)
  })
  return field
}
