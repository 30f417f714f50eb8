// The page's commands for the service: start it, ask whether a child is
// held, and send it the shutdown line.
#include <memory>

#include "commands.h"
#include "sidecar_supervisor.h"

namespace ostrafen::commands {

// Also reports success when the slot already holds a child, because the supervisor then skips the
// spawn and returns no error.
CommandResult start_sidecar(AppHandle& app) {
  console_line(false, "[hostkit] Received command to start sidecar.");
  if (auto error = spawn_and_monitor_sidecar(app)) return CommandResult::failure(*error);
  return CommandResult::success("Sidecar spawned and monitoring started.");
}

CommandResult shutdown_sidecar(AppHandle&) {
  console_line(false, "[hostkit] Received command to shutdown sidecar.");
  auto slot = sidecar_slot();
  if (!slot) return CommandResult::failure("Sidecar process state not found.");
  // Held until the function returns, so no other holder of this mutex sees the slot empty between
  // the move and a put-back after a failed write.
  std::lock_guard<std::mutex> lock(slot->mutex);
  std::unique_ptr<SidecarChild> child = std::move(slot->child);
  if (!child) {
    console_line(false, "[hostkit] No active sidecar process to shutdown.");
    return CommandResult::failure("No active sidecar process to shutdown.");
  }
  std::string error;
  if (!child->write(kServiceShutdownLine, &error)) {
    console_line(false, "[hostkit] Failed to write to sidecar stdin: " + error);
    // Putting the handle back keeps the child counted as running and lets the command be tried
    // again.
    slot->child = std::move(child);
    return CommandResult::failure("Failed to write to sidecar stdin: " + error);
  }
  console_line(false, "[hostkit] Sent 'sidecar shutdown' command to sidecar.");
  child.reset();  // closes the service's standard input after the line
  return CommandResult::success("'sidecar shutdown' command sent.");
}

CommandResult is_sidecar_running(AppHandle&) {
  auto slot = sidecar_slot();
  if (!slot) return CommandResult::failure("Failed to access app state");
  std::lock_guard<std::mutex> lock(slot->mutex);
  // Tells whether a handle is held, not whether the process lives: it turns false as soon as the
  // shutdown line is sent, though the service may still be finishing.
  return CommandResult::success(slot->child != nullptr);
}

}  // namespace ostrafen::commands
