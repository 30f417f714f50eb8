// Restart of the desktop program that was signed in, timed as its user meets
// it, against the bare shell's own start measured in the same run:
//  - start → the sign-in view's first control focused, as a screen reader
//    hears it; its median over 5 restarts as a ratio to the median start →
//    first paint of the shell with the blank fixture page (at most 1.6);
//  - the mailbox signed in again on the restarted program: the sign-in
//    answer reaching the page → the first message row painted. Its 100 ms
//    target is for rows read back from IndexedDB; rows that come with the
//    answer itself are shown without a verdict.
// The desktop page keeps no mail session across starts, so a restart shows
// the sign-in view, never the inbox. Runs inside walk_session.sh
// (bin/bench_desktop_walk); fails when a figure is above its target.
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
constexpr double kRatioTarget = 1.6;
constexpr double kRowsTargetMs = 100;
const std::string kAddress = "a@example.test";
const std::string kFirstControl = "Connect an inbox on this device";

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
  // The bare shell: start → its page's first frame, from its log.
  double bare_first_paint(ShellSession& bare) {
    const std::string log = bare.log_dir() + "/frontend.log";
    std::filesystem::remove(log);
    std::string error;
    const long long started = wall_ms();
    if (bare.launch(&error) <= 0) {
      ADD_FAILURE() << "the bare shell did not start: " << error;
      return -1;
    }
    static const std::regex line(R"(\[page\] first-paint ([0-9]+))");
    std::smatch found;
    for (int i = 0; i < 1500; ++i) {
      std::string text = ostrafen::testing::read_text_file(log);
      if (std::regex_search(text, found, line)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    bare.close_launched();
    if (found.empty()) {
      ADD_FAILURE() << "the bare shell painted nothing within 15 s:\n" << bare.driver_output();
      return -1;
    }
    return static_cast<double>(std::stoll(found[1]) - started);
  }

  // The signed-in program started again as a user starts it: start → the
  // screen reader hears the focus on the sign-in view's first control.
  double restart_to_sign_in_view() {
    const int since = reader_.mark();
    std::string error;
    const Clock::time_point started = Clock::now();
    pid_t pid = shell_->launch(&error);
    if (pid <= 0) {
      ADD_FAILURE() << "the program did not start: " << error;
      return -1;
    }
    json heard = reader_.ask({{"op", "focus"}, {"since", since}, {"name", kFirstControl}, {"timeout", 30}}, 40000);
    double ms = -1;
    json names = heard.value("names", json::array());
    json times = heard.value("times", json::array());
    for (std::size_t i = 0; i < names.size() && i < times.size(); ++i) {
      if (names[i] == kFirstControl) {
        ms = (times[i].get<double>() - seconds(started)) * 1000;
        break;
      }
    }
    if (ms < 0) ADD_FAILURE() << "the sign-in view never took the focus; focus went to " << names.dump();
    pid_t service = service_pid();
    EXPECT_TRUE(shell_->close_launched()) << "the program did not close on SIGTERM";
    for (int i = 0; i < 300 && !gone(service); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(gone(service)) << "the service outlived the program";
    return ms;
  }
};

TEST_F(DesktopWalkBench, RestartOfTheSignedInProgram) {
  start_mail({kAddress});
  held_account_ = kAddress;
  start_app();
  sign_in_first_mailbox(false);
  if (HasFatalFailure()) return;
  quit(false);
  if (HasFailure()) return;
  shell_->stop();

  ShellSession bare;
  bare.set_env("DBUS_SESSION_BUS_ADDRESS", getenv("DBUS_SESSION_BUS_ADDRESS"));
  // Both programs have started once before: each run is a warm start.
  bare_first_paint(bare);
  std::vector<double> restarts;
  std::vector<double> paints;
  for (int run = 1; run <= kRestarts && !HasFailure(); ++run) {
    double paint = bare_first_paint(bare);
    double view = restart_to_sign_in_view();
    if (paint < 0 || view < 0) break;
    paints.push_back(paint);
    restarts.push_back(view);
    std::printf("restart %d: sign-in view ready %.0f ms; bare shell first paint %.0f ms\n", run, view, paint);
    std::fflush(stdout);
  }
  ASSERT_EQ(restarts.size(), static_cast<std::size_t>(kRestarts));

  std::vector<double> rows;
  bool from_answer = true;
  for (int run = 1; run <= kSignIns; ++run) {
    start_app();
    if (HasFatalFailure()) return;
    ASSERT_EQ(page(kRowMarks, json::array({kRows})), true);
    sign_in_first_mailbox(false);
    if (HasFatalFailure()) return;
    json marks = wait_page("window.__walkMarks.rowPainted !== undefined && window.__walkMarks", 10);
    ASSERT_TRUE(marks.is_object() && marks.contains("answered")) << "no marks of the sign-in: " << marks.dump();
    double answer = marks["answered"].get<double>() - marks["sent"].get<double>();
    double painted = marks["rowPainted"].get<double>() - marks["answered"].get<double>();
    // Rows before the answer would have been read back from the cache.
    from_answer = from_answer && marks.value("mailboxInAnswer", false) &&
                  marks["rowInDom"].get<double>() >= marks["answered"].get<double>();
    rows.push_back(painted);
    const double answered = marks["answered"].get<double>();
    std::printf("sign-in %d: answered in %.0f ms; after the answer: first row in the DOM %.0f ms, its frame %.0f ms, "
                "painted %.0f ms\n",
                run, answer, marks["rowInDom"].get<double>() - answered, marks["frame"].get<double>() - answered,
                painted);
    std::fflush(stdout);
    quit(false);
  }

  const double restart = median(restarts);
  const double paint = median(paints);
  const double ratio = restart / paint;
  const double row = median(rows);
  std::printf(
      "restart of the signed-in program: sign-in view ready, median %.0f ms over %d restarts; bare shell start to "
      "first paint, median %.0f ms; ratio %.2f (target <= %.1f)\n",
      restart, kRestarts, paint, ratio, kRatioTarget);
  std::printf("signed in again: first message row painted, median %.0f ms after the sign-in answer over %d sign-ins; "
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
