// The one fake of the desktop shell's page bridge. Plain script, no imports:
// unit tests import it for its side effect (globalThis.__ostrafenFakeShell),
// e2e tests add it with page.addInitScript({ path }) and answer commands on
// the Node side through the binding window.__fakeShellHost(cmd, args).
;(function () {
  'use strict'

  // Plugin commands the main window may call; every other "plugin:" key is refused.
  const GRANTED = {
    app: ['version'],
    dialog: ['ask', 'confirm', 'message', 'open', 'save'],
    event: ['emit', 'emit_to', 'listen', 'unlisten'],
    fs: [
      'open', 'write', 'write_file', 'read_dir', 'read_file', 'read_text_file',
      'exists', 'mkdir', 'read_text_file_lines', 'read_text_file_lines_next',
    ],
    http: ['fetch', 'fetch_cancel', 'fetch_read_body', 'fetch_send'],
    notification: [
      'batch', 'cancel', 'check_permissions', 'create_channel', 'delete_channel', 'get_active',
      'get_pending', 'is_permission_granted', 'list_channels', 'notify', 'permission_state',
      'register_action_types', 'register_listener', 'remove_active', 'request_permission', 'show',
    ],
    opener: ['open_url', 'reveal_item_in_dir'],
    path: ['basename', 'dirname', 'extname', 'is_absolute', 'join', 'normalize', 'resolve', 'resolve_directory'],
    shell: ['execute', 'open', 'spawn'],
    sql: ['close', 'execute', 'load', 'select'],
    store: [
      'clear', 'delete', 'entries', 'get', 'get_store', 'has', 'keys', 'length', 'load', 'reload',
      'reset', 'save', 'set', 'values',
    ],
    updater: ['check', 'download', 'download_and_install', 'install'],
    window: [
      'available_monitors', 'close', 'current_monitor', 'cursor_position', 'get_all_windows',
      'inner_position', 'inner_size', 'internal_toggle_maximize', 'is_always_on_top', 'is_closable',
      'is_decorated', 'is_enabled', 'is_focused', 'is_fullscreen', 'is_maximizable', 'is_maximized',
      'is_minimizable', 'is_minimized', 'is_resizable', 'is_visible', 'minimize', 'monitor_from_point',
      'outer_position', 'outer_size', 'primary_monitor', 'scale_factor', 'start_dragging', 'theme',
      'title', 'toggle_maximize',
    ],
  }

  function isGranted(cmd) {
    const match = /^plugin:([^|]+)\|(.+)$/.exec(cmd)
    if (!match) return false
    const commands = GRANTED[match[1]]
    return !!commands && commands.includes(match[2])
  }

  // Commands that answer without a script: the shell's logging always works.
  const DEFAULT_REPLIES = { log_message: null }

  function install(options) {
    const opts = options || {}
    const target = opts.target || globalThis.window || globalThis
    const replies = new Map(Object.entries(opts.replies || {}))
    const calls = []
    const listeners = new Map()
    let nextListener = 1

    async function answer(cmd, args) {
      if (cmd.startsWith('plugin:') && !isGranted(cmd)) throw `${cmd} not allowed on window "main"`
      if (replies.has(cmd)) {
        const reply = replies.get(cmd)
        if (typeof reply === 'function') return await reply(args, cmd)
        return reply
      }
      if (typeof target.__fakeShellHost === 'function') return await target.__fakeShellHost(cmd, args)
      if (Object.prototype.hasOwnProperty.call(DEFAULT_REPLIES, cmd)) return DEFAULT_REPLIES[cmd]
      throw `Command ${cmd} not found`
    }

    const internals = {
      invoke(cmd, args) {
        const record = { cmd, args: args === undefined ? {} : args }
        calls.push(record)
        // Like the real bridge: failures arrive as the shell's plain text.
        return answer(cmd, record.args).then(
          (value) => {
            record.result = value
            return value
          },
          (error) => {
            const text = typeof error === 'string' ? error : (error && error.message) || String(error)
            record.error = text
            throw text
          },
        )
      },
      listen(name, handler) {
        const id = nextListener++
        if (!listeners.has(name)) listeners.set(name, new Map())
        listeners.get(name).set(id, handler)
        calls.push({ cmd: 'listen', args: { event: name } })
        const stop = () => {
          const set = listeners.get(name)
          if (set) set.delete(id)
        }
        return opts.syncListen ? stop : Promise.resolve(stop)
      },
      convertFileSrc(path) {
        calls.push({ cmd: 'convertFileSrc', args: { path } })
        if (opts.convertFails) throw new Error('conversion failed')
        return `ostrafen://localhost/__file/${encodeURIComponent(path)}`
      },
    }
    if (opts.metadata !== undefined && opts.metadata !== null) internals.metadata = Object.freeze({ ...opts.metadata })
    Object.defineProperty(target, '__HOSTKIT_INTERNALS__', {
      value: Object.freeze(internals),
      configurable: true,
      writable: false,
    })

    const shell = {
      calls,
      /** Sets the reply of a command: a value, or a function of (args, cmd); throw a string to fail. */
      reply(cmd, value) {
        replies.set(cmd, value)
        return shell
      },
      callsOf(cmd) {
        return calls.filter((call) => call.cmd === cmd)
      },
      emit(event, payload) {
        const set = listeners.get(event)
        if (!set) return 0
        for (const handler of [...set.values()]) handler({ event, payload })
        return set.size
      },
      listenerCount(event) {
        const set = listeners.get(event)
        return set ? set.size : 0
      },
      uninstall() {
        delete target.__HOSTKIT_INTERNALS__
        if (globalThis.__ostrafenFakeShell.current === shell) globalThis.__ostrafenFakeShell.current = null
      },
    }
    globalThis.__ostrafenFakeShell.current = shell
    return shell
  }

  globalThis.__ostrafenFakeShell = { install, isGranted, current: null }

  // In a browser page the test chose the shell's shape before the page loaded.
  const preset = globalThis.__FAKE_SHELL_CONFIG__
  if (preset && typeof window !== 'undefined') install(preset)
})()
