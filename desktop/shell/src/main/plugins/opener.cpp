// Opens addresses and folders with the desktop's handler (xdg-open).
#include <sys/stat.h>

#include "bridge.h"
#include "plugins.h"
#include "shell_plugins.h"

namespace ostrafen {

namespace {

// Both commands end in xdg-open, started detached. "open_url" depends on the URL scopes of the
// grant, "reveal_item_in_dir" on an absolute path that exists.
CommandResult opener_command(AppHandle&, const PluginCall& call) {
  const std::string key = "plugin:opener|" + call.command;
  ArgReader r(key, call.args);
  std::string error;
  if (call.command == "open_url") {
    std::string url = r.required_string("url");
    r.optional_string("with");
    if (r.failed()) return CommandResult::failure(r.error());
    // The scope is checked before anything is started.
    if (!plugin_support::scope_allows(call.scopes, "url", url, false))
      return CommandResult::failure("Not allowed to open url " + url);
    if (!plugin_support::start_detached("xdg-open", url, &error)) return CommandResult::failure(error);
    return CommandResult::success();
  }
  if (call.command == "reveal_item_in_dir") {
    std::string path = r.required_string("path");
    if (r.failed()) return CommandResult::failure(r.error());
    struct stat st{};
    // The order matters: path[0] is read only when the path is not empty, and S_ISDIR below relies
    // on stat having filled st.
    if (path.empty() || path[0] != '/' || stat(path.c_str(), &st) != 0)
      return CommandResult::failure("Not allowed to reveal " + path + ": no such file");
    // A folder is opened itself, a file through the folder that holds it: for the file
    // "/tmp/a.txt" that is "/tmp". The file is not selected, since xdg-open gets only the folder.
    std::string folder = S_ISDIR(st.st_mode) ? path : path_dirname(path);
    if (!plugin_support::start_detached("xdg-open", folder, &error)) return CommandResult::failure(error);
    return CommandResult::success();
  }
  return CommandResult::failure(not_available_text(key));
}

}  // namespace

void register_opener_plugin(const AppContext&) { register_plugin("opener", opener_command); }

}  // namespace ostrafen
