/*
 * Checks how status events become single JSON lines, how those lines reach a file descriptor, and
 * which user text each recorder error carries. The encoder and the error texts are compared with
 * tables of expected strings. The emitter is handed the write ends of two pipes in place of stdout
 * and stderr, and the tests read the other ends. Such a read finishes only when the write end is
 * closed, so each test stops writing, closes, and then checks the text.
 */
#include <algorithm>
#include <fcntl.h>
#include <sstream>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "status_event.h"

using recorder::SupportRecordingError;
using recorder::SupportRecordingEvent;

namespace {

// name labels a failure through SCOPED_TRACE; line leaves out the final line feed, which the loop
// adds.
struct LineCase {
  const char* name;
  SupportRecordingEvent event;
  std::string line;
};

TEST(StatusLine, EncodesEachEventAsOneCompactLine) {
  // Expected texts are raw literals, so \n there is a backslash and an n, while in the event it is
  // a real line feed. The control character literal is split after \x01 because the b would
  // otherwise be read as another hex digit.
  const std::vector<LineCase> cases = {
      {"only status", {"started", std::nullopt, std::nullopt, std::nullopt}, R"({"status":"started"})"},
      {"all fields in order",
       {"error", "/home/a b/Downloads/x.mp4", "x.mp4", "Bad."},
       R"({"status":"error","path":"/home/a b/Downloads/x.mp4","fileName":"x.mp4","detail":"Bad."})"},
      {"detail without path", {"error", std::nullopt, std::nullopt, "No."}, R"({"status":"error","detail":"No."})"},
      {"empty texts are kept, not dropped", {"finished", "", "", std::nullopt},
       R"({"status":"finished","path":"","fileName":""})"},
      {"quote, backslash and line breaks escaped",
       {"error", std::nullopt, std::nullopt, "say \"hi\"\\ now\nnext\r\tend"},
       R"({"status":"error","detail":"say \"hi\"\\ now\nnext\r\tend"})"},
      {"other control characters escaped", {"error", std::nullopt, std::nullopt, std::string("a\x01" "b\x1f", 4)},
       R"({"status":"error","detail":"a\u0001b\u001f"})"},
      {"solidus, > and & stay plain", {"error", "/a/b", "b", "Settings > Privacy & Security"},
       R"({"status":"error","path":"/a/b","fileName":"b","detail":"Settings > Privacy & Security"})"},
      {"non-ASCII written as UTF-8", {"started", "/Users/zoë/Téléchargements/é.mp4", "é.mp4", std::nullopt},
       R"({"status":"started","path":"/Users/zoë/Téléchargements/é.mp4","fileName":"é.mp4"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string encoded = recorder::encodeEventLine(c.event);
    // Comparing text rather than parsed JSON also pins the key order and the absence of spaces.
    EXPECT_EQ(encoded, c.line + "\n");
    // Exactly one raw line feed, at the end, with no carriage return before it.
    EXPECT_EQ(std::count(encoded.begin(), encoded.end(), '\n'), 1);
    EXPECT_EQ(encoded.find('\r'), std::string::npos);
    EXPECT_EQ(encoded.find("\\/"), std::string::npos);
  }
}

struct Pipe {
  int r = -1, w = -1;
  Pipe() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    r = fds[0];
    w = fds[1];
  }
  ~Pipe() {
    if (r >= 0) close(r);
    if (w >= 0) close(w);
  }
  std::string drain() {
    // read reports the end only when no write end is open, so ours goes first; -1 keeps the
    // destructor from closing the number again. Callers write before anything reads, so the text
    // must fit in the pipe's buffer.
    close(w);
    w = -1;
    std::string text;
    char buffer[65536];
    ssize_t n;
    while ((n = read(r, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
    return text;
  }
};

TEST(StatusLine, TextThatCannotBeEncodedLeavesStdoutUntouchedAndReportsOnStderr) {
  Pipe out, err;
  // The bytes ff and fe never occur in valid UTF-8.
  recorder::emitEventTo(out.w, err.w, {"started", "/tmp/bad\xff\xfe.mp4", "bad\xff\xfe.mp4", std::nullopt});
  EXPECT_EQ(out.drain(), "");
  const std::string message = err.drain();
  // rfind with position 0 can match only at the start, so this is a prefix check.
  EXPECT_EQ(message.rfind("Failed to encode support recording event: ", 0), 0u) << message;
  EXPECT_EQ(std::count(message.begin(), message.end(), '\n'), 1);
  EXPECT_EQ(message.back(), '\n');
}

TEST(StatusLine, LinesFromManyThreadsNeverInterleave) {
  // Lines longer than the pipe's atomic write size: without one write per
  // line under a lock, concurrent writers split each other's lines.
  Pipe out, err;
  // 8 * 40 lines of over 20000 bytes exceed 6.4 MB, far more than this 1 MiB pipe holds, so the
  // reader must run alongside the writers or they would block for good.
  fcntl(out.w, F_SETPIPE_SZ, 1 << 20);
  const std::string detail(20000, 'x');
  constexpr int kThreads = 8, kLines = 40;
  std::string collected;
  std::thread reader([&] { collected = [&] {
                             std::string text;
                             char buffer[65536];
                             ssize_t n;
                             while ((n = read(out.r, buffer, sizeof buffer)) > 0)
                               text.append(buffer, static_cast<size_t>(n));
                             return text;
                           }(); });
  std::vector<std::thread> writers;
  // t is captured by value because the loop changes it while earlier threads are running.
  for (int t = 0; t < kThreads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i)
        recorder::emitEventTo(out.w, err.w, {"error", "/p/" + std::to_string(t), std::to_string(i), detail});
    });
  for (auto& w : writers) w.join();
  // The order matters: the writers are done with the descriptor, closing it ends the reader's
  // loop, and only after the reader's join may this thread use collected.
  close(out.w);
  out.w = -1;
  reader.join();

  std::istringstream lines(collected);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    ++count;
    auto parsed = nlohmann::json::parse(line);  // throws on a torn line
    EXPECT_EQ(parsed["detail"], detail);
  }
  // Parsing alone would not notice a line that went missing; all 320 must arrive.
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(RecorderError, EachCaseHasItsUserMessage) {
  // Arguments appear exactly as given: an empty identifier leaves ": ." and a path ending in a dot
  // gives two dots. The window number 77 does not show up in its message.
  const std::vector<std::pair<SupportRecordingError, std::string>> cases = {
      {SupportRecordingError::invalidWindowID("12x"), "Could not read the Ostrafen window identifier: 12x."},
      {SupportRecordingError::invalidWindowID(""), "Could not read the Ostrafen window identifier: ."},
      {SupportRecordingError::outputDirectoryMissing("/home/u/Videos"),
       "The Downloads folder could not be found: /home/u/Videos."},
      {SupportRecordingError::outputAlreadyExists("/d/rec.mp4."), "A recording already exists at /d/rec.mp4.."},
      {SupportRecordingError::windowNotFound(77),
       "Could not find the Ostrafen window to record. Make sure the app window is open and visible."},
      {SupportRecordingError::missingArguments(), "Missing the output path or app window identifier."},
      {SupportRecordingError::unsupportedMacOS(), "Support recording needs an X11 desktop session on this device."},
      {SupportRecordingError::recorderNotReady(), "The support recorder is not ready yet."},
      {SupportRecordingError::screenCapturePermissionDenied(),
       "Screen recording permission is required. Allow Ostrafen in System Settings > Privacy & Security > Screen & "
       "System Audio Recording, then try again."},
      {SupportRecordingError::startTimedOut(),
       "Timed out while starting support recording. Approve the macOS screen recording prompt and try again."},
      {SupportRecordingError::stopTimedOut(), "Timed out while finishing support recording."},
  };
  for (const auto& [error, message] : cases) EXPECT_EQ(error.errorDescription(), message);
}

}  // namespace
