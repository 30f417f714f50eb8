/*
 * Decides which plugin commands a page may call and which scopes go with the call. build_table
 * fills one table, keyed by "plugin:name|command", on the first call of main_window_grants;
 * check_grant then looks a command up, lets a matching denial win, and gathers the scopes of the
 * matching grants followed by the plugin-wide one. It does not look at the command's arguments:
 * the scopes are returned for the caller to apply.
 */
#include "grants.h"

namespace ostrafen {

namespace {

using nlohmann::json;

CommandGrant main_grant(std::optional<std::uint64_t> scope = std::nullopt) {
  return CommandGrant{true, {"main"}, {}, scope};
}

GrantTable build_table() {
  GrantTable t;
  auto allow = [&](const std::string& plugin, std::initializer_list<const char*> cmds,
                   std::optional<std::uint64_t> scope = std::nullopt) {
    // Grants are appended, not replaced, so listing a command twice gives it two grants; http
    // fetch gets scopes 1 and 5 this way.
    for (const char* c : cmds) t.allowed["plugin:" + plugin + "|" + c].push_back(main_grant(scope));
  };

  allow("app", {"version"});
  allow("dialog", {"ask", "confirm", "message", "open", "save"});
  allow("event", {"emit", "emit_to", "listen", "unlisten"});
  allow("fs", {"open", "write", "write_file"}, 10);
  allow("fs", {"read_dir"}, 9);
  allow("fs", {"read_file"}, 8);
  allow("fs", {"read_text_file"}, 7);
  allow("fs", {"exists", "mkdir", "read_text_file_lines", "read_text_file_lines_next"});
  allow("http", {"fetch"}, 1);
  allow("http", {"fetch"}, 5);
  allow("http", {"fetch_cancel"}, 2);
  allow("http", {"fetch_read_body"}, 3);
  allow("http", {"fetch_send"}, 4);
  allow("notification",
        {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
         "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
         "register_action_types", "register_listener", "remove_active", "request_permission",
         "show"});
  allow("opener", {"open_url", "reveal_item_in_dir"});
  allow("path", {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
                 "resolve_directory"});
  allow("shell", {"execute"}, 6);
  allow("shell", {"open", "spawn"});
  allow("sql", {"close", "execute", "load", "select"});
  allow("store", {"clear", "delete", "entries", "get", "get_store", "has", "keys", "length",
                  "load", "reload", "reset", "save", "set", "values"});
  allow("updater", {"check", "download", "download_and_install", "install"});
  allow("window",
        {"available_monitors", "close", "current_monitor", "cursor_position", "get_all_windows",
         "inner_position", "inner_size", "internal_toggle_maximize", "is_always_on_top",
         "is_closable", "is_decorated", "is_enabled", "is_focused", "is_fullscreen",
         "is_maximizable", "is_maximized", "is_minimizable", "is_minimized", "is_resizable",
         "is_visible", "minimize", "monitor_from_point", "outer_position", "outer_size",
         "primary_monitor", "scale_factor", "start_dragging", "theme", "title",
         "toggle_maximize"});

  GrantScope http;
  http.allow = {json{{"url", "https://*"}}, json{{"url", "http://127.0.0.1:*"}},
                json{{"url", "http://localhost:*"}}};
  // These numbers must agree with the ones passed to allow above: 1 to 5 are for http, 6 for shell
  // execute, 7 to 10 for fs. A number without an entry here adds no scope to the decision, and
  // nothing reports it.
  for (std::uint64_t n = 1; n <= 5; ++n) t.command_scopes[n] = http;
  t.command_scopes[6].allow = {json{{"name", "postwarden"}, {"sidecar", true}, {"args", true}}};
  for (std::uint64_t n = 7; n <= 10; ++n) t.command_scopes[n].allow = {json{{"path", "**"}}};

  // An empty scope is still an entry, so fs decisions end with it: "plugin:fs|write_file" yields
  // scope 10 and then this one, "plugin:fs|exists" only this one.
  t.plugin_scopes["fs"] = GrantScope{};
  t.plugin_scopes["opener"].allow = {json{{"url", "mailto:*"}}, json{{"url", "tel:*"}},
                                     json{{"url", "http://*"}}, json{{"url", "https://*"}}};
  return t;
}

bool grant_matches(const CommandGrant& g, bool origin_local, const std::string& window_label) {
  if (g.origin_local != origin_local) return false;
  // One matching pattern is enough, and a grant without window patterns matches no window.
  for (const auto& p : g.window_patterns)
    if (glob_match(p, window_label)) return true;
  return false;
}

// Takes the part between the prefix and the bar: "plugin:fs|write_file" gives "fs". A key of
// another shape gives an empty string.
std::string plugin_of(const std::string& key) {
  const std::string prefix = "plugin:";
  if (key.compare(0, prefix.size(), prefix) != 0) return {};
  auto bar = key.find('|', prefix.size());
  if (bar == std::string::npos) return {};
  return key.substr(prefix.size(), bar - prefix.size());
}

}  // namespace

const GrantTable& main_window_grants() {
  // A function-local static is initialised once even with several threads calling, and the
  // returned reference stays valid until the program exits.
  static const GrantTable table = build_table();
  return table;
}

bool glob_match(const std::string& pattern, const std::string& text) {
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and where its run starts in the text; the run is first tried as empty.
      star = p++;
      mark = t;
    } else if (star != std::string::npos) {
      // On a mismatch the last star takes one more character and matching resumes behind it. For
      // "*b" against "abb" the star first takes "a", then "ab", and the final "b" matches. Going
      // back to the latest star is enough, so no recursion is needed.
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Once the text is used up, only trailing stars may be left over: "main*" matches "main", but
  // "main?" does not.
  return p == pattern.size();
}

GrantDecision check_grant(const GrantTable& table, const std::string& command_key,
                          bool origin_local, const std::string& window_label) {
  GrantDecision d;
  // Denials are looked at first, and a match returns the default decision: not allowed, no scopes.
  if (auto it = table.denied.find(command_key); it != table.denied.end())
    for (const auto& g : it->second)
      if (grant_matches(g, origin_local, window_label)) return d;
  auto it = table.allowed.find(command_key);
  if (it == table.allowed.end()) return d;
  // The loop does not stop at the first match, because each matching grant may add its own scope.
  // An allowed command can also end with no scopes, as "plugin:app|version" does.
  for (const auto& g : it->second) {
    if (!grant_matches(g, origin_local, window_label)) continue;
    d.allowed = true;
    if (g.scope) {
      if (auto s = table.command_scopes.find(*g.scope); s != table.command_scopes.end())
        d.scopes.push_back(s->second);
    }
  }
  // The plugin-wide scope is added only to allowed calls and goes last, so a refused decision
  // carries no scopes.
  if (d.allowed) {
    if (auto s = table.plugin_scopes.find(plugin_of(command_key)); s != table.plugin_scopes.end())
      d.scopes.push_back(s->second);
  }
  return d;
}

}  // namespace ostrafen
