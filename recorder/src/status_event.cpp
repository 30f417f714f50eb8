#include "status_event.h"

#include <cerrno>
#include <mutex>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace recorder {

std::string encodeEventLine(const SupportRecordingEvent& event) {
  nlohmann::ordered_json object;
  object["status"] = event.status;
  if (event.path) object["path"] = *event.path;
  if (event.fileName) object["fileName"] = *event.fileName;
  if (event.detail) object["detail"] = *event.detail;
  // Compact, "/" left as it is, non-ASCII written as UTF-8; throws on text
  // that is not valid UTF-8.
  std::string line = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  line.push_back('\n');
  return line;
}

namespace {

std::mutex& writeMutex() {
  static std::mutex m;
  return m;
}

// Writes all of data; gives up quietly when the reader has gone (EPIPE) or
// the descriptor is otherwise unusable.
void writeAll(int fd, const std::string& data) {
  const char* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void emitEventTo(int fd, int errFd, const SupportRecordingEvent& event) {
  std::string line;
  try {
    line = encodeEventLine(event);
  } catch (const nlohmann::json::exception& e) {
    std::lock_guard lock(writeMutex());
    writeAll(errFd, std::string("Failed to encode support recording event: ") + e.what() + "\n");
    return;
  }
  // One write per line under one lock: status lines from the streaming, bus
  // and main threads never interleave.
  std::lock_guard lock(writeMutex());
  writeAll(fd, line);
}

void emitEvent(const SupportRecordingEvent& event) { emitEventTo(STDOUT_FILENO, STDERR_FILENO, event); }

std::string SupportRecordingError::errorDescription() const {
  switch (kind_) {
    case Case::invalidWindowID:
      return "Could not read the Ostrafen window identifier: " + std::get<std::string>(payload_) + ".";
    case Case::outputDirectoryMissing:
      return "The Downloads folder could not be found: " + std::get<std::string>(payload_) + ".";
    case Case::outputAlreadyExists:
      return "A recording already exists at " + std::get<std::string>(payload_) + ".";
    case Case::windowNotFound:
      return "Could not find the Ostrafen window to record. Make sure the app window is open and visible.";
    case Case::missingArguments:
      return "Missing the output path or app window identifier.";
    case Case::unsupportedMacOS:
      // This build runs on X11 desktops: the system check is for an X11 session.
      return "Support recording needs an X11 desktop session on this device.";
    case Case::recorderNotReady:
      return "The support recorder is not ready yet.";
    case Case::screenCapturePermissionDenied:
      return "Screen recording permission is required. Allow Ostrafen in System Settings > Privacy & Security > "
             "Screen & System Audio Recording, then try again.";
    case Case::startTimedOut:
      return "Timed out while starting support recording. Approve the macOS screen recording prompt and try again.";
    case Case::stopTimedOut:
      return "Timed out while finishing support recording.";
  }
  return {};
}

}  // namespace recorder
