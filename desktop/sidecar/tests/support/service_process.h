#pragma once

#include "support/loopback_port.h"
// Starts the real postwarden binary for a test: a free 127.0.0.1 port, a
// temp working folder, a cleared environment (HOME and XDG_* inside the temp
// folder, a test SECRET_KEY, the data root in the temp folder, the admin
// address on a closed loopback port) and piped standard streams.
//
//   ServiceProcess svc;                       // waits for /api/sidecar-id
//   auto r = svc.get("/api/health");
//   svc.send_stdin("sidecar shutdown");
//   EXPECT_EQ(svc.wait_exit(5s), 0);
//
// Teardown SIGKILLs and reaps the process and deletes the temp folder.
// Start-up failures throw std::runtime_error with the captured stderr.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace postwarden::testing {

using Json = nlohmann::json;
using namespace std::chrono_literals;

struct ServiceOptions {
  // Set or replace variables of the default environment.
  std::map<std::string, std::string> env;
  // Remove variables of the default environment (e.g. "SECRET_KEY").
  std::vector<std::string> unset;
  // Pass the test's own session bus through (tests under with-secret-service.sh).
  bool inherit_session_bus = false;
  // Wait for 200 from /api/sidecar-id (off for starts that must fail).
  bool wait_ready = true;
  // Start with descriptor 0 closed instead of a pipe.
  bool stdin_closed = false;
  // Runs with the temp folder before the start (create .env files, folders).
  std::function<void(const std::filesystem::path& temp)> prepare;
  // .env files the test created outside the temp folder; any other one
  // outside it in env_sources (a stray file in the tree) fails the start.
  std::set<std::string> expected_env_sources;
  std::chrono::milliseconds ready_timeout = 10s;
};

struct HttpResult {
  int status = 0;  // 0 when the request failed
  std::string body;
  Json json;       // discarded when the body is not JSON
  httplib::Headers headers;
  std::string header(const std::string& name) const;
};

class ServiceProcess {
 public:
  explicit ServiceProcess(ServiceOptions options = {});
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  const std::filesystem::path& temp_dir() const { return temp_; }
  std::filesystem::path data_root() const { return temp_ / "data-root"; }

  HttpResult get(const std::string& path, const httplib::Headers& headers = {});
  HttpResult post(const std::string& path, const Json& body, const httplib::Headers& headers = {});

  void send_stdin(const std::string& line);  // adds the line end
  void send_stdin_raw(const std::string& bytes);
  void close_stdin();
  void signal(int sig);

  // The exit status (128 + signal when killed), or nothing on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  // True once a stderr line matches (lines already seen count).
  bool wait_for_log(const std::regex& pattern, std::chrono::milliseconds timeout);
  std::string stderr_text() const;
  std::string stdout_text() const;
  // How many stderr lines match.
  std::size_t count_log(const std::regex& pattern) const;
  // user + system CPU time of the process so far.
  std::chrono::milliseconds cpu_time() const;

 private:
  void launch(const ServiceOptions& options);
  void reader(int fd, std::string* sink, bool is_stderr);
  void kill_and_reap();

  std::filesystem::path temp_;
  int port_ = 0;
  pid_t pid_ = -1;
  int pidfd_ = -1;
  int stdin_fd_ = -1;
  std::optional<int> exit_status_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::string stderr_;
  std::string stdout_;
  bool stderr_closed_ = false;
  std::thread stderr_thread_;
  std::thread stdout_thread_;
};


}  // namespace postwarden::testing
