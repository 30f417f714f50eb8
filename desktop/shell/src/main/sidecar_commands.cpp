// Commands of the service supervisor; not built yet.
#include "commands.h"

namespace ostrafen::commands {

CommandResult start_sidecar(AppHandle&) {
  return CommandResult::failure(not_available_text("start_sidecar"));
}

CommandResult shutdown_sidecar(AppHandle&) {
  return CommandResult::failure(not_available_text("shutdown_sidecar"));
}

CommandResult is_sidecar_running(AppHandle&) {
  return CommandResult::failure(not_available_text("is_sidecar_running"));
}

}  // namespace ostrafen::commands
