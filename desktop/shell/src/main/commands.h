// Bodies of the fifteen application commands. Each returns its result or
// one English sentence as its error.
#pragma once

#include <gtk/gtk.h>

#include <optional>
#include <string>

#include "bridge.h"

namespace ostrafen {

class AppHandle;

namespace commands {

CommandResult restart_app(AppHandle& app);
CommandResult log_message(AppHandle& app, const std::string& message,
                          const std::optional<std::string>& level,
                          const std::optional<std::string>& source,
                          const std::optional<std::string>& context);
CommandResult get_username();
CommandResult start_sidecar(AppHandle& app);
CommandResult shutdown_sidecar(AppHandle& app);
CommandResult toggle_fullscreen(GtkWindow* window);
CommandResult open_external_url(const std::string& url);
CommandResult is_sidecar_running(AppHandle& app);
CommandResult open_system_preferences();
CommandResult capture_window_screenshot(GtkWindow* window, AppHandle& app,
                                        const std::optional<std::string>& directory_path);
// Runs on a worker thread.
CommandResult request_dialog_permissions(AppHandle& app);
CommandResult stop_support_screen_recording(AppHandle& app);
CommandResult start_support_screen_recording(GtkWindow* window, AppHandle& app);
CommandResult get_support_screen_recording_status(AppHandle& app);

// The line that log_message prints and appends to frontend.log.
std::string frontend_log_line(const std::string& message, const std::optional<std::string>& level,
                              const std::optional<std::string>& source,
                              const std::optional<std::string>& context);

}  // namespace commands
}  // namespace ostrafen
