// The short desktop commands: user name, full screen, links in the browser,
// the system's privacy settings and the dialog-permission answer.
#include <gdk/gdk.h>
#include <glib.h>

#include <cstdlib>
#include <iostream>

#include "app_handle.h"
#include "commands.h"
#include "plugins/shell_plugins.h"
#include "unicode_text.h"

namespace ostrafen::commands {

namespace {

std::optional<std::string> unicode_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !g_utf8_validate(v, -1, nullptr)) return std::nullopt;
  return std::string(v);
}

}  // namespace

CommandResult get_username() {
  if (auto user = unicode_env("USER")) return CommandResult::success(*user);
  if (auto user = unicode_env("USERNAME")) return CommandResult::success(*user);
  return CommandResult::failure("Could not get username");
}

CommandResult toggle_fullscreen(GtkWindow* window) {
  GdkWindow* gw = window ? gtk_widget_get_window(GTK_WIDGET(window)) : nullptr;
  if (!gw) return CommandResult::success();  // the state cannot be read
  if (gdk_window_get_state(gw) & GDK_WINDOW_STATE_FULLSCREEN) gtk_window_unfullscreen(window);
  else gtk_window_fullscreen(window);
  return CommandResult::success();
}

CommandResult open_external_url(const std::string& url) {
  std::string trimmed(trim_unicode_space(url));
  if (trimmed.empty()) return CommandResult::failure("Missing URL");
  if (trimmed.rfind("http://", 0) != 0 && trimmed.rfind("https://", 0) != 0)
    return CommandResult::failure("Only http and https URLs are supported");
  std::string error;
  if (!plugin_support::start_detached("xdg-open", trimmed, &error)) return CommandResult::failure(error);
  return CommandResult::success();
}

CommandResult open_system_preferences() {
  // No privacy pane on X11 grants capture or file access to an application.
  return CommandResult::failure(
      "Failed to open System Preferences: there are no privacy settings for Ostrafen on this "
      "system");
}

CommandResult request_dialog_permissions(AppHandle&) {
  std::cout << "[hostkit] Requesting dialog permissions" << std::endl;
  return CommandResult::success("Permissions requested");
}

}  // namespace ostrafen::commands
