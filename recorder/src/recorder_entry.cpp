/*
 * Turns the raw command line into either a request to record or one error event. checkCommandLine
 * drives the rest: it parses the window id, resolves the output path, then probes the file system,
 * stopping at the first failure. Nothing is created or kept between calls.
 */
#include "recorder_entry.h"

#include <filesystem>
#include <sys/stat.h>

namespace recorder {

std::optional<std::uint32_t> parseWindowID(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const int digit = c - '0';
    // Subtracting digits after a minus makes "-5" reach -5 and fail the range check, while "-0"
    // stays 0.
    value = value * 10 + (negative ? -digit : digit);
    // Checked after each digit, so value is at most 4294967295 before the next multiplication and
    // cannot overflow 64 bits, however long the text.
    if (value < 0 || value > 4294967295LL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

OutputLocation resolveOutputLocation(const std::string& argument, const std::string& workingFolder) {
  std::filesystem::path path(argument);
  if (path.is_relative()) path = std::filesystem::path(workingFolder) / path;
  // Normalising is purely textual. A trailing slash must go, or filename() would be empty:
  // "/tmp/out/" gives file "out" in "/tmp".
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  std::filesystem::path normal(text);
  return OutputLocation{text, normal.filename().string(), normal.parent_path().string()};
}

namespace {

// Follows a symbolic link to its target, like the checks the caller relies on.
bool somethingExistsAt(const std::string& path) {
  struct stat st{};
  // Any stat failure counts as absent, including a dangling link; start() still refuses such a
  // link through its exclusive open.
  return ::stat(path.c_str(), &st) == 0;
}

// A null output means the path was not resolved yet, so the event carries neither path nor file
// name.
SupportRecordingEvent errorEvent(const SupportRecordingError& error, const OutputLocation* output) {
  SupportRecordingEvent event{"error", std::nullopt, std::nullopt, error.errorDescription()};
  if (output) {
    event.path = output->path;
    event.fileName = output->fileName;
  }
  return event;
}

}  // namespace

std::variant<RecordingRequest, SupportRecordingEvent> checkCommandLine(const std::vector<std::string>& args,
                                                                       const std::string& workingFolder,
                                                                       const std::function<bool()>& systemSupported) {
  if (args.size() < 3) return errorEvent(SupportRecordingError::missingArguments(), nullptr);
  const auto windowID = parseWindowID(args[2]);
  if (!windowID) return errorEvent(SupportRecordingError::invalidWindowID(args[2]), nullptr);
  OutputLocation output = resolveOutputLocation(args[1], workingFolder);
  if (!somethingExistsAt(output.parent))
    return errorEvent(SupportRecordingError::outputDirectoryMissing(output.parent), &output);
  if (somethingExistsAt(output.path))
    return errorEvent(SupportRecordingError::outputAlreadyExists(output.path), &output);
  if (!systemSupported()) return errorEvent(SupportRecordingError::unsupportedMacOS(), &output);
  return RecordingRequest{*windowID, std::move(output)};
}

}  // namespace recorder
