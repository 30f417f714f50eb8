// Restart of the desktop program that was signed in, timed as its user meets
// it, against the bare shell's own start measured in the same run:
//  - start → the first message row of the kept mailbox painted from the
//    page's cache, from the page's own log line written at the frame that
//    draws it (the bare shell's end is read the same way); its median over 5
//    restarts as a ratio to the median start → first paint of the shell with
//    the blank fixture page (at most 1.5). The time until the screen reader
//    finds a row of the working list is printed beside it;
//  - a mailbox signed in on a program of its own: the sign-in answer reaching
//    the page → the first message row painted. Its 100 ms target is for rows
//    read back from IndexedDB; rows that come with the answer itself are
//    shown without a verdict.
// Runs inside walk_session.sh (bin/bench_desktop_walk); fails when a figure
// is above its target.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "walk_support.h"

namespace walk {
namespace {

using ostrafen::testing::ShellSession;
// The screen reader stamps events with time.monotonic(): the same clock.
using Clock = std::chrono::steady_clock;

constexpr int kRestarts = 5;
constexpr int kSignIns = 3;
constexpr double kRatioTarget = 1.5;
constexpr double kRowsTargetMs = 100;
const std::string kAddress = "a@example.test";

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double seconds(Clock::time_point t) { return std::chrono::duration<double>(t.time_since_epoch()).count(); }

long long wall_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool gone(pid_t pid) { return pid <= 0 || kill(pid, 0) != 0; }

// Marks in the page, by the page's own clock: when the sign-in answer was
// read, whether it carried the mailbox, when the first row entered the DOM
// and the frame after it.
const char* kRowMarks = R"JS(
  if (!window.__walkMarks) {
    const marks = window.__walkMarks = {};
    const rows = arguments[0];
    const original = window.fetch;
    window.fetch = function (input, init) {
      const url = typeof input === 'string' ? input : String(input && input.url);
      const reply = original.call(this, input, init);
      if (url.includes('/auth/login')) {
        marks.sent = performance.now();
        reply.then((r) => r.clone().json()).then((body) => {
          marks.answered = performance.now();
          marks.mailboxInAnswer = Array.isArray(body && body.mailbox && body.mailbox.messages)
            && body.mailbox.messages.length > 0;
        }, () => {});
      }
      return reply;
    };
    new MutationObserver(() => {
      if (marks.rowInDom !== undefined || marks.sent === undefined || !document.querySelector(rows)) return;
      marks.rowInDom = performance.now();
      // The frame that draws the row, and the first task after it.
      requestAnimationFrame(() => {
        marks.frame = performance.now();
        setTimeout(() => { marks.rowPainted = performance.now(); }, 0);
      });
    }).observe(document, { subtree: true, childList: true });
  }
  return true;
)JS";

class DesktopWalkBench : public Walk {
 protected:
  // Start → the wall-clock time a page's log line names, or -1 after 15 s.
  static double logged_after(ShellSession& shell, long long started, const std::regex& line) {
    const std::string log = shell.log_dir() + "/frontend.log";
    std::smatch found;
    for (int i = 0; i < 1500; ++i) {
      std::string text = ostrafen::testing::read_text_file(log);
      if (std::regex_search(text, found, line)) return static_cast<double>(std::stoll(found[1]) - started);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
  }

  // The bare shell: start → its page's first frame, from its log.
  double bare_first_paint(ShellSession& bare) {
    std::filesystem::remove(bare.log_dir() + "/frontend.log");
    std::string error;
    const long long started = wall_ms();
    if (bare.launch(&error) <= 0) {
      ADD_FAILURE() << "the bare shell did not start: " << error;
      return -1;
    }
    static const std::regex line(R"(\[page\] first-paint ([0-9]+))");
    const double ms = logged_after(bare, started, line);
    bare.close_launched();
    if (ms < 0) ADD_FAILURE() << "the bare shell painted nothing within 15 s:\n" << bare.driver_output();
    return ms;
  }

  // The signed-in program started again as a user starts it: start → the
  // kept rows' frame, from the page's log; then start → a row of the working
  // list as the screen reader finds it (it looks for the page, then at it,
  // every 20 ms; the row counts from the answer that held it).
  double restart_to_first_row(double* reader_ms) {
    std::filesystem::remove(shell_->log_dir() + "/frontend.log");
    std::string error;
    const long long started_wall = wall_ms();
    const Clock::time_point started = Clock::now();
    pid_t pid = shell_->launch(&error);
    if (pid <= 0) {
      ADD_FAILURE() << "the program did not start: " << error;
      return -1;
    }
    static const std::regex line(R"(\[startup\] Kept message rows painted \{[^}]*"at":([0-9]+))");
    const double ms = logged_after(*shell_, started_wall, line);
    if (ms < 0) ADD_FAILURE() << "the restarted program painted no kept row within 15 s";
    json row = reader_.ask({{"op", "first_row"}, {"pid", pid}, {"timeout", 30}}, 40000);
    if (row.value("ok", false)) {
      *reader_ms = (row["time"].get<double>() - seconds(started)) * 1000;
    } else {
      ADD_FAILURE() << "the restarted program showed no message row: " << row.dump();
    }
    pid_t service = service_pid();
    EXPECT_TRUE(shell_->close_launched()) << "the program did not close on SIGTERM";
    for (int i = 0; i < 300 && !gone(service); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(gone(service)) << "the service outlived the program";
    return ms;
  }

  // A mailbox signed in on a program of its own with the page's marks in; the
  // first row painted after the sign-in answer, or -1.
  double sign_in_to_first_row(int run, bool& from_answer) {
    if (page(kRowMarks, json::array({kRows})) != true) {
      ADD_FAILURE() << "the page's marks could not be set";
      return -1;
    }
    sign_in_first_mailbox(false);
    if (HasFatalFailure()) return -1;
    json marks = wait_page("window.__walkMarks.rowPainted !== undefined && window.__walkMarks", 10);
    if (!marks.is_object() || !marks.contains("answered")) {
      ADD_FAILURE() << "no marks of the sign-in: " << marks.dump();
      return -1;
    }
    const double answered = marks["answered"].get<double>();
    const double painted = marks["rowPainted"].get<double>() - answered;
    // Rows before the answer would have been read back from the cache.
    from_answer = from_answer && marks.value("mailboxInAnswer", false) && marks["rowInDom"].get<double>() >= answered;
    std::printf("sign-in %d: answered in %.0f ms; after the answer: first row in the DOM %.0f ms, its frame %.0f ms, "
                "painted %.0f ms\n",
                run, answered - marks["sent"].get<double>(), marks["rowInDom"].get<double>() - answered,
                marks["frame"].get<double>() - answered, painted);
    std::fflush(stdout);
    return painted;
  }
};

TEST_F(DesktopWalkBench, RestartOfTheSignedInProgram) {
  // The product build as a new user has it: no account service, no account.
  start_mail({kAddress});
  std::vector<double> rows;
  bool from_answer = true;
  // The first sign-in, then the restarts of that program.
  start_app();
  if (HasFatalFailure()) return;
  rows.push_back(sign_in_to_first_row(1, from_answer));
  if (HasFailure()) return;
  // The shown list is kept for the next start once it has been still a moment.
  ASSERT_EQ(wait_page("localStorage.getItem('ostrafen_first_screen') === '1'", 15), true)
      << "the shown mailbox was not kept for the next start";
  quit(false);
  if (HasFailure()) return;
  shell_->stop();

  ShellSession bare;
  bare.set_env("DBUS_SESSION_BUS_ADDRESS", getenv("DBUS_SESSION_BUS_ADDRESS"));
  // Both programs have started once before: each run is a warm start.
  bare_first_paint(bare);
  std::vector<double> restarts;
  std::vector<double> paints;
  std::vector<double> readers;
  for (int run = 1; run <= kRestarts && !HasFailure(); ++run) {
    double paint = bare_first_paint(bare);
    double reader_ms = -1;
    double row = restart_to_first_row(&reader_ms);
    if (paint < 0 || row < 0) break;
    paints.push_back(paint);
    restarts.push_back(row);
    readers.push_back(reader_ms);
    std::printf("restart %d: first message row painted %.0f ms; the screen reader found a row of the working list "
                "at %.0f ms; bare shell first paint %.0f ms\n",
                run, row, reader_ms, paint);
    std::fflush(stdout);
  }
  ASSERT_EQ(restarts.size(), static_cast<std::size_t>(kRestarts));

  // Each further sign-in on a program with a home of its own: a first start.
  for (int run = 2; run <= kSignIns; ++run) {
    shell_.reset();
    start_app();
    if (HasFatalFailure()) return;
    rows.push_back(sign_in_to_first_row(run, from_answer));
    if (HasFailure()) return;
    quit(false);
  }

  const double restart = median(restarts);
  const double paint = median(paints);
  const double ratio = restart / paint;
  const double row = median(rows);
  std::printf(
      "restart of the signed-in program: first message row painted from the cache, median %.0f ms over %d restarts "
      "(the screen reader finds the working list at %.0f ms); bare shell start to first paint, median %.0f ms; "
      "ratio %.2f (target <= %.1f)\n",
      restart, kRestarts, median(readers), paint, ratio, kRatioTarget);
  std::printf("signed in: first message row painted, median %.0f ms after the sign-in answer over %d sign-ins; "
              "%s\n",
              row, kSignIns,
              from_answer ? "the rows came with the sign-in answer, none from IndexedDB (the 100 ms target is for "
                            "rows read from IndexedDB: not applied)"
                          : "the rows came from the page's own loading (target <= 100 ms)");
  EXPECT_LE(ratio, kRatioTarget) << "the restart is slower than its target";
  if (!from_answer) EXPECT_LE(row, kRowsTargetMs) << "the rows are slower than their target";
}

}  // namespace
}  // namespace walk
