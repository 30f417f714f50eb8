// The shell's nine plugins, registered in this order: opener, store, fs,
// shell, http, notification, updater, dialog, sql. Initialising them opens
// the SQL plugin's preloaded databases and applies their migrations.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app_context.h"
#include "grants.h"
#include "plugins.h"

namespace ostrafen {

// False with `error` when a plugin cannot start (a database cannot be
// opened or migrated): the application must not start then.
bool init_shell_plugins(const AppContext& context, std::string* error);

namespace plugin_support {

// Values of one key ("url", "path") in the allow and deny lists of the
// scopes that matched a call.
bool scope_allows(const std::vector<GrantScope>& scopes, const std::string& key,
                  const std::string& value, bool path_glob);

// Glob for paths: "**" crosses folders, "*" and "?" stay within one.
bool path_glob_match(const std::string& pattern, const std::string& path);

// Reads a JSON array of byte values (or a string) as bytes.
bool json_bytes(const nlohmann::json& v, std::string& out);
nlohmann::json bytes_json(const std::string& bytes);

// Starts a program found through PATH with one argument, without waiting.
bool start_detached(const std::string& program, const std::string& arg, std::string* error);

// Runs `work` on a worker thread while the main loop keeps serving the
// window (a nested loop), so a slow transfer does not freeze it. Off the
// main thread it simply runs `work`.
void run_beside_main_loop(const std::function<void()>& work);

// mkdir -p with `mode` for folders it creates.
bool make_dirs(const std::string& path, unsigned mode);

}  // namespace plugin_support

// The page's notification permission as the notification plugin keeps it
// ("granted"): the page script and the web view's own permission request
// both answer from it.
std::string notification_permission_state();

// Page script, installed with the bridge: replaces window.Notification with
// one whose permission is the plugin's and whose notifications the plugin
// shows.
std::string notification_page_script();

void register_opener_plugin(const AppContext& context);
void register_store_plugin(const AppContext& context);
void register_fs_plugin(const AppContext& context);
void register_shell_plugin(const AppContext& context);
void register_http_plugin(const AppContext& context);
void register_notification_plugin(const AppContext& context);
void register_updater_plugin(const AppContext& context);
void register_dialog_plugin(const AppContext& context);
bool register_sql_plugin(const AppContext& context, std::string* error);

}  // namespace ostrafen
