// The three plain threads that watch one running recorder: the output
// reader (status lines to events), the error reader (lines to the log) and
// the exit watcher (clears the session, reports an unreported exit).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

#include "support_recording/records.h"
#include "support_recording/session.h"

namespace ostrafen {

class AppHandle;

inline constexpr const char* kSupportRecordingLog = "support-recording.log";
inline constexpr int kExitPollMs = 150;

using TerminalFlag = std::shared_ptr<std::atomic<bool>>;

// Reads a pipe line by line through an 8 KiB buffer: a line ends at LF
// (one CR before it is dropped), a last line without LF still counts, and
// a line that is not UTF-8 is a read error.
class PipeLineReader {
 public:
  enum class Kind { Line, End, Error };
  struct Result {
    Kind kind;
    std::string text;  // the line, or the error text
  };

  explicit PipeLineReader(int fd) : fd_(fd) {}
  Result next();

 private:
  int fd_;
  std::string buffer_;
  std::size_t scanned_ = 0;
  bool ended_ = false;
};

// One recorder output line: trimmed, then read as a status payload.
std::variant<SupportRecordingStatusPayload, std::string> parse_support_recording_event(
    std::string_view line);

// Thread bodies; each owns (and at its end closes) its pipe's read end.
void read_support_recorder_stdout(AppHandle& app, TerminalFlag terminal_event_seen, int fd);
void read_support_recorder_stderr(AppHandle& app, int fd);

struct ExitWatch {
  SharedSlot slot;
  std::uint64_t started_at_ms = 0;
  std::string output_path;
  SharedChild child;
  TerminalFlag terminal_event_seen;
  int poll_ms = kExitPollMs;
};
void watch_support_recorder_exit(AppHandle& app, ExitWatch watch);

// Starts the exit watcher on a plain thread that nobody joins.
void spawn_support_recording_wait_monitor(AppHandle& app, ExitWatch watch);

}  // namespace ostrafen
