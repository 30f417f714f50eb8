// Commands of support recording and window screenshots; not built yet.
#include "commands.h"

namespace ostrafen::commands {

CommandResult capture_window_screenshot(GtkWindow*, AppHandle&,
                                        const std::optional<std::string>&) {
  return CommandResult::failure(not_available_text("capture_window_screenshot"));
}

CommandResult stop_support_screen_recording(AppHandle&) {
  return CommandResult::failure(not_available_text("stop_support_screen_recording"));
}

CommandResult start_support_screen_recording(GtkWindow*, AppHandle&) {
  return CommandResult::failure(not_available_text("start_support_screen_recording"));
}

CommandResult get_support_screen_recording_status(AppHandle&) {
  return CommandResult::failure(not_available_text("get_support_screen_recording_status"));
}

}  // namespace ostrafen::commands
