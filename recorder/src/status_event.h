// Status lines of the recorder: one compact JSON object per line on stdout,
// and the recorder's own error type with its user-facing sentences.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace recorder {

struct SupportRecordingEvent {
  std::string status;
  std::optional<std::string> path;
  std::optional<std::string> fileName;
  std::optional<std::string> detail;
};

// The encoded line, line feed included. Throws nlohmann::json::exception when
// a value cannot be encoded (text that is not valid UTF-8).
std::string encodeEventLine(const SupportRecordingEvent& event);

// Writes one status line to fd (stdout by default) in a single write, under a
// process-wide lock so lines from several threads never interleave. A failed
// encoding writes one line to stderr instead and is otherwise dropped.
void emitEvent(const SupportRecordingEvent& event);
void emitEventTo(int fd, int errFd, const SupportRecordingEvent& event);

class SupportRecordingError {
 public:
  enum class Case {
    invalidWindowID,
    outputDirectoryMissing,
    outputAlreadyExists,
    windowNotFound,
    missingArguments,
    unsupportedMacOS,
    recorderNotReady,
    screenCapturePermissionDenied,
    startTimedOut,
    stopTimedOut,
  };

  static SupportRecordingError invalidWindowID(std::string text) { return {Case::invalidWindowID, std::move(text)}; }
  static SupportRecordingError outputDirectoryMissing(std::string path) { return {Case::outputDirectoryMissing, std::move(path)}; }
  static SupportRecordingError outputAlreadyExists(std::string path) { return {Case::outputAlreadyExists, std::move(path)}; }
  static SupportRecordingError windowNotFound(std::uint32_t windowID) { return {Case::windowNotFound, windowID}; }
  static SupportRecordingError missingArguments() { return {Case::missingArguments, {}}; }
  static SupportRecordingError unsupportedMacOS() { return {Case::unsupportedMacOS, {}}; }
  static SupportRecordingError recorderNotReady() { return {Case::recorderNotReady, {}}; }
  static SupportRecordingError screenCapturePermissionDenied() { return {Case::screenCapturePermissionDenied, {}}; }
  static SupportRecordingError startTimedOut() { return {Case::startTimedOut, {}}; }
  static SupportRecordingError stopTimedOut() { return {Case::stopTimedOut, {}}; }

  Case kind() const { return kind_; }
  // The user message of the case.
  std::string errorDescription() const;

 private:
  using Payload = std::variant<std::monostate, std::string, std::uint32_t>;
  SupportRecordingError(Case kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Case kind_;
  Payload payload_;
};

// Any failure that reaches the entry: one of the recorder's own cases, or an
// error of the media framework carried as its own description.
struct RecorderFailure {
  std::variant<SupportRecordingError, std::string> error;

  std::string description() const {
    if (const auto* own = std::get_if<SupportRecordingError>(&error)) return own->errorDescription();
    return std::get<std::string>(error);
  }
};

}  // namespace recorder
