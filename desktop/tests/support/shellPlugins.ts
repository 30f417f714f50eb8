// Node-side answers of the shell plugins a desktop page uses beside the
// service commands: the key-value store files, kept in memory for the test
// (they outlive page reloads, as the shell's files outlive restarts).

export type StoreFiles = Map<string, Map<string, unknown>>

/** Answers "plugin:store|…" from `files`; any other command comes back not handled. */
export function memoryStorePlugin(files: StoreFiles = new Map()) {
  const handles = new Map<number, string>()
  let nextHandle = 1
  const file = (rid: unknown) => {
    const path = handles.get(Number(rid))
    if (path === undefined) throw `store ${String(rid)} is not open`
    return files.get(path)!
  }
  return {
    files,
    answer(cmd: string, args: Record<string, unknown>): { handled: boolean; value?: unknown } {
      if (!cmd.startsWith('plugin:store|')) return { handled: false }
      const key = String(args.key ?? '')
      switch (cmd.slice('plugin:store|'.length)) {
        case 'load': {
          const path = String(args.path)
          if (!files.has(path)) files.set(path, new Map())
          handles.set(nextHandle, path)
          return { handled: true, value: nextHandle++ }
        }
        case 'get':
          return { handled: true, value: [file(args.rid).get(key) ?? null, file(args.rid).has(key)] }
        case 'set':
          file(args.rid).set(key, args.value)
          return { handled: true, value: null }
        case 'delete':
          return { handled: true, value: file(args.rid).delete(key) }
        case 'save':
          file(args.rid)
          return { handled: true, value: null }
        default:
          throw `${cmd} is not answered by the test store`
      }
    },
  }
}
