// Plugin commands ("plugin:<plugin>|<command>") that passed the grant check.
//
// Built in here: app (version), event (listen, unlisten, emit, emit_to),
// path (resolve_directory, resolve, normalize, join, dirname, extname,
// basename, is_absolute) and window. The other granted plugins answer
// "not available" until they are built.
//
// path|resolve_directory takes {"directory": <name>, "path"?: <relative>}
// with one of the names: "home", "download", "document", "desktop",
// "picture", "video", "audio", "temp", "resource", "appData", "appConfig",
// "appCache", "appLog", "appLocalData".
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bridge.h"
#include "grants.h"

namespace ostrafen {

class AppHandle;

struct PluginCall {
  std::string plugin;
  std::string command;
  nlohmann::json args;
  std::vector<GrantScope> scopes;
};

using PluginHandler = std::function<CommandResult(AppHandle&, const PluginCall&)>;

// Later plugins register themselves here before the window opens.
void register_plugin(const std::string& plugin, PluginHandler handler);

CommandResult call_plugin(AppHandle& app, const std::string& key, const nlohmann::json& args,
                          const std::vector<GrantScope>& scopes);

// Path helpers shared with tests.
std::string normalize_path(const std::string& path);
std::string path_basename(const std::string& path);
std::string path_dirname(const std::string& path);
std::string path_extname(const std::string& path);

}  // namespace ostrafen
