/*
 * Builds the list of folders that hold persisted state, from the application's paths and the
 * service's own fallback rule, and removes those that exist. The environment switch is only read
 * here: wipe_packaged_runtime_state does not check it, so the caller has to. A folder that fails
 * to go is reported and the loop moves on to the next.
 */
#include "runtime_wipe.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "paths.h"
#include "sidecar_supervisor.h"

namespace ostrafen {

namespace fs = std::filesystem;

bool should_wipe_packaged_runtime_state() {
  const char* v = std::getenv("OSTRAFEN_WIPE_RUNTIME_STATE_ON_BOOT");
  if (!v) return false;
  std::string s(v);
  return s == "1" || s == "true" || s == "TRUE" || s == "yes" || s == "YES";
}

std::optional<std::string> sidecar_runtime_data_dir() {
  auto data = paths::app_data_dir();
  if (!data) return std::nullopt;
  return *data + "/sidecar-runtime";
}

namespace {

// Splits a path so that "/a//b/./c/" and "/a/b/c" both give "/", "a", "b", "c". It works on the
// text alone: ".." stays a component and links are not resolved.
std::vector<std::string> components(const std::string& p) {
  std::vector<std::string> out;
  if (!p.empty() && p[0] == '/') out.push_back("/");
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string part = p.substr(i, j - i);
    if (!part.empty() && part != ".") out.push_back(part);
    i = j + 1;
  }
  return out;
}

// Where the packaged service keeps its data without OSTRAFEN_DATA_DIR.
std::optional<std::string> service_fallback_dir() {
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::nullopt;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg) {
    std::string x(xdg);
    if (x == "~") x = home;
    else if (x.rfind("~/", 0) == 0) x = std::string(home) + x.substr(1);
    return x + "/Ostrafen";
  }
  return std::string(home) + "/.local/share/Ostrafen";
}

}  // namespace

bool same_path(const std::string& a, const std::string& b) { return components(a) == components(b); }

std::vector<std::string> runtime_wipe_list() {
  std::vector<std::string> list;
  auto add = [&](const std::optional<std::string>& p) {
    if (!p) return;
    // The first spelling of a folder wins, and later equal ones are dropped, so the order of the
    // add calls is the order of removal.
    for (const auto& q : list)
      if (same_path(q, *p)) return;
    list.push_back(*p);
  };
  add(paths::app_data_dir());
  add(paths::app_cache_dir());
  add(paths::app_config_dir());
  add(sidecar_runtime_data_dir());
  add(service_fallback_dir());
  return list;
}

void wipe_packaged_runtime_state(const TreeRemover& remove) {
  for (const auto& path : runtime_wipe_list()) {
    struct stat st{};
    // Folders that do not exist are passed over without a line. The service runtime folder lies
    // inside the data folder, so it is normally gone by the time its turn comes.
    if (stat(path.c_str(), &st) != 0) continue;
    std::error_code ec;
    if (remove) {
      remove(path, ec);
    } else {
      fs::remove_all(path, ec);
    }
    if (!ec) {
      console_line(false, "[hostkit] Wiped persisted runtime state at " + path);
    } else {
      console_line(true, "[hostkit] Failed to wipe persisted runtime state " + path + ": " +
                             ec.message());
    }
  }
}

}  // namespace ostrafen
