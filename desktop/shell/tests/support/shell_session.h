// Starts the real desktop program under WebKitWebDriver with a private home
// folder, and drives its page. Needs a display (make test runs ctest under
// xvfb-run). Every session has its own driver port, home and state folders,
// so sessions can run side by side.
#pragma once

#include <sys/types.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "webdriver_client.h"

namespace ostrafen::testing {

class ShellSession {
 public:
  // `binary` defaults to the program built with the fixture page.
  explicit ShellSession(std::string binary = OSTRAFEN_TEST_HOST_BIN);
  ~ShellSession();
  ShellSession(const ShellSession&) = delete;
  ShellSession& operator=(const ShellSession&) = delete;

  // Adds an environment variable for the program; call before start().
  void set_env(const std::string& name, const std::string& value);

  // Starts the driver, opens a session and waits for the page to load.
  bool start(std::string* error);
  // Ends the session, the driver and every process started with this home.
  void stop();
  // Starts the program itself, as a user does: no driver, no automation; its
  // output goes where the driver's does. Returns its process id.
  pid_t launch(std::string* error);
  // Closes the launched program as the desktop does (SIGTERM); false when it
  // had to be killed after `timeout_ms`.
  bool close_launched(int timeout_ms = 15000);

  WebDriverClient& driver() { return *driver_; }

  // Invokes a command through the page's bridge: {"ok": true, "value": v}
  // or {"ok": false, "error": text}.
  nlohmann::json invoke(const std::string& command,
                        const nlohmann::json& args = nlohmann::json::object());
  // Runs an async script (its last argument is the callback) and returns its value.
  nlohmann::json run_async(const std::string& script,
                           const nlohmann::json& args = nlohmann::json::array());
  nlohmann::json run_sync(const std::string& script,
                          const nlohmann::json& args = nlohmann::json::array());
  // Waits until the page has loaded and returns its address.
  std::string wait_for_page();

  const std::string& home() const { return root_; }
  std::string log_dir() const;
  std::string read_log(const std::string& name) const;
  std::string driver_output() const;
  // Arguments the fake xdg-open was started with, one line per start.
  std::vector<std::string> opened_urls() const;
  // Running processes of the program started with this session's home.
  std::vector<pid_t> program_pids() const;
  // Every running process started with this session's home (web processes too).
  std::vector<pid_t> session_pids() const;

 private:
  std::string binary_;
  std::string root_;
  std::vector<std::pair<std::string, std::string>> env_;
  pid_t driver_pid_ = -1;
  pid_t launched_pid_ = -1;
  WebDriverClient* driver_ = nullptr;

  void enter_home() const;
};

// Reads a whole file; empty when it does not exist.
std::string read_text_file(const std::string& path);

// A loopback port free at the moment of asking.
int free_loopback_port();

}  // namespace ostrafen::testing
