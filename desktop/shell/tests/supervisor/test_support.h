// Shared helpers of the supervisor tests: a private home, captured console
// lines, the main loop pumped until something happened, fixture processes.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake_app.h"
#include "sidecar_supervisor.h"

extern char** environ;

namespace ostrafen::testing {

// HOME and the XDG folders inside a temporary folder; console lines captured.
class PrivateHome : public ::testing::Test {
 protected:
  void SetUp() override {
    // Tests change these; each test leaves the process as it found it.
    for (const char* name : {"HOME", "PATH", "USER", "USERNAME", "XDG_DATA_HOME", "XDG_CONFIG_HOME",
                             "XDG_CACHE_HOME", "XDG_STATE_HOME", "OSTRAFEN_WIPE_RUNTIME_STATE_ON_BOOT",
                             "DBUS_SESSION_BUS_ADDRESS"}) {
      const char* v = getenv(name);
      saved_env.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    root = tmp.path();
    setenv("HOME", root.c_str(), 1);
    setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    setenv("XDG_CACHE_HOME", (root + "/cache").c_str(), 1);
    setenv("XDG_STATE_HOME", (root + "/state").c_str(), 1);
    set_console_writer([this](bool err, const std::string& line) {
      std::lock_guard<std::mutex> lock(console_mutex);
      console.emplace_back(err, line);
    });
  }
  void TearDown() override {
    set_console_writer({});
    for (const auto& [name, value] : saved_env) value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
  }

  std::vector<std::pair<bool, std::string>> lines() {
    std::lock_guard<std::mutex> lock(console_mutex);
    return console;
  }
  bool has_line(const std::string& text, bool err = false) {
    for (const auto& [e, l] : lines())
      if (e == err && l == text) return true;
    return false;
  }
  int count_lines(const std::string& text) {
    int n = 0;
    for (const auto& [e, l] : lines()) n += l == text;
    return n;
  }
  std::string log_dir() const { return root + "/state/com.ostrafen.desktop/logs"; }

  TempDir tmp;
  std::string root;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_env;
  std::mutex console_mutex;
  std::vector<std::pair<bool, std::string>> console;
};

// Runs the default main loop until `done` holds or `seconds` passed.
inline bool pump_until(const std::function<bool()>& done, int seconds = 20) {
  bool expired = false;
  guint timer = g_timeout_add_seconds(
      seconds, [](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &expired);
  while (!done() && !expired) g_main_context_iteration(nullptr, TRUE);
  if (!expired) g_source_remove(timer);
  return done();
}

// A TCP port that was free a moment ago.
int free_port();

// A fixture process started by the test with FIXTURE_MODE/FIXTURE_PORT;
// waits for its first output line (for listeners: once it listens).
struct FixtureProcess {
  pid_t pid = -1;
  std::string first_line;
  bool start(const std::string& program, const std::string& mode, int port);
  bool alive() const;           // running (not a zombie)
  bool wait_exit(int seconds);  // reaps it; true when it ended in time
  void kill_hard();
  ~FixtureProcess() { kill_hard(); }
};

std::string read_file(const std::string& path);
std::string fixture_service_dir();

}  // namespace ostrafen::testing
