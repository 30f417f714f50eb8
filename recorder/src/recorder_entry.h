// The entry's checks of its command line, before anything is recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "status_event.h"

namespace recorder {

// A decimal unsigned 32-bit number: an optional single sign, then digits only.
// After "-" only zero survives.
std::optional<std::uint32_t> parseWindowID(std::string_view text);

struct OutputLocation {
  std::string path;      // absolute
  std::string fileName;  // last path component
  std::string parent;    // folder that is to hold the file
};

// A relative path resolves against workingFolder.
OutputLocation resolveOutputLocation(const std::string& argument, const std::string& workingFolder);

struct RecordingRequest {
  std::uint32_t windowID = 0;
  OutputLocation output;
};

// The argument, folder, file and system checks in order; the first failure
// gives the one "error" event to write. args holds the program path first.
std::variant<RecordingRequest, SupportRecordingEvent> checkCommandLine(const std::vector<std::string>& args,
                                                                       const std::string& workingFolder,
                                                                       const std::function<bool()>& systemSupported);

}  // namespace recorder
