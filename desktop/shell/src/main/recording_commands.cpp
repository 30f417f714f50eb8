// Commands of support recording and window screenshots.
#include "commands.h"
#include "support_recording/recording_client.h"
#include "support_recording/window_screenshot.h"

namespace ostrafen::commands {

// The application handle is left unnamed because the screenshot needs only the window and the
// optional target folder.
CommandResult capture_window_screenshot(GtkWindow* window, AppHandle&,
                                        const std::optional<std::string>& directory_path) {
  return take_window_screenshot(window, directory_path);
}

CommandResult stop_support_screen_recording(AppHandle& app) { return stop_support_recording(app); }

CommandResult start_support_screen_recording(GtkWindow* window, AppHandle& app) {
  // Passes a function instead of a number, so the lookup happens only when the recorder calls it;
  // the raw window pointer must still be valid then.
  return start_support_recording(app, [window] { return native_window_number(window); });
}

CommandResult get_support_screen_recording_status(AppHandle& app) {
  return support_recording_status(app);
}

}  // namespace ostrafen::commands
