// The recorder's standard output as the shell reads it: lines from a pipe,
// each read as one status payload or one error text.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "support_recording/recorder_threads.h"
#include "support_recording/records.h"

namespace {

void check(const std::variant<ostrafen::SupportRecordingStatusPayload, std::string>& read) {
  if (auto* error = std::get_if<std::string>(&read)) {
    if (error->empty()) std::abort();
    return;
  }
  const auto& payload = std::get<ostrafen::SupportRecordingStatusPayload>(read);
  (void)ostrafen::to_json_text(payload);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check(ostrafen::read_status_payload(text));
  (void)ostrafen::lossy_text(text);
  (void)ostrafen::file_name_text(text);
  if (ostrafen::is_valid_utf8(text)) {
    std::string_view trimmed = ostrafen::trim_unicode_space(text);
    if (trimmed.size() > text.size()) std::abort();
  }

  // The same bytes through the line reader, from a file descriptor (one
  // in-memory file for the whole run, refilled for each input).
  static const int fd = memfd_create("recorder-stdout", 0);
  if (fd < 0) std::abort();
  if (ftruncate(fd, 0) != 0) std::abort();
  if (size > 0 && pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
  lseek(fd, 0, SEEK_SET);
  ostrafen::PipeLineReader reader(fd);
  for (int lines = 0;; ++lines) {
    if (lines > static_cast<int>(size) + 1) std::abort();  // every call must make progress
    auto r = reader.next();
    if (r.kind == ostrafen::PipeLineReader::Kind::End) break;
    if (r.kind == ostrafen::PipeLineReader::Kind::Error) break;
    if (!ostrafen::is_valid_utf8(r.text)) std::abort();
    check(ostrafen::parse_support_recording_event(r.text));
  }
  return 0;
}
