// The output and error readers over real pipes, and the exit watcher over
// real child processes.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <thread>

#include "recording_support.h"
#include "support_recording/recorder_threads.h"

// Checks the recorder's helper threads one at a time by calling their functions directly on the
// test's thread, so results can be read as soon as the call returns. The readers get bytes through
// a pipe and are judged by the page events, the log lines and the flag that marks a final status.
// The exit watcher gets a child that has already exited and a session placed in the shared slot,
// and is judged by the slot, the menu label and the events.
extern char** environ;

namespace ostrafen::testing {
namespace {

using nlohmann::json;

// Feeds `bytes` through a pipe to `reader` and returns when it has stopped.
void run_reader(const std::string& bytes, const std::function<void(int)>& reader) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Writes from a second thread because a pipe holds a limited amount: with writer and reader on
  // one thread, a long input could block before reading began.
  std::thread writer([&] {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // write() may take only part of the bytes, so the loop goes on from where the last call
      // ended.
      ssize_t n = write(fds[1], bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Closing the write end is what gives the reader its end of file; without it a reader waiting
    // for more would never return.
    close(fds[1]);
  });
  reader(fds[0]);
  writer.join();
}

class RecorderReaders : public RecordingTest {};

TEST_F(RecorderReaders, StdoutLinesBecomeEventsAndFaultsBecomeLogLines) {
  const std::string long_detail(20000, 'x');
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> statuses;  // forwarded status words, in order
    std::vector<std::string> log;       // support-recording.log, in order
    bool terminal;
  };
  // Only the fixed start of the parse error line; the rest depends on the JSON library's wording.
  const std::string parse = "stdout-parse-error Could not parse the support recorder response: ";
  // The flag is expected to be set only where "finished" or "error" was forwarded. "started" and
  // the capitalised "FINISHED" leave it false, as does a "finished" that comes after the invalid
  // UTF-8, since it is never read.
  const Case cases[] = {
      {"a normal run, CRLF and a last line without LF",
       "{\"status\":\"started\",\"path\":\"/d/a.mp4\",\"fileName\":\"a.mp4\"}\r\n"
       "{\"status\":\"finished\",\"path\":\"/d/a.mp4\",\"fileName\":\"a.mp4\"}",
       {"started", "finished"}, {}, true},
      {"blank and broken lines cost only themselves",
       "\n   \nnot json\n{\"status\":\"warming-up\"}\n{\"status\":\"error\",\"detail\":\"Nope.\"}\n",
       {"warming-up", "error"},
       {"stdout-parse-error Received an empty response from the support recorder.",
        "stdout-parse-error Received an empty response from the support recorder."},
       true},
      {"a status word in capitals is forwarded but ends nothing",
       "{\"status\":\"FINISHED\"}\n", {"FINISHED"}, {}, false},
      {"a line of 20,000 bytes is read whole",
       "{\"status\":\"started\",\"detail\":\"" + long_detail + "\"}\n", {"started"}, {}, false},
      {"invalid UTF-8 ends the reader",
       "{\"status\":\"started\"}\n{\"status\":\"x\xff\"}\n{\"status\":\"finished\"}\n", {"started"},
       {"stdout-read-error stream did not contain valid UTF-8"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.events.clear();
    // Starts each case with no log file, so the whole log can be compared with c.log.
    unlink((home_ + "/.local/state/com.ostrafen.desktop/logs/support-recording.log").c_str());
    auto flag = std::make_shared<std::atomic<bool>>(false);
    run_reader(c.bytes, [&](int fd) { read_support_recorder_stdout(app_, flag, fd); });
    EXPECT_EQ(app_.status_words(), c.statuses);
    auto log = log_lines();
    // Five input lines give three log lines, two for the blank ones and one for "not json", while
    // the other two become events. The third log line is checked by its prefix and dropped, which
    // leaves the two that c.log lists.
    if (std::string(c.name).rfind("blank", 0) == 0) {
      // The non-JSON line's description comes from the JSON reader.
      ASSERT_EQ(log.size(), 3u);
      EXPECT_EQ(log[2].rfind(parse, 0), 0u) << log[2];
      log.pop_back();
    }
    EXPECT_EQ(log, c.log);
    EXPECT_EQ(flag->load(), c.terminal);
  }
  // The payload is forwarded as read: all four keys, nulls included.
  EXPECT_EQ(app_.statuses().size(), 1u);
  app_.events.clear();
  // The unknown key "other" is dropped, and the absent path and fileName turn into nulls.
  run_reader("{\"status\":\"error\",\"detail\":\"No window.\",\"other\":1}\n", [&](int fd) {
    read_support_recorder_stdout(app_, std::make_shared<std::atomic<bool>>(false), fd);
  });
  ASSERT_EQ(app_.events.size(), 1u);
  EXPECT_EQ(app_.events[0].first, "ostrafen:support-recording-status");
  EXPECT_EQ(app_.events[0].second,
            json({{"status", "error"}, {"path", nullptr}, {"fileName", nullptr}, {"detail", "No window."}}));
}

TEST_F(RecorderReaders, StderrLinesAreTrimmedIntoTheLog) {
  // Lines with nothing but blanks leave no entry, the carriage return is trimmed away, and "last"
  // counts although no line feed follows it.
  run_reader("  word  \n\n \t \nGStreamer said: no\r\nlast", [&](int fd) { read_support_recorder_stderr(app_, fd); });
  EXPECT_EQ(log_lines(), (std::vector<std::string>{"stderr word", "stderr GStreamer said: no", "stderr last"}));
  // The byte 0xC3 opens a two-byte UTF-8 sequence and "(" cannot continue it, so reading ends
  // there and "never" is not logged.
  run_reader("ok\n\xc3(\nnever\n", [&](int fd) { read_support_recorder_stderr(app_, fd); });
  auto log = log_lines();
  // Skips the three lines from the first run, which are still in the same log.
  EXPECT_EQ(std::vector<std::string>(log.begin() + 3, log.end()),
            (std::vector<std::string>{"stderr ok", "stderr-read-error stream did not contain valid UTF-8"}));
  EXPECT_TRUE(app_.events.empty());
}

// A child that exits as the stub script says, not yet reaped.
SharedChild exited_child(const std::string& script) {
  // The stub reads its script from the environment, so this must be set before the spawn passes
  // environ on.
  setenv("STUB_RECORDER_SCRIPT", script.c_str(), 1);
  pid_t pid;
  char* argv[] = {const_cast<char*>(STUB_RECORDER_BIN), nullptr};
  EXPECT_EQ(posix_spawn(&pid, STUB_RECORDER_BIN, nullptr, nullptr, argv, environ), 0);
  siginfo_t info{};
  // Waiting here makes sure that the exit has happened, and WNOWAIT leaves the status to be
  // collected, so the watcher can still read it.
  waitid(P_PID, pid, &info, WEXITED | WNOWAIT);  // exited, still unreaped
  return std::make_shared<Locked<RecorderChild>>(RecorderChild(pid));
}

class ExitWatcher : public RecordingTest {
 protected:
  void put_session(std::uint64_t started, SharedChild child) {
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // No recorder reads in these tests; the session only needs a real descriptor for its input.
    close(fds[0]);
    auto input = std::make_shared<Locked<std::unique_ptr<RecorderStdin>>>(std::make_unique<RecorderStdin>(fds[1]));
    auto slot = support_recording_slot();
    PoisonMutex::Guard guard(slot->mutex);
    slot->session = SupportRecordingSession{started, "/d/Ostrafen-support-recording-1.mp4", std::move(child), input};
  }
  // `started` is compared with the session in the slot, and terminal_seen takes the place of the
  // flag that the stdout reader would have set.
  ExitWatch watch(std::uint64_t started, SharedChild child, bool terminal_seen) {
    return {support_recording_slot(), started, "/d/Ostrafen-support-recording-1.mp4", std::move(child),
            std::make_shared<std::atomic<bool>>(terminal_seen)};
  }
};

TEST_F(ExitWatcher, ClearsItsOwnSessionAndReportsAnUnreportedExit) {
  with_menu();
  struct Case {
    const char* name;
    std::string script;
    bool terminal_seen;
    std::optional<std::string> detail;  // the watcher's error event, if any
  };
  // An error is expected only for a failed exit with no final line before it: exit 0 is silent
  // either way, and exit 1 or a signal is silent once terminal_seen is true.
  const Case cases[] = {
      {"exit 0", "exit 0", false, std::nullopt},
      {"exit 1 after the recorder's own final line", "exit 1", true, std::nullopt},
      {"exit 1 unreported", "exit 1", false,
       "The support recorder stopped before the recording could finish (exit exit status: 1)."},
      {"killed", "kill 9", false,
       "The support recorder stopped before the recording could finish (exit signal: 9 (SIGKILL))."},
      {"killed after a final line", "kill 9", true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    app_.events.clear();
    // Puts the label into its recording state first, so that finding "Start Support Recording"
    // afterwards shows that the watcher changed it.
    update_support_recording_menu_item(app_, true);
    SharedChild child = exited_child(c.script);
    put_session(7, child);
    watch_support_recorder_exit(app_, watch(7, child, c.terminal_seen));
    EXPECT_FALSE(session_present());
    EXPECT_EQ(recording_label(), "Start Support Recording");
    if (c.detail) {
      EXPECT_EQ(app_.statuses(), std::vector<json>({{{"status", "error"},
                                                     {"path", "/d/Ostrafen-support-recording-1.mp4"},
                                                     {"fileName", "Ostrafen-support-recording-1.mp4"},
                                                     {"detail", *c.detail}}}));
    } else {
      EXPECT_TRUE(app_.statuses().empty());
    }
  }
}

TEST_F(ExitWatcher, LeavesANewerSessionAlone) {
  with_menu();
  update_support_recording_menu_item(app_, true);
  SharedChild old_child = exited_child("exit 1");
  SharedChild new_child = exited_child("exit 0");
  put_session(2, new_child);
  // Watcher 1 meets session 2. Its own child ended with exit 1 and no final line, which would be
  // reported if the numbers matched, so the silence comes from the mismatch alone.
  watch_support_recorder_exit(app_, watch(1, old_child, false));
  EXPECT_TRUE(session_present());
  EXPECT_TRUE(app_.statuses().empty());
  EXPECT_EQ(recording_label(), "Stop Support Recording");
  // The session was left in the slot on purpose of the check above, so it is removed here, under
  // the slot's mutex.
  PoisonMutex::Guard guard(support_recording_slot()->mutex);
  support_recording_slot()->session.reset();
}

TEST_F(ExitWatcher, PoisonedLocks) {
  // A poisoned child lock is a failure the watcher reports.
  SharedChild child = exited_child("exit 0");
  put_session(3, child);
  poison(child->mutex);
  watch_support_recorder_exit(app_, watch(3, child, false));
  EXPECT_FALSE(session_present());
  ASSERT_EQ(app_.statuses().size(), 1u);
  EXPECT_EQ(app_.statuses()[0]["detail"],
            "The support recorder stopped unexpectedly: Could not lock the support recorder process.");

  // A poisoned slot stops it silently.
  app_.events.clear();
  // Exit 1 would normally be reported, so here the silence comes from the poisoned slot.
  SharedChild other = exited_child("exit 1");
  put_session(4, other);
  // Poisoned only after put_session(), which takes this same mutex itself.
  poison(support_recording_slot()->mutex);
  watch_support_recorder_exit(app_, watch(4, other, false));
  EXPECT_TRUE(app_.statuses().empty());
}

}  // namespace
}  // namespace ostrafen::testing
