/*
 * Carries calls from the page to native code and their answers back. The script from
 * bridge_page_script posts a command, its arguments and the token as JSON; handle_page_message
 * checks the message, the page address and the token, then sends "plugin:" names through the grant
 * check to call_plugin and the rest to dispatch_command. There an ArgReader collects the arguments
 * and remembers the first error, and the command body runs only if there is none. Each call
 * carries one Responder that must be used exactly once, so a path that has answered must not fall
 * through to another answer.
 */
#include "bridge.h"

#include <glib.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

#include <thread>

#include "app_handle.h"
#include "commands.h"
#include "grants.h"
#include "plugins.h"

#if __has_include("menu_state.h") && __has_include("app_menu.h")
#include "app_menu.h"
#include "menu_state.h"
// Set only if both menu headers exist at build time. The command name is recognised either way;
// without them it answers with a failure text.
#define OSTRAFEN_HAS_APP_MENU 1
#endif

namespace ostrafen {

using nlohmann::json;

std::string command_not_found_text(const std::string& command) {
  return "Command " + command + " not found";
}

std::string invalid_args_text(const std::string& command, const std::string& key,
                              const std::string& reason) {
  return "invalid args `" + key + "` for command `" + command + "`: " + reason;
}

std::string not_allowed_text(const std::string& command) {
  return command + " not allowed on window \"main\"";
}

std::string not_available_text(const std::string& command) {
  return command + " is not available in this version of Ostrafen";
}

namespace {

// The words carry their article because they complete "expected a string, got ...", as in "got a
// number".
const char* json_type_name(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return "a number";
    case json::value_t::string: return "a string";
    case json::value_t::array: return "an array";
    case json::value_t::object: return "an object";
    default: return "an unsupported value";
  }
}

}  // namespace

// args is kept by reference, so the JSON must outlive the reader and the pointers that raw returns
// into it.
ArgReader::ArgReader(std::string command, const json& args)
    : command_(std::move(command)), args_(args) {}

void ArgReader::fail(const char* key, const std::string& reason) {
  // The first error wins, so the page hears about the earliest bad argument in reading order.
  if (error_.empty()) error_ = invalid_args_text(command_, key, reason);
}

const json* ArgReader::raw(const char* key, bool required) {
  if (failed()) return nullptr;
  // Arguments that are not an object count as having no keys, so a required key is reported as
  // missing.
  if (args_.is_object()) {
    auto it = args_.find(key);
    if (it != args_.end()) {
      // Null counts as absent only for optional keys. A required null is returned as a value, so
      // required_string reports "expected a string, got null" instead of a missing key.
      if (it->is_null() && !required) return nullptr;
      return &*it;
    }
  }
  if (required) fail(key, std::string("command ") + command_ + " missing required key " + key);
  return nullptr;
}

std::string ArgReader::required_string(const char* key) {
  const json* v = raw(key, true);
  if (!v) return {};
  if (!v->is_string()) {
    fail(key, std::string("expected a string, got ") + json_type_name(*v));
    return {};
  }
  return v->get<std::string>();
}

std::optional<std::string> ArgReader::optional_string(const char* key) {
  const json* v = raw(key, false);
  if (!v) return std::nullopt;
  if (!v->is_string()) {
    fail(key, std::string("expected a string, got ") + json_type_name(*v));
    return std::nullopt;
  }
  return v->get<std::string>();
}

namespace {

// Answers from the body's result, or with the reading error.
void answer(Invocation& inv, const ArgReader& reader, const std::function<CommandResult()>& body) {
  // The check sits here so that a command can read its arguments in a row and test for failure
  // once. The body runs synchronously, which is why the lambdas may capture locals by reference.
  if (reader.failed()) {
    inv.respond(CommandResult::failure(reader.error()));
    return;
  }
  inv.respond(body());
}

// The calling window, for the commands that take it; the page in "main" is
// the only caller, so its window is "main".
GtkWindow* calling_window(AppHandle& app, Invocation& inv) {
  GtkWindow* w = app.main_window();
  // The failure is already sent here, so callers must skip their own answer when they get null;
  // dispatch_command still returns true, since the name was known.
  if (!w) inv.respond(CommandResult::failure("the calling web view has no window"));
  return w;
}

}  // namespace

// Takes the invocation by value so that a branch can move the responder out. False is returned
// only for an unknown name and without answering, which leaves the caller to send the one reply.
bool dispatch_command(AppHandle& app, Invocation inv) {
  const std::string& name = inv.command;
  const json& args = inv.args;
  ArgReader r(name, args);

  if (name == "restart_app") {
    answer(inv, r, [&] { return commands::restart_app(app); });
  } else if (name == "log_message") {
    std::string message = r.required_string("message");
    auto level = r.optional_string("level");
    auto source = r.optional_string("source");
    auto context = r.optional_string("context");
    answer(inv, r, [&] { return commands::log_message(app, message, level, source, context); });
  } else if (name == "get_username") {
    answer(inv, r, [&] { return commands::get_username(); });
  } else if (name == "start_sidecar") {
    answer(inv, r, [&] { return commands::start_sidecar(app); });
  } else if (name == "shutdown_sidecar") {
    answer(inv, r, [&] { return commands::shutdown_sidecar(app); });
  } else if (name == "toggle_fullscreen") {
    if (GtkWindow* w = calling_window(app, inv))
      answer(inv, r, [&] { return commands::toggle_fullscreen(w); });
  } else if (name == "open_external_url") {
    std::string url = r.required_string("url");
    answer(inv, r, [&] { return commands::open_external_url(url); });
  } else if (name == "is_sidecar_running") {
    answer(inv, r, [&] { return commands::is_sidecar_running(app); });
  } else if (name == "sync_desktop_app_menu") {
#ifdef OSTRAFEN_HAS_APP_MENU
    DesktopMenuState state;
    if (const json* v = r.raw("state", true)) {
      std::string why;
      // The menu reader's reason becomes an ordinary argument error, so answer below reports it
      // and the partly read state is never applied.
      if (!read_desktop_menu_state(*v, state, why)) r.fail("state", why);
    }
    answer(inv, r, [&] {
      MenuError e = sync_desktop_app_menu(app, state);
      return e ? CommandResult::failure(*e) : CommandResult::success();
    });
#else
    // The key is still read so that a missing state gives the same argument error as in builds
    // with a menu.
    r.raw("state", true);
    answer(inv, r, [&] { return CommandResult::failure("App menu is not available."); });
#endif
  } else if (name == "open_system_preferences") {
    answer(inv, r, [&] { return commands::open_system_preferences(); });
  } else if (name == "capture_window_screenshot") {
    if (GtkWindow* w = calling_window(app, inv)) {
      auto dir = r.optional_string("directoryPath");
      answer(inv, r, [&] { return commands::capture_window_screenshot(w, app, dir); });
    }
  } else if (name == "request_dialog_permissions") {
    // Runs off the main loop; the answer may come after later commands'.
    AppHandle* handle = &app;
    // inv.respond is moved from here on, so this branch must not go through answer. The thread is
    // detached and holds only the address of the AppHandle, which therefore has to outlive it.
    Responder respond = std::move(inv.respond);
    // The worker hands the responder on, so the reply is released on the
    // main thread only.
    std::thread([handle, respond = std::move(respond)]() mutable {
      CommandResult result = commands::request_dialog_permissions(*handle);
      auto* payload =
          new std::pair<Responder, CommandResult>(std::move(respond), std::move(result));
      // A null context means the default one, which the running main loop owns, so the callback is
      // queued there instead of running on the worker. The heap pair carries responder and result
      // across, and the callback deletes it.
      g_main_context_invoke(
          nullptr,
          [](gpointer p) -> gboolean {
            auto* pr = static_cast<std::pair<Responder, CommandResult>*>(p);
            pr->first(pr->second);
            delete pr;
            // Removing the source makes the callback run once; a second run would use the deleted
            // pair.
            return G_SOURCE_REMOVE;
          },
          payload);
    }).detach();
  } else if (name == "stop_support_screen_recording") {
    answer(inv, r, [&] { return commands::stop_support_screen_recording(app); });
  } else if (name == "start_support_screen_recording") {
    if (GtkWindow* w = calling_window(app, inv))
      answer(inv, r, [&] { return commands::start_support_screen_recording(w, app); });
  } else if (name == "get_support_screen_recording_status") {
    answer(inv, r, [&] { return commands::get_support_screen_recording_status(app); });
  } else {
    return false;
  }
  return true;
}

bool is_app_page_uri(const std::string& uri, const std::string& dev_url) {
  auto has_origin = [&](const std::string& origin) {
    return uri == origin || uri.compare(0, origin.size() + 1, origin + "/") == 0 ||
           uri.compare(0, origin.size() + 1, origin + "?") == 0;
  };
  if (has_origin("ostrafen://localhost")) return true;
  if (dev_url.empty()) return false;
  // The development origin: scheme, host and port of the configured address.
  auto scheme_end = dev_url.find("://");
  if (scheme_end == std::string::npos) return false;
  auto path_start = dev_url.find_first_of("/?#", scheme_end + 3);
  return has_origin(dev_url.substr(0, path_start));
}

void handle_page_message(AppHandle& app, const std::string& message, const std::string& page_uri,
                         const std::string& dev_url, const std::string& token,
                         Responder respond) {
  // Parsing with exceptions off yields a discarded value for bad JSON, which must be tested before
  // the members are looked up.
  json msg = json::parse(message, nullptr, false);
  if (msg.is_discarded() || !msg.is_object() || !is_app_page_uri(page_uri, dev_url)) {
    respond(CommandResult::failure(kNotMainFrame));
    return;
  }
  auto tok = msg.find("token");
  // An empty expected token refuses every message, so a bridge set up without one accepts no
  // calls.
  if (token.empty() || tok == msg.end() || !tok->is_string() || tok->get<std::string>() != token) {
    respond(CommandResult::failure(kNotMainFrame));
    return;
  }
  auto cmd_it = msg.find("cmd");
  // A missing or non-string name becomes empty and ends in the command-not-found answer.
  std::string cmd = (cmd_it != msg.end() && cmd_it->is_string()) ? cmd_it->get<std::string>() : "";
  json args = msg.value("args", json::object());

  const std::string prefix = "plugin:";
  if (cmd.compare(0, prefix.size(), prefix) == 0) {
    // Plugin commands pass the grant check before any plugin code runs.
    GrantDecision d = check_grant(main_window_grants(), cmd, /*origin_local=*/true, "main");
    // The page address was checked above, so the call counts as local, including from the
    // development address. The plugin receives the matched scopes along with its arguments.
    if (!d.allowed) {
      respond(CommandResult::failure(not_allowed_text(cmd)));
      return;
    }
    respond(call_plugin(app, cmd, args, d.scopes));
    return;
  }
  // The responder is copied, not moved, because it is needed again here when the name is unknown.
  if (!dispatch_command(app, Invocation{cmd, std::move(args), respond}))
    respond(CommandResult::failure(command_not_found_text(cmd)));
}

std::string make_bridge_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what has arrived.
    ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
    else if (errno != EINTR) std::abort();  // no token, no bridge
  }
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// The token is pasted unescaped into a JavaScript string literal, so it must hold no quotes,
// backslashes or line breaks; the hex digits of make_bridge_token meet this.
std::string bridge_page_script(const std::string& token) {
  // The script takes postMessage, stringify and parse at document start, so later changes to those
  // globals do not affect invoke. Answers arrive as JSON text and are parsed; failures reject with
  // a plain string. listen wraps each function in its own entry, so registering one twice gives
  // two independent stops, and stop only edits the local map. emit walks a copy of the set, so a
  // listener may remove itself during the call, and one that throws does not hold up the rest.
  return R"JS((function () {
  'use strict';
  if (window.top !== window || !window.webkit || !window.webkit.messageHandlers ||
      !window.webkit.messageHandlers.hostkit) return;
  const token = ")JS" + token + R"JS(";
  const handler = window.webkit.messageHandlers.hostkit;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const listeners = new Map();
  function invoke(cmd, args) {
    let text;
    try {
      text = stringify({ cmd: String(cmd), args: args === undefined ? {} : args, token: token });
    } catch (e) {
      return Promise.reject(String(e));
    }
    // The answer comes as JSON text.
    return post(text).then(
      (value) => parse(value),
      (err) => { throw (err && typeof err.message === 'string') ? err.message : String(err); });
  }
  function listen(name, fn) {
    const key = String(name);
    let set = listeners.get(key);
    if (!set) { set = new Set(); listeners.set(key, set); }
    const entry = (event) => fn(event);
    set.add(entry);
    invoke('plugin:event|listen', { event: key }).catch(() => {});
    return function stop() {
      const s = listeners.get(key);
      if (s) { s.delete(entry); if (s.size === 0) listeners.delete(key); }
    };
  }
  function emit(name, payload) {
    const set = listeners.get(String(name));
    if (!set) return;
    for (const fn of Array.from(set)) {
      try { fn({ event: String(name), payload: payload }); } catch (e) { console.error(e); }
    }
  }
  function convertFileSrc(path, protocol) {
    return (protocol || 'asset') + '://localhost/' + encodeURIComponent(String(path));
  }
  Object.defineProperty(window, '__HOSTKIT_INTERNALS__', {
    value: Object.freeze({
      invoke: invoke,
      listen: listen,
      convertFileSrc: convertFileSrc,
      metadata: Object.freeze({ nativeMenu: true, platform: 'linux' }),
      __emit: emit,
    }),
    writable: false, configurable: false, enumerable: false,
  });
})();)JS";
}

}  // namespace ostrafen
