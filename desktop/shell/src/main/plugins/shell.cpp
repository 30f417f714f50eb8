// The shell plugin: opening web, mail and phone links, and running the
// service program beside the executable when a scope names it.
#include <gio/gio.h>

#include "bridge.h"
#include "paths.h"
#include "plugins.h"
#include "shell_plugins.h"

namespace ostrafen {

using nlohmann::json;

namespace {

// g_ascii_isalnum ignores the locale, so the bytes of a non-ASCII letter never count as word
// characters, whatever language the system runs in.
bool word_char(char c) { return g_ascii_isalnum(c) || c == '_'; }

// The plugin's own rule for open: mailto:, tel:, http:// or https://
// followed by a word character and at least one more character.
bool open_allowed(const std::string& path) {
  // The first prefix that matches decides, since no two of these can begin the same string.
  // "tel:12" has 6 characters, the prefix length 4 plus 2, and passes; "tel:1" has 5 and is
  // refused.
  for (const char* prefix : {"mailto:", "tel:", "http://", "https://"}) {
    std::string p(prefix);
    if (path.compare(0, p.size(), p) == 0)
      return path.size() >= p.size() + 2 && word_char(path[p.size()]);
  }
  return false;
}

// The program entry of a matching scope: the service, as a program shipped
// beside the executable.
bool program_allowed(const std::vector<GrantScope>& scopes, const std::string& program,
                     bool sidecar, bool has_args) {
  // Only the last path component is compared, and shell_command builds the executable path from
  // the same component, so folders in the page's text have no effect on which file runs.
  std::string name = path_basename(program);
  for (const auto& s : scopes)
    for (const auto& entry : s.allow) {
      if (!entry.is_object() || entry.value("name", "") != name) continue;
      // A missing "sidecar" counts as false on both sides, so the entry and the call must agree: a
      // sidecar entry does not admit a call made without the option.
      if (entry.value("sidecar", false) != sidecar) continue;
      const json args = entry.value("args", json(false));
      // Arguments need an entry whose "args" is literally true; an entry that holds a list of
      // arguments admits only calls that pass none.
      if (has_args && !(args.is_boolean() && args.get<bool>())) continue;
      return true;
    }
  return false;
}

CommandResult shell_command(AppHandle&, const PluginCall& call) {
  const std::string key = "plugin:shell|" + call.command;
  ArgReader r(key, call.args);
  if (call.command == "open") {
    std::string path = r.required_string("path");
    r.optional_string("with");
    if (r.failed()) return CommandResult::failure(r.error());
    if (!open_allowed(path)) return CommandResult::failure("open only accepts mailto:, tel:, http:// and https:// addresses: " + path);
    std::string error;
    if (!plugin_support::start_detached("xdg-open", path, &error)) return CommandResult::failure(error);
    return CommandResult::success();
  }
  if (call.command == "execute" || call.command == "spawn") {
    std::string program = r.required_string("program");
    const json* args = r.raw("args", false);
    const json* options = r.raw("options", false);
    if (r.failed()) return CommandResult::failure(r.error());
    std::vector<std::string> argv_rest;
    // Elements that are not strings are dropped without an error, and a call left with no strings
    // counts as having no arguments in the scope check.
    if (args && args->is_array())
      for (const auto& a : *args)
        if (a.is_string()) argv_rest.push_back(a.get<std::string>());
    bool sidecar = options && options->is_object() && options->value("sidecar", false);
    // "spawn" is refused whatever the scopes say; only "execute" can reach the code below.
    if (call.command == "spawn" || !program_allowed(call.scopes, program, sidecar, !argv_rest.empty()))
      return CommandResult::failure("program not allowed on the configured shell scope: " + program);
    auto dir = paths::resource_dir();
    if (!dir) return CommandResult::failure("the folder of the running program could not be determined");
    std::string exe = *dir + "/" + path_basename(program);
    // argv borrows the character data of exe and argv_rest, so neither may change or go away
    // before the process has been created. The closing nullptr marks the end for GIO.
    std::vector<const gchar*> argv{exe.c_str()};
    for (const auto& a : argv_rest) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    GError* err = nullptr;
    GSubprocess* p = g_subprocess_newv(argv.data(),
                                       static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDOUT_PIPE |
                                                                     G_SUBPROCESS_FLAGS_STDERR_PIPE),
                                       &err);
    if (!p) {
      std::string e = err ? err->message : "the program could not be started";
      if (err) g_error_free(err);
      return CommandResult::failure(e);
    }
    gchar* out = nullptr;
    gchar* errtext = nullptr;
    // Waits until the program has ended and both pipes are read. The exit queries below are valid
    // only after that.
    g_subprocess_communicate_utf8(p, nullptr, nullptr, &out, &errtext, nullptr);
    // Exactly one of code and signal is normally set: exit status 3 gives code 3 and signal null,
    // a kill by SIGTERM gives code null and signal 15.
    json result = {{"code", g_subprocess_get_if_exited(p) ? json(g_subprocess_get_exit_status(p)) : json()},
                   {"signal", g_subprocess_get_if_signaled(p) ? json(g_subprocess_get_term_sig(p)) : json()},
                   {"stdout", out ? out : ""},
                   {"stderr", errtext ? errtext : ""}};
    g_free(out);
    g_free(errtext);
    g_object_unref(p);
    return CommandResult::success(result);
  }
  return CommandResult::failure(not_available_text(key));
}

}  // namespace

void register_shell_plugin(const AppContext&) { register_plugin("shell", shell_command); }

}  // namespace ostrafen
