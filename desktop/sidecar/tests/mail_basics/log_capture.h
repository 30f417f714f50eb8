// Collects the service's formatted log lines while in scope.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace mail_basics_test {

// Installs a sink that points at this object, so the destructor removes it again; a copy's
// destructor would remove it too early. lines() returns a snapshot taken under the lock, so other
// threads may keep logging.
class LogCapture {
 public:
  LogCapture() {
    postwarden::log::setup();
    postwarden::log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { postwarden::log::set_sink({}); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace mail_basics_test
