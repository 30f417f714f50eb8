/*
 * Works out folder paths from the environment, the user database and user-dirs.dirs, without
 * creating or checking the folders. The base folders come from an XDG variable or else from
 * home_dir, and the application's own folders are built below them. Nullopt means that no base
 * could be found, and it is passed up through each step to the caller.
 */
#include "paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <vector>

namespace ostrafen::paths {

namespace {

std::optional<std::string> absolute_env(const char* name) {
  const char* v = std::getenv(name);
  if (v && v[0] == '/') return std::string(v);
  return std::nullopt;
}

// The home folder is looked up only when the variable does not serve, so a usable variable works
// even without a home.
std::optional<std::string> xdg_or_home(const char* var, const char* below_home) {
  if (auto v = absolute_env(var)) return v;
  auto home = home_dir();
  if (!home) return std::nullopt;
  return *home + "/" + below_home;
}

std::optional<std::string> below(std::optional<std::string> base, const std::string& rest) {
  if (!base) return std::nullopt;
  return *base + "/" + rest;
}

// Reads one entry of user-dirs.dirs: XDG_<NAME>_DIR="$HOME/..." or an
// absolute path; anything else is ignored.
std::optional<std::string> user_dirs_entry(const std::string& name) {
  auto cfg = config_home();
  auto home = home_dir();
  if (!cfg || !home) return std::nullopt;
  // If the file cannot be opened, the loop does not run and the caller gets nullopt, which makes
  // user_dir take its fallback.
  std::ifstream in(*cfg + "/user-dirs.dirs");
  std::string line;
  const std::string key = "XDG_" + name + "_DIR=";
  // Reading goes on after a match, so the last usable entry for a name wins.
  std::optional<std::string> found;
  while (std::getline(in, line)) {
    auto start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    line = line.substr(start);
    if (line.compare(0, key.size(), key) != 0) continue;
    std::string value = line.substr(key.size());
    // Trailing blanks go first, or the closing quote would not be the last character and the
    // quotes would stay in the path.
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r'))
      value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
      value = value.substr(1, value.size() - 2);
    if (value.compare(0, 6, "$HOME/") == 0) {
      // Position 5 is the slash after $HOME, so with home /home/u the value $HOME/Music becomes
      // /home/u/Music.
      found = *home + value.substr(5);
    } else if (value == "$HOME") {
      found = *home;
    } else if (!value.empty() && value[0] == '/') {
      found = value;
    }
  }
  return found;
}

}  // namespace

std::optional<std::string> home_dir() {
  if (auto h = absolute_env("HOME")) return h;
  struct passwd pw{};
  struct passwd* result = nullptr;
  // Holds the strings that pw points to, so the folder is copied into a std::string before the
  // buffer goes away.
  std::vector<char> buf(16384);
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &result) == 0 && result &&
      result->pw_dir && result->pw_dir[0] == '/')
    return std::string(result->pw_dir);
  return std::nullopt;
}

std::optional<std::string> data_home() { return xdg_or_home("XDG_DATA_HOME", ".local/share"); }
std::optional<std::string> config_home() { return xdg_or_home("XDG_CONFIG_HOME", ".config"); }
std::optional<std::string> cache_home() { return xdg_or_home("XDG_CACHE_HOME", ".cache"); }
std::optional<std::string> state_home() { return xdg_or_home("XDG_STATE_HOME", ".local/state"); }

std::optional<std::string> app_data_dir() { return below(data_home(), kIdentifier); }
std::optional<std::string> app_config_dir() { return below(config_home(), kIdentifier); }
std::optional<std::string> app_cache_dir() { return below(cache_home(), kIdentifier); }
std::optional<std::string> app_log_dir() {
  return below(state_home(), std::string(kIdentifier) + "/logs");
}

std::optional<std::string> user_dir(const std::string& name, const std::string& fallback) {
  if (auto d = user_dirs_entry(name)) return d;
  return below(home_dir(), fallback);
}

std::optional<std::string> download_dir() { return user_dir("DOWNLOAD", "Downloads"); }

std::optional<std::string> resource_dir() {
  std::vector<char> buf(4096);
  // readlink adds no terminating zero; the string is built from the returned length.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return std::nullopt;
  std::string exe(buf.data(), static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // A program directly in the root would otherwise yield an empty path.
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

}  // namespace ostrafen::paths
