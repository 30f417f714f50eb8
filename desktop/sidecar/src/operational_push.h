#pragma once
// The operational metrics push: when a sync token is configured, a metrics
// export of the service's database goes to the remote administration
// service 30 s after start and then once per interval.
//
// The export comes from a metrics component of the remote service that
// this program never carries and never loads; the production builder only
// says why there is nothing to send. Tests inject their own builder.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace postwarden::operational_push {

using Json = nlohmann::json;

class ExportBuilder {
 public:
  virtual ~ExportBuilder() = default;
  // The export of the database at db_path, or nothing. May throw.
  virtual std::optional<Json> build(const std::filesystem::path& db_path) = 0;
};

// Looks for the metrics component's `backend` folder three levels above
// the program folder and logs why no export can be made.
class PackagedExportBuilder : public ExportBuilder {
 public:
  explicit PackagedExportBuilder(std::filesystem::path program_dir);
  std::optional<Json> build(const std::filesystem::path& db_path) override;

 private:
  std::filesystem::path program_dir_;
};

using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

struct PushOptions {
  EnvLookup env;  // default: the process environment
  std::shared_ptr<ExportBuilder> builder;  // default: PackagedExportBuilder
  std::chrono::milliseconds first_wait{std::chrono::seconds(30)};
  std::optional<std::chrono::milliseconds> interval_wait;  // default: the interval
  double post_timeout_s = 60;
};

class OperationalPush {
 public:
  explicit OperationalPush(PushOptions options = {});
  ~OperationalPush();
  OperationalPush(const OperationalPush&) = delete;
  OperationalPush& operator=(const OperationalPush&) = delete;

  // The start-up steps: the interval is read (a value that is not a whole
  // number throws std::invalid_argument), 0 or less disables, no token
  // disables, else the thread starts. Logs each outcome.
  void start();
  // One push; true when the remote service accepted it. Never throws.
  bool push_once();
  // Stops the thread: wakes its wait, aborts a running transfer, joins.
  void stop();
  bool running() const;

 private:
  std::optional<std::string> env(std::string_view name) const;
  void run(std::chrono::milliseconds interval);
  bool wait(std::chrono::milliseconds duration);  // false when stopping

  PushOptions options_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::thread thread_;
};

// The process-wide push, started once at start-up; stopped at exit.
void start_operational_push_loop();
bool push_operational_dashboard_once();

}  // namespace postwarden::operational_push
