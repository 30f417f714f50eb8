// The recorder's command line checks on arbitrary arguments (NUL-separated;
// the program path first). Every refusal becomes one event line that the
// shell can read: a single line of JSON.
#include <fcntl.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "recorder_entry.h"
#include "status_event.h"

namespace {

bool plain_number(std::string_view t) {
  if (!t.empty() && (t.front() == '+' || t.front() == '-')) t.remove_prefix(1);
  if (t.empty()) return false;
  for (char c : t)
    if (c < '0' || c > '9') return false;
  return true;
}

void check_line(const recorder::SupportRecordingEvent& event, bool utf8_input) {
  if (!utf8_input) {
    // Text that cannot be JSON: the writer reports it on the error stream.
    static const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    recorder::emitEventTo(sink, sink, event);
    return;
  }
  const std::string line = recorder::encodeEventLine(event);
  const std::size_t nl = line.find('\n');
  if (nl != std::string::npos && nl != line.size() - 1) std::abort();
  {
    auto value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object() || !value.contains("status")) std::abort();
  }
}

bool valid_utf8(std::string_view s) {
  try {
    (void)nlohmann::json(std::string(s)).dump();
    return true;
  } catch (const nlohmann::json::exception&) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> args;
  std::size_t start = 0;
  while (true) {
    std::size_t nul = text.find('\0', start);
    args.emplace_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  for (const auto& a : args) {
    auto id = recorder::parseWindowID(a);
    if (id && !plain_number(a)) std::abort();
  }
  const bool utf8 = valid_utf8(text);
  auto checked = recorder::checkCommandLine(args, "/nonexistent-fuzz-folder",
                                            [] { return false; });
  if (auto* event = std::get_if<recorder::SupportRecordingEvent>(&checked)) {
    if (event->status != "error") std::abort();
    check_line(*event, utf8);
  } else {
    std::abort();  // the system check above always refuses
  }
  if (args.size() > 1) {
    auto where = recorder::resolveOutputLocation(args[1], "/work");
    if (where.path.empty() || where.path.front() != '/') std::abort();
  }
  return 0;
}
