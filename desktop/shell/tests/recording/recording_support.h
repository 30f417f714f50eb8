// Shared pieces of the recording tests: an application handle that records
// events, a private home folder with the slot registered, and waits that
// keep the main loop turning so menu changes from other threads apply.
#pragma once

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "app_handle.h"
#include "app_menu.h"
#include "support_recording/recording_client.h"
#include "support_recording/session.h"

namespace ostrafen::testing {

extern bool g_have_display;

class RecordingApp : public AppHandle {
 public:
  GtkWindow* main_window() const override { return nullptr; }
  WebKitWebView* web_view() const override { return nullptr; }
  GtkMenuBar* menu_bar() const override { return bar; }
  bool emit_event(const std::string& name, const nlohmann::ordered_json& payload, std::string* error) override {
    std::lock_guard<std::mutex> lock(mutex);
    if (view_gone) {
      if (error) *error = "the web view is gone";
      return false;
    }
    events.emplace_back(name, payload);
    return true;
  }
  void menu_item_clicked(const std::string&) override {}
  void request_exit() override {}
  void request_restart() override {}

  // The payloads of the status events so far.
  std::vector<nlohmann::json> statuses() {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<nlohmann::json> out;
    for (auto& [name, payload] : events)
      if (name == "ostrafen:support-recording-status") out.push_back(payload);
    return out;
  }
  std::vector<std::string> status_words() {
    std::vector<std::string> out;
    for (auto& p : statuses()) out.push_back(p.value("status", ""));
    return out;
  }

  GtkMenuBar* bar = nullptr;
  bool view_gone = false;
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

// Waits for `done` while this thread owns and turns the main loop, as the
// running application's loop would; false when `seconds` pass first.
inline bool wait_until(const std::function<bool()>& done, int seconds = 20) {
  GMainContext* ctx = g_main_context_default();
  g_main_context_acquire(ctx);
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool ok = true;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) {
      ok = false;
      break;
    }
    if (!g_main_context_iteration(ctx, FALSE)) g_usleep(1000);
  }
  g_main_context_release(ctx);
  return ok;
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Leaves a mutex poisoned, as a holder that failed would.
inline void poison(PoisonMutex& m) {
  try {
    PoisonMutex::Guard guard(m);
    throw 1;
  } catch (int) {
  }
}

// A private home folder, the slot registered, and helpers around them.
class RecordingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/ostrafen-recording-test-XXXXXX";
    home_ = mkdtemp(tmpl);
    setenv("HOME", home_.c_str(), 1);
    for (const char* v : {"XDG_STATE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
      unsetenv(v);
    unsetenv("STUB_RECORDER_SCRIPT");
    register_support_recording_slot();
  }
  void TearDown() override {
    // End whatever recorder a test left running, and let its watcher clear
    // the session, before the folder goes.
    if (auto slot = support_recording_slot()) {
      bool running;
      {
        PoisonMutex::Guard guard(slot->mutex);
        running = !guard.poisoned() && slot->session;
      }
      if (running) {
        stop_support_recording_at_exit(0);
        wait_until([&] { return !session_present(); }, 5);
      }
    }
    unregister_support_recording_slot_for_tests();
    std::string cmd = "rm -rf '" + home_ + "'";
    int ignored = system(cmd.c_str());
    (void)ignored;
  }

  std::string downloads() const { return home_ + "/Downloads"; }

  // Options that start the stub recorder with `script` into ~/Downloads.
  RecordingStartOptions stub(const std::string& script, std::uint64_t clock = 1700000000123) {
    setenv("STUB_RECORDER_SCRIPT", script.c_str(), 1);
    RecordingStartOptions o;
    o.candidates = {STUB_RECORDER_BIN};
    std::string d = downloads();
    o.downloads_dir = [d] { return std::optional<std::string>(d); };
    o.clock_ms = [clock] { return clock; };
    return o;
  }

  CommandResult start(const RecordingStartOptions& options, std::int64_t window = 4242) {
    return start_support_recording(app_, [window] { return WindowNumber(window); }, options);
  }

  // The support-recording log without time prefixes.
  std::vector<std::string> log_lines() const {
    std::istringstream in(
        read_file(home_ + "/.local/state/com.ostrafen.desktop/logs/support-recording.log"));
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
      auto close = line.find("] ");
      lines.push_back(line[0] == '[' && close != std::string::npos ? line.substr(close + 2) : line);
    }
    return lines;
  }
  bool log_has(const std::string& line) const {
    for (auto& l : log_lines())
      if (l == line) return true;
    return false;
  }

  bool session_present() {
    auto slot = support_recording_slot();
    PoisonMutex::Guard guard(slot->mutex);
    return slot->session.has_value();
  }
  bool wait_session_gone() {
    return wait_until([&] { return !session_present(); });
  }

  // A real menu bar, for the recording item's label.
  void with_menu() {
    ASSERT_TRUE(g_have_display) << "needs an X display: run under xvfb-run";
    std::string error;
    app_.bar = build_app_menu(app_, MenuPackageInfo{}, &error);
    ASSERT_NE(app_.bar, nullptr) << error;
    g_object_ref_sink(app_.bar);
  }
  std::string recording_label() {
    GtkMenuItem* item = find_menu_item(app_.bar, "tools.toggle-support-recording");
    return item ? gtk_menu_item_get_label(item) : "";
  }

  std::string home_;
  // Threads of a recording may outlive the test that started it: the
  // handle they were given stays valid (and out of later tests' way).
  RecordingApp& app_ = *new RecordingApp;
};

}  // namespace ostrafen::testing
