/*
 * Follows one running recorder from three threads. The output reader splits the pipe into lines,
 * parses them and emits status events; the error reader copies its lines to the log; the exit
 * watcher polls the process and then clears the session. Output reader and exit watcher share an
 * atomic flag, which tells the watcher that the recorder has already announced its own end, so
 * that no second error event follows.
 */
#include "support_recording/recorder_threads.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "app_handle.h"
#include "app_menu.h"
#include "log_files.h"

namespace ostrafen {

namespace {

void log_line(AppHandle& app, const std::string& text) {
  append_log_line(app, kSupportRecordingLog, text);
}

// After one of these the exit watcher stays silent, whatever the exit status.
bool is_terminal_status(const std::string& status) {
  return status == "finished" || status == "error";
}

}  // namespace

PipeLineReader::Result PipeLineReader::next() {
  for (;;) {
    // Bytes before scanned_ are known to hold no line feed, so a long line arriving in many chunks
    // is not searched again from its start.
    auto lf = buffer_.find('\n', scanned_);
    if (lf != std::string::npos || (ended_ && !buffer_.empty())) {
      std::string line;
      if (lf != std::string::npos) {
        std::size_t len = lf;
        // "abc\r\n" has its line feed at 4, so len drops from 4 to 3 and the line is "abc".
        if (len > 0 && buffer_[len - 1] == '\r') --len;
        line = buffer_.substr(0, len);
        buffer_.erase(0, lf + 1);
      } else {
        line.swap(buffer_);
      }
      scanned_ = 0;
      if (!is_valid_utf8(line)) return {Kind::Error, "stream did not contain valid UTF-8"};
      return {Kind::Line, std::move(line)};
    }
    if (ended_) return {Kind::End, {}};
    scanned_ = buffer_.size();
    char chunk[8192];
    ssize_t n = ::read(fd_, chunk, sizeof chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return {Kind::Error, std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"};
    }
    if (n == 0) {
      // Goes round once more instead of returning, so that leftover bytes without a line feed are
      // delivered as a line before End.
      ended_ = true;
      continue;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

std::variant<SupportRecordingStatusPayload, std::string> parse_support_recording_event(
    std::string_view line) {
  std::string_view trimmed = trim_unicode_space(line);
  if (trimmed.empty()) return std::string("Received an empty response from the support recorder.");
  auto read = read_status_payload(trimmed);
  if (auto* error = std::get_if<std::string>(&read))
    return "Could not parse the support recorder response: " + *error;
  return read;
}

void read_support_recorder_stdout(AppHandle& app, TerminalFlag terminal_event_seen, int fd) {
  PipeLineReader reader(fd);
  for (;;) {
    auto r = reader.next();
    if (r.kind == PipeLineReader::Kind::End) break;
    if (r.kind == PipeLineReader::Kind::Error) {
      log_line(app, "stdout-read-error " + r.text);
      break;
    }
    auto parsed = parse_support_recording_event(r.text);
    if (auto* error = std::get_if<std::string>(&parsed)) {
      log_line(app, "stdout-parse-error " + *error);
      // A line that cannot be parsed, a blank one included, costs only a log entry; later lines
      // are still read.
      continue;
    }
    auto& payload = std::get<SupportRecordingStatusPayload>(parsed);
    // Set before the event goes out, so that an exit noticed during the emit is not reported as a
    // failure as well.
    if (is_terminal_status(payload.status)) terminal_event_seen->store(true, std::memory_order_release);
    emit_support_recording_status(app, std::move(payload));
  }
  ::close(fd);
}

void read_support_recorder_stderr(AppHandle& app, int fd) {
  PipeLineReader reader(fd);
  for (;;) {
    auto r = reader.next();
    if (r.kind == PipeLineReader::Kind::End) break;
    if (r.kind == PipeLineReader::Kind::Error) {
      log_line(app, "stderr-read-error " + r.text);
      break;
    }
    std::string_view trimmed = trim_unicode_space(r.text);
    if (!trimmed.empty()) log_line(app, "stderr " + std::string(trimmed));
  }
  ::close(fd);
}

void watch_support_recorder_exit(AppHandle& app, ExitWatch watch) {
  // Outcome: an exit status, or a failure text.
  std::optional<int> status;
  std::optional<std::string> failure;
  for (;;) {
    {
      // Held for one check only and released before the sleep, because the status command locks
      // the same child.
      PoisonMutex::Guard guard(watch.child->mutex);
      if (guard.poisoned()) {
        failure = "Could not lock the support recorder process.";
        break;
      }
      std::string error;
      if (!watch.child->value.try_wait(&status, &error)) {
        failure = error;
        break;
      }
      if (status) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(watch.poll_ms));
  }

  // The loop ends with either a failure or a status, so *status is read only when it is set.
  const bool report = (failure || *status != 0) &&
                      !watch.terminal_event_seen->load(std::memory_order_acquire);

  {
    PoisonMutex::Guard guard(watch.slot->mutex);
    if (guard.poisoned()) return;
    // The start time identifies the session. If the status command has cleared it and a recording
    // with another start time is in the slot, this watcher must leave that one, its menu item and
    // its events alone.
    if (!watch.slot->session || watch.slot->session->started_at_ms != watch.started_at_ms) return;
    watch.slot->session.reset();
  }
  update_support_recording_menu_item(app, false);
  if (!report) return;
  std::string detail =
      failure ? "The support recorder stopped unexpectedly: " + *failure
              : "The support recorder stopped before the recording could finish (exit " +
                    wait_status_text(*status) + ").";
  std::string path = lossy_text(watch.output_path);
  emit_support_recording_status(
      app, {"error", path, file_name_text(watch.output_path), std::move(detail)});
}

void spawn_support_recording_wait_monitor(AppHandle& app, ExitWatch watch) {
  // The detached thread holds a plain pointer, so the AppHandle has to outlive it.
  AppHandle* handle = &app;
  std::thread([handle, watch = std::move(watch)]() mutable {
    watch_support_recorder_exit(*handle, std::move(watch));
  }).detach();
}

}  // namespace ostrafen
