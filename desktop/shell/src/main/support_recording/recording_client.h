// The support-recording commands: start the recorder on the calling window,
// ask it to stop, and report whether it still runs.
#pragma once

#include <gtk/gtk.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "bridge.h"

namespace ostrafen {

class AppHandle;

inline constexpr const char* kRecorderProgram = "ostrafen_screen_recorder";

// A window number, or the error sentence of the look-up.
using WindowNumber = std::variant<std::int64_t, std::string>;

// The X11 id of the window's toplevel.
WindowNumber native_window_number(GtkWindow* window);

// Where the recorder is looked for, in order: the resource folder, its
// "resources" folder, the executable's folder and its "../Resources".
std::vector<std::string> default_recorder_candidates();

struct RecordingStartOptions {
  std::vector<std::string> candidates = default_recorder_candidates();
  // The Downloads folder; nothing when it cannot be determined.
  std::function<std::optional<std::string>()> downloads_dir;
  std::function<std::uint64_t()> clock_ms;
};

CommandResult start_support_recording(AppHandle& app,
                                      const std::function<WindowNumber()>& window_number,
                                      const RecordingStartOptions& options = {});
CommandResult stop_support_recording(AppHandle& app);
CommandResult support_recording_status(AppHandle& app);

// mkdir -p with 0777 less the umask; 0 or the errno of the failing step.
int make_folders(const std::string& path);
// `folder` joined with `name` by exactly one separator.
std::string join_path(const std::string& folder, const std::string& name);
// The system's error text, as used in the commands' sentences.
std::string os_error_text(int err);

}  // namespace ostrafen
