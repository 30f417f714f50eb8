/*
 * Registers the plugins and supplies the helpers they share: glob and scope matching, byte
 * conversion, process start, background work and folder creation. Registration finishes with the
 * SQL plugin, whose result decides whether startup may go on. The helpers keep no state between
 * calls. run_beside_main_loop lets the main loop dispatch other events while its caller waits, so
 * callers must not hold a lock that such an event may need.
 */
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <glib.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "grants.h"
#include "shell_plugins.h"

extern char** environ;

namespace ostrafen {

bool init_shell_plugins(const AppContext& context, std::string* error) {
  register_opener_plugin(context);
  register_store_plugin(context);
  register_fs_plugin(context);
  register_shell_plugin(context);
  register_http_plugin(context);
  register_notification_plugin(context);
  register_updater_plugin(context);
  register_dialog_plugin(context);
  return register_sql_plugin(context, error);
}

namespace plugin_support {

bool path_glob_match(const std::string& pattern, const std::string& path) {
  // Recursive matcher; patterns are short.
  std::size_t p = 0, t = 0;
  while (p < pattern.size()) {
    if (pattern.compare(p, 2, "**") == 0) {
      std::size_t rest = p + 2;
      for (std::size_t k = t; k <= path.size(); ++k)
        if (path_glob_match(pattern.substr(rest), path.substr(k))) return true;
      return false;
    }
    if (pattern[p] == '*') {
      for (std::size_t k = t; k <= path.size(); ++k) {
        if (path_glob_match(pattern.substr(p + 1), path.substr(k))) return true;
        // The slash is tested after the attempt at this position, so the rest of the pattern may
        // itself begin with "/".
        if (k < path.size() && path[k] == '/') break;
      }
      return false;
    }
    if (t >= path.size()) return false;
    if (pattern[p] == '?') {
      if (path[t] == '/') return false;
    } else if (pattern[p] != path[t]) {
      return false;
    }
    ++p;
    ++t;
  }
  return t == path.size();
}

// A matching deny entry in any scope wins over all allow entries, even those of an earlier scope;
// this is why an allow match is only noted and the loop goes on. With no match at all the answer
// is no.
bool scope_allows(const std::vector<GrantScope>& scopes, const std::string& key,
                  const std::string& value, bool path_glob) {
  auto matches = [&](const nlohmann::json& entry) {
    if (!entry.is_object()) return false;
    auto it = entry.find(key);
    if (it == entry.end() || !it->is_string()) return false;
    const std::string pattern = it->get<std::string>();
    return path_glob ? path_glob_match(pattern, value) : glob_match(pattern, value);
  };
  bool allowed = false;
  for (const auto& s : scopes) {
    for (const auto& d : s.deny)
      if (matches(d)) return false;
    for (const auto& a : s.allow)
      if (matches(a)) allowed = true;
  }
  return allowed;
}

// Accepts integers from 0 to 255 only: [72, 105] gives "Hi", while [256] fails. After a failure
// out may hold the bytes read so far.
bool json_bytes(const nlohmann::json& v, std::string& out) {
  out.clear();
  if (v.is_string()) {
    out = v.get<std::string>();
    return true;
  }
  if (!v.is_array()) return false;
  out.reserve(v.size());
  for (const auto& b : v) {
    if (!b.is_number_integer() && !b.is_number_unsigned()) return false;
    long long n = b.get<long long>();
    if (n < 0 || n > 255) return false;
    out.push_back(static_cast<char>(n));
  }
  return true;
}

nlohmann::json bytes_json(const std::string& bytes) {
  nlohmann::json a = nlohmann::json::array();
  // The unsigned type matters: with plain char, byte 0xFF could become -1 instead of 255.
  for (unsigned char c : bytes) a.push_back(c);
  return a;
}

bool start_detached(const std::string& program, const std::string& arg, std::string* error) {
  char* argv[] = {const_cast<char*>(program.c_str()), const_cast<char*>(arg.c_str()), nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) {
    if (error) *error = std::strerror(rc);
    return false;
  }
  // A child that has ended stays a zombie until it is waited for, so a detached thread does that
  // while the caller goes on. The child's exit status is dropped.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

void run_beside_main_loop(const std::function<void()>& work) {
  GMainContext* main = g_main_context_default();
  if (!g_main_context_is_owner(main)) {
    work();
    return;
  }
  std::atomic<bool> done{false};
  std::thread worker([&] {
    work();
    // done is set before the wakeup. In the other order the loop could wake, still see false and
    // go back to sleep with nothing left to wake it.
    done = true;
    g_main_context_wakeup(main);
  });
  while (!done) g_main_context_iteration(main, TRUE);
  worker.join();
}

bool make_dirs(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  struct stat st{};
  if (stat(path.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
  auto slash = path.rfind('/');
  // Parents come first: for "/a/b/c" with only "/a" present, the recursion creates "/a/b" and then
  // this call creates "c".
  if (slash != std::string::npos && slash > 0 && !make_dirs(path.substr(0, slash), mode))
    return false;
  if (mkdir(path.c_str(), mode) == 0) return true;
  // Another process may have created the folder between the check and mkdir; that counts as
  // success if it is a folder.
  return errno == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace plugin_support
}  // namespace ostrafen
