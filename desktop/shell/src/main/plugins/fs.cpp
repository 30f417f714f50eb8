// File access for the page within the path scopes of its grants. Every path
// is made absolute and normalised before the scope check, and the check runs
// before the file is touched.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "bridge.h"
#include "plugins.h"
#include "shell_plugins.h"

namespace ostrafen {

using nlohmann::json;

namespace {

// Guards g_files and g_next_rid. g_files maps the ids given to the page to open file descriptors,
// so the page never handles a descriptor itself.
std::mutex g_mutex;
std::map<long long, int> g_files;
// Only ever counts up, so an id is not handed out twice.
long long g_next_rid = 1;

// Reads errno, so it must be called before anything else can change it; callers that close a
// descriptor first save and restore errno.
std::string os_error(const std::string& what, const std::string& path) {
  return "failed to " + what + " " + path + ": " + std::strerror(errno);
}

// The checked, normalised path, or nothing with the forbidden-path error.
std::optional<std::string> checked_path(const PluginCall& call, ArgReader& r, std::string& error) {
  std::string path = r.required_string("path");
  if (r.failed()) {
    error = r.error();
    return std::nullopt;
  }
  if (path.rfind("file://", 0) == 0) path = path.substr(7);
  // A zero byte would end the path early at c_str(), and the system would then see another path
  // than the one checked.
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    error = "forbidden path: " + path + ", the path must be absolute";
    return std::nullopt;
  }
  // Callers must use this returned form, not the raw argument, so that the path checked is also
  // the path opened.
  std::string norm = normalize_path(path);
  if (!plugin_support::scope_allows(call.scopes, "path", norm, true)) {
    error = "forbidden path: " + norm;
    return std::nullopt;
  }
  return norm;
}

// write() may take fewer bytes than offered, so this loops: if 4 of 10 are taken, p moves on by 4
// and 6 are left. Interrupted calls are repeated. On false, errno tells why and part of the data
// may already be written. Empty data succeeds without a write.
bool write_all(int fd, const std::string& data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// Appends the whole file to out in chunks of up to 64 KiB. On false, errno holds the cause and out
// may already contain some of the data.
bool read_all(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, which the caller still needs for its error text.
      int saved = errno;
      close(fd);
      errno = saved;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  close(fd);
  return true;
}

// "write" names an open file by its id and so is handled before the path check; its path was
// checked by "open". Everything after it needs an allowed path, so even an unknown command reports
// a bad path before it reports "not available".
CommandResult fs_command(AppHandle&, const PluginCall& call) {
  const std::string key = "plugin:fs|" + call.command;
  const std::string& c = call.command;
  ArgReader r(key, call.args);
  std::string error;

  if (c == "write") {
    const json* rid = r.raw("rid", true);
    const json* data = r.raw("data", true);
    if (r.failed()) return CommandResult::failure(r.error());
    std::string bytes;
    if (!rid->is_number_integer() || !plugin_support::json_bytes(*data, bytes))
      return CommandResult::failure(invalid_args_text(key, "data", "expected bytes"));
    // Held during the write as well, so two writes through these ids cannot mix their bytes.
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_files.find(rid->get<long long>());
    if (it == g_files.end()) return CommandResult::failure("resource id " + rid->dump() + " is invalid");
    if (!write_all(it->second, bytes)) return CommandResult::failure(std::string("failed to write: ") + std::strerror(errno));
    return CommandResult::success(bytes.size());
  }

  auto path = checked_path(call, r, error);
  if (!path) return CommandResult::failure(error);

  if (c == "read_file" || c == "read_text_file") {
    std::string bytes;
    if (!read_all(*path, bytes)) return CommandResult::failure(os_error("open file at path", *path));
    if (c == "read_text_file") return CommandResult::success(bytes);
    return CommandResult::success(plugin_support::bytes_json(bytes));
  }
  if (c == "write_file") {
    const json* data = r.raw("data", true);
    const json* options = r.raw("options", false);
    if (r.failed()) return CommandResult::failure(r.error());
    std::string bytes;
    if (!plugin_support::json_bytes(*data, bytes))
      return CommandResult::failure(invalid_args_text(key, "data", "expected an array of bytes"));
    bool append = options && options->is_object() && options->value("append", false);
    // Without append, existing content is discarded as soon as the file opens. A new file gets
    // mode 0644 less the umask.
    int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
    if (fd < 0) return CommandResult::failure(os_error("open file at path", *path));
    bool ok = write_all(fd, bytes);
    int saved = errno;
    close(fd);
    errno = saved;
    if (!ok) return CommandResult::failure(os_error("write file at path", *path));
    return CommandResult::success();
  }
  if (c == "read_dir") {
    DIR* d = opendir(path->c_str());
    if (!d) return CommandResult::failure(os_error("read directory at path", *path));
    json out = json::array();
    while (dirent* e = readdir(d)) {
      std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      struct stat st{};
      // lstat looks at the entry itself, stat below at what it leads to. A link to a folder
      // therefore reports isDirectory and isSymlink both true, and a dangling link reports only
      // isSymlink.
      bool link = lstat((*path + "/" + name).c_str(), &st) == 0 && S_ISLNK(st.st_mode);
      struct stat target{};
      bool have = stat((*path + "/" + name).c_str(), &target) == 0;
      out.push_back({{"name", name},
                     {"isDirectory", have && S_ISDIR(target.st_mode)},
                     {"isFile", have && S_ISREG(target.st_mode)},
                     {"isSymlink", link}});
    }
    closedir(d);
    return CommandResult::success(out);
  }
  if (c == "open") {
    const json* options = r.raw("options", false);
    if (r.failed()) return CommandResult::failure(r.error());
    auto flag = [&](const char* k) { return options && options->is_object() && options->value(k, false); };
    // Append counts as writing, and a request for neither means reading. No options give O_RDONLY,
    // append alone gives O_WRONLY with O_APPEND, and read with write gives O_RDWR.
    bool wr = flag("write") || flag("append"), rd = flag("read") || !wr;
    int flags = O_CLOEXEC | (rd && wr ? O_RDWR : wr ? O_WRONLY : O_RDONLY);
    if (flag("append")) flags |= O_APPEND;
    if (flag("truncate")) flags |= O_TRUNC;
    // O_EXCL needs O_CREAT to have a defined effect, so createNew sets both, and the open then
    // fails if the file exists.
    if (flag("create") || flag("createNew")) flags |= O_CREAT;
    if (flag("createNew")) flags |= O_EXCL;
    int fd = ::open(path->c_str(), flags, 0644);
    if (fd < 0) return CommandResult::failure(os_error("open file at path", *path));
    // Taken only after the open, which may block, so that other calls on the table are not held
    // up. The descriptor stays open for later "write" calls.
    std::lock_guard<std::mutex> lock(g_mutex);
    long long rid = g_next_rid++;
    g_files[rid] = fd;
    return CommandResult::success(rid);
  }
  if (c == "exists") {
    struct stat st{};
    // Follows links and treats any stat failure as absence, so a dangling link gives false.
    return CommandResult::success(stat(path->c_str(), &st) == 0);
  }
  if (c == "mkdir") {
    const json* options = r.raw("options", false);
    bool recursive = options && options->is_object() && options->value("recursive", false);
    // Plain mkdir fails when the parent is missing or the path already exists; the recursive form
    // leaves both cases to make_dirs.
    if (recursive ? !plugin_support::make_dirs(*path, 0755) : ::mkdir(path->c_str(), 0755) != 0)
      return CommandResult::failure(os_error("create directory at path", *path));
    return CommandResult::success();
  }
  return CommandResult::failure(not_available_text(key));
}

}  // namespace

void register_fs_plugin(const AppContext&) { register_plugin("fs", fs_command); }

}  // namespace ostrafen
