// The permission grants of the window "main": which plugin commands the page
// may call, and the scopes those commands check their arguments against.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace ostrafen {

struct CommandGrant {
  bool origin_local = true;  // the page served from the embedded files
  std::vector<std::string> window_patterns;
  std::vector<std::string> webview_patterns;
  std::optional<std::uint64_t> scope;
};

struct GrantScope {
  std::vector<nlohmann::json> allow;
  std::vector<nlohmann::json> deny;
};

struct GrantTable {
  std::map<std::string, std::vector<CommandGrant>> allowed;  // "plugin:fs|write_file"
  std::map<std::string, std::vector<CommandGrant>> denied;
  std::map<std::uint64_t, GrantScope> command_scopes;
  std::map<std::string, GrantScope> plugin_scopes;
  bool app_commands_need_grants = false;
};

// The table of the main window, built once.
const GrantTable& main_window_grants();

struct GrantDecision {
  bool allowed = false;
  std::vector<GrantScope> scopes;  // matched command scopes, then the plugin-wide one
};

// Glob match with "*" (any run) and "?" (one character).
bool glob_match(const std::string& pattern, const std::string& text);

// Checks one plugin call ("plugin:<p>|<c>") from a page (local or not) in a
// window with the given label.
GrantDecision check_grant(const GrantTable& table, const std::string& command_key,
                          bool origin_local, const std::string& window_label);

}  // namespace ostrafen
