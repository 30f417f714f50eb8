// Where the application keeps its files. Every call reads the environment
// afresh; an XDG_* variable counts only when it holds an absolute path.
#pragma once

#include <optional>
#include <string>

namespace ostrafen::paths {

inline constexpr const char* kIdentifier = "com.ostrafen.desktop";

std::optional<std::string> home_dir();
std::optional<std::string> data_home();    // $XDG_DATA_HOME or ~/.local/share
std::optional<std::string> config_home();  // $XDG_CONFIG_HOME or ~/.config
std::optional<std::string> cache_home();   // $XDG_CACHE_HOME or ~/.cache
std::optional<std::string> state_home();   // $XDG_STATE_HOME or ~/.local/state

std::optional<std::string> app_data_dir();    // <data home>/com.ostrafen.desktop
std::optional<std::string> app_config_dir();  // <config home>/com.ostrafen.desktop
std::optional<std::string> app_cache_dir();   // <cache home>/com.ostrafen.desktop
std::optional<std::string> app_log_dir();     // <state home>/com.ostrafen.desktop/logs

// The user's download folder (user-dirs.dirs), else ~/Downloads.
std::optional<std::string> download_dir();
// A user folder named in user-dirs.dirs (XDG_<NAME>_DIR), else ~/<fallback>.
std::optional<std::string> user_dir(const std::string& name, const std::string& fallback);

// The folder that holds the running executable.
std::optional<std::string> resource_dir();

}  // namespace ostrafen::paths
