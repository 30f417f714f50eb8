// The records that carry support recordings and window screenshots to the
// page, the reader of one recorder status line, and the status event.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "unicode_text.h"

namespace ostrafen {

class AppHandle;

inline constexpr const char* kSupportRecordingStatusEvent = "ostrafen:support-recording-status";

struct SupportRecordingResult {
  std::string directory;
  std::string fileName;
  std::string path;
};

struct SupportRecordingStateResult {
  bool active = false;
  std::optional<std::string> path;
  std::optional<std::string> fileName;
};

struct SupportRecordingStatusPayload {
  std::string status;
  std::optional<std::string> path;
  std::optional<std::string> fileName;
  std::optional<std::string> detail;

  bool operator==(const SupportRecordingStatusPayload&) const = default;
};

// Every key always present, in record order; a missing text is null.
nlohmann::ordered_json to_ordered_json(const SupportRecordingResult& r);
nlohmann::ordered_json to_ordered_json(const SupportRecordingStateResult& r);
nlohmann::ordered_json to_ordered_json(const SupportRecordingStatusPayload& p);

// Compact JSON text: no blanks, "/" and non-ASCII written as they are.
template <typename Record>
std::string to_json_text(const Record& r) {
  return to_ordered_json(r).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Reads one JSON text as a status payload: an object (unknown keys skipped,
// "status" required, a known key only once) or an array of its four values.
// On failure the description ends in " at line L column C".
std::variant<SupportRecordingStatusPayload, std::string> read_status_payload(std::string_view text);

// Sends "ostrafen:support-recording-status" to every listener of the page.
// Returns false with the framework's error on failure.
bool emit_support_recording_status(AppHandle& app, SupportRecordingStatusPayload payload,
                                   std::string* error = nullptr);

// The last component of a path, or nothing when there is none (a path that
// ends in "/" or "..", or is empty) or it is not valid UTF-8.
std::optional<std::string> file_name_text(std::string_view path);

}  // namespace ostrafen
