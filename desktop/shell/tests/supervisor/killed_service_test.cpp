// The service killed from outside while the shell supervises it: the end is
// reported on the console and in the log, the slot is emptied, and the next
// start brings up a working service again.
#include <signal.h>

#include <fstream>
#include <sstream>

#include "commands.h"
#include "sidecar_supervisor.h"
#include "test_support.h"

namespace ostrafen::testing {
namespace {

class KilledService : public PrivateHome {
 protected:
  void SetUp() override {
    PrivateHome::SetUp();
    register_sidecar_slot();
    port = free_port();
    options.port = static_cast<std::uint16_t>(port);
    options.program_dir = fixture_service_dir();
    options.resource_dir = root + "/resources";
    setenv("FIXTURE_PORT", std::to_string(port).c_str(), 1);
    setenv("FIXTURE_OUT", (root + "/stdin.txt").c_str(), 1);
    unsetenv("FIXTURE_GATE");
  }
  void TearDown() override {
    if (auto slot = sidecar_slot()) {
      std::unique_ptr<SidecarChild> child;
      {
        std::lock_guard<std::mutex> lock(slot->mutex);
        child = std::move(slot->child);
      }
      if (child) {
        ::kill(child->pid(), SIGKILL);
        child.reset();
        pump_until([&] { return exited() > exits_before_teardown; }, 10);
      }
    }
    unregister_sidecar_slot_for_tests();
    unsetenv("FIXTURE_PORT");
    PrivateHome::TearDown();
  }

  int exited() { return count_lines("[hostkit] Sidecar process exited."); }
  bool running() {
    auto r = commands::is_sidecar_running(app);
    return r.ok && r.value == true;
  }
  pid_t child_pid() {
    auto slot = sidecar_slot();
    std::lock_guard<std::mutex> lock(slot->mutex);
    return slot->child ? slot->child->pid() : -1;
  }
  int stdout_count(const std::string& text) {
    int n = 0;
    for (const auto& [name, payload] : app.events) n += name == "sidecar-stdout" && payload.get<std::string>() == text;
    return n;
  }
  std::vector<std::string> log_lines() {
    std::vector<std::string> out;
    std::stringstream in(read_file(log_dir() + "/sidecar.log"));
    std::string line;
    while (std::getline(in, line)) {
      auto close = line.find("] ");
      out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
  }

  FakeApp app;
  int port = 0;
  int exits_before_teardown = 0;
  SupervisorOptions options;
};

TEST_F(KilledService, EachKillIsReportedAndTheNextStartWorks) {
  // A listening stand-in, as the real service holds its port while it runs.
  setenv("FIXTURE_MODE", "listen", 1);
  const struct {
    const char* name;
    int signal;
  } rows[] = {{"SIGKILL", SIGKILL}, {"SIGTERM", SIGTERM}, {"SIGKILL again", SIGKILL}};
  int round = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ++round;
    // Every start after the first follows a killed child on the same port.
    ASSERT_EQ(spawn_and_monitor_sidecar(app, options), std::nullopt);
    ASSERT_TRUE(pump_until([&] { return stdout_count("listening\n") == round; }));
    ASSERT_TRUE(running());
    const pid_t pid = child_pid();
    ASSERT_GT(pid, 0);

    ASSERT_EQ(::kill(pid, row.signal), 0);
    ASSERT_TRUE(pump_until([&] { return exited() == round; }));
    EXPECT_EQ(log_lines().back(), "lifecycle sidecar process exited");
    EXPECT_EQ(lines().back().second, "[hostkit] Sidecar process exited.");
    EXPECT_FALSE(running());
    EXPECT_EQ(child_pid(), -1);
  }
}

}  // namespace
}  // namespace ostrafen::testing
