// Key-value store files of the page, kept in the application data folder.
// Files are written whole to a private temporary file and renamed over the
// old one, with mode 0600 in a 0700 folder: the page keeps a bearer token here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "bridge.h"
#include "paths.h"
#include "shell_plugins.h"

namespace ostrafen {

using nlohmann::json;
using ordered = nlohmann::ordered_json;

namespace {

// One loaded file with its in-memory contents. The ordered JSON type keeps keys in insertion
// order, both in the file and in the lists returned to the page. defaults fill a store that has no
// file yet and are what "reset" returns to.
struct Store {
  std::string path;
  ordered values = ordered::object();
  ordered defaults = ordered::object();
  bool auto_save = true;
};

// Held for a whole command, disk writes included, so two commands cannot interleave their changes
// or their saves.
std::mutex g_mutex;
// Loaded stores by the resource id given to the page. No command removes an entry, so an id stays
// valid while the process runs and std::map keeps references to its store stable.
std::map<long long, Store> g_stores;
long long g_next_rid = 1;

// A relative path of plain names below the data folder.
bool resolve_store_path(const std::string& rel, std::string& out, std::string& error) {
  // Only a whole component equal to ".." is refused below: "a/../b" fails, "a..b" passes.
  if (rel.empty() || rel[0] == '/') {
    error = "store path must be relative to the application data folder";
    return false;
  }
  std::stringstream parts(rel);
  std::string part;
  while (std::getline(parts, part, '/'))
    if (part == "..") {
      error = "store path must stay inside the application data folder";
      return false;
    }
  auto dir = paths::app_data_dir();
  if (!dir) {
    error = "the application data folder could not be determined";
    return false;
  }
  out = *dir + "/" + rel;
  return true;
}

bool read_store(Store& s, std::string& error) {
  std::ifstream in(s.path, std::ios::binary);
  if (!in) {
    // Nothing is written here; the file first appears with a change under auto_save or with
    // "save".
    s.values = s.defaults;
    return true;  // a new store
  }
  std::stringstream buf;
  buf << in.rdbuf();
  // The false argument turns parse errors into a discarded value instead of an exception. s.values
  // is replaced only after the checks, so a failed "reload" leaves the loaded contents as they
  // were.
  ordered v = ordered::parse(buf.str(), nullptr, false);
  if (v.is_discarded() || !v.is_object()) {
    error = "failed to deserialize store " + s.path;
    return false;
  }
  s.values = std::move(v);
  return true;
}

bool write_store(const Store& s, std::string& error) {
  // resolve_store_path puts a slash between folder and name, so one is always found.
  auto slash = s.path.rfind('/');
  std::string dir = s.path.substr(0, slash);
  if (!plugin_support::make_dirs(dir, 0700)) {
    error = "could not create the folder " + dir;
    return false;
  }
  // make_dirs applies the mode only to folders it creates, so a folder that already existed is
  // tightened here.
  chmod(dir.c_str(), 0700);
  // The temporary file sits beside the target because rename replaces a file in one step only
  // within the same file system.
  std::string tmpl = s.path + ".XXXXXX";
  int fd = mkostemp(tmpl.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) {
    error = "could not write " + s.path + ": " + std::strerror(errno);
    return false;
  }
  std::string text = s.values.dump(2);
  const char* p = text.data();
  std::size_t left = text.size();
  bool ok = true;
  while (left > 0) {
    // write may accept only part of the data: if 60 of 100 bytes are taken, p moves on by 60 and
    // 40 are left. An interrupted call is repeated.
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = false;
      break;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename; otherwise a crash could leave the new name on
  // incomplete contents.
  if (ok && fsync(fd) != 0) ok = false;
  // close and unlink may change errno, so the value for the message is kept first.
  int saved = errno;
  close(fd);
  if (!ok || rename(tmpl.c_str(), s.path.c_str()) != 0) {
    if (ok) saved = errno;
    unlink(tmpl.c_str());
    error = "could not write " + s.path + ": " + std::strerror(saved);
    return false;
  }
  return true;
}

CommandResult store_command(AppHandle&, const PluginCall& call) {
  const std::string key = "plugin:store|" + call.command;
  ArgReader r(key, call.args);
  const std::string& c = call.command;
  std::lock_guard<std::mutex> lock(g_mutex);

  if (c == "load" || c == "get_store") {
    std::string rel = r.required_string("path");
    const json* options = c == "load" ? r.raw("options", false) : nullptr;
    if (options && !options->is_object()) r.fail("options", "expected an object");
    if (r.failed()) return CommandResult::failure(r.error());
    std::string path, error;
    if (!resolve_store_path(rel, path, error)) return CommandResult::failure(error);
    // Loading the same path again returns the existing id, and the options of the second call are
    // ignored.
    for (const auto& [rid, s] : g_stores)
      if (s.path == path) return CommandResult::success(rid);
    // "get_store" never opens anything; a store not loaded yet is reported as success without an
    // id.
    if (c == "get_store") return CommandResult::success();
    Store s;
    s.path = path;
    if (options) {
      if (auto d = options->find("defaults"); d != options->end() && d->is_object())
        s.defaults = ordered::parse(d->dump());
      if (auto a = options->find("autoSave"); a != options->end() && a->is_boolean())
        s.auto_save = a->get<bool>();
    }
    // Read before an id is taken, so an unreadable file leaves no entry behind.
    if (!read_store(s, error)) return CommandResult::failure(error);
    long long rid = g_next_rid++;
    g_stores[rid] = std::move(s);
    return CommandResult::success(rid);
  }

  // From here on each command needs a loaded store, so a bad "rid" is reported even before an
  // unknown command name.
  const json* rid_value = r.raw("rid", true);
  if (rid_value && !rid_value->is_number_integer() && !rid_value->is_number_unsigned())
    r.fail("rid", "expected a number");
  if (r.failed()) return CommandResult::failure(r.error());
  auto it = g_stores.find(rid_value->get<long long>());
  if (it == g_stores.end()) return CommandResult::failure("resource id " + rid_value->dump() + " is invalid");
  Store& s = it->second;
  std::string error;
  // Called after each change in memory. With auto_save off, the change stays in memory until
  // "save".
  auto changed = [&]() -> CommandResult {
    if (s.auto_save && !write_store(s, error)) return CommandResult::failure(error);
    return CommandResult::success();
  };

  if (c == "set") {
    std::string k = r.required_string("key");
    const json* v = r.raw("value", false);
    if (r.failed()) return CommandResult::failure(r.error());
    // A missing value is stored as null, and the key then exists. The trip through text converts
    // between the two JSON types, which differ in how they order keys.
    s.values[k] = v ? ordered::parse(v->dump()) : ordered();
    return changed();
  }
  if (c == "get" || c == "has" || c == "delete") {
    std::string k = r.required_string("key");
    if (r.failed()) return CommandResult::failure(r.error());
    auto found = s.values.find(k);
    bool exists = found != s.values.end();
    // The second element tells a stored null, [null, true], from a missing key, [null, false].
    if (c == "get") return CommandResult::success(json::array({exists ? json::parse(found->dump()) : json(), exists}));
    if (c == "has") return CommandResult::success(exists);
    // Deleting a key that is not there changes nothing, so no file is written.
    if (exists) {
      s.values.erase(k);
      CommandResult saved = changed();
      if (!saved.ok) return saved;
    }
    return CommandResult::success(exists);
  }
  if (c == "clear" || c == "reset") {
    s.values = c == "clear" ? ordered::object() : s.defaults;
    return changed();
  }
  if (c == "keys" || c == "values" || c == "entries" || c == "length") {
    if (c == "length") return CommandResult::success(s.values.size());
    json out = json::array();
    for (auto e = s.values.begin(); e != s.values.end(); ++e) {
      json v = json::parse(e.value().dump());
      if (c == "keys") out.push_back(e.key());
      else if (c == "values") out.push_back(v);
      else out.push_back(json::array({e.key(), v}));
    }
    return CommandResult::success(out);
  }
  if (c == "reload") {
    if (!read_store(s, error)) return CommandResult::failure(error);
    return CommandResult::success();
  }
  if (c == "save") {
    if (!write_store(s, error)) return CommandResult::failure(error);
    return CommandResult::success();
  }
  return CommandResult::failure(not_available_text(key));
}

}  // namespace

void register_store_plugin(const AppContext&) { register_plugin("store", store_command); }

}  // namespace ostrafen
