/*
 * Collects log lines for tests: the constructor installs a sink that appends each line under a
 * mutex and wakes waiters, while readers take copies or wait for a pattern. The destructor removes
 * the sink, then resets logging only if it was not set up before.
 */
#pragma once
// Captures the service log of this process while in scope (formatted lines,
// "LEVEL:logger:message" once log::setup() has run).

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "logging/logging.h"

namespace postwarden::testing {

class LogCapture {
 public:
  LogCapture() : was_setup_(log::is_setup()) {
    log::setup();
    log::set_sink([this](std::string_view line) {
      {
        std::lock_guard lock(mutex_);
        // Copies the text, since the view is only sure to be valid during the call.
        lines_.emplace_back(line);
      }
      cv_.notify_all();
    });
  }
  ~LogCapture() {
    // The sink holds this object's pointer, so it must go before the members do.
    log::set_sink({});
    if (!was_setup_) log::reset_for_tests();
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    lines_.clear();
  }
  // Lines that match, in order.
  std::vector<std::string> matching(const std::string& pattern) const {
    std::regex re(pattern);
    std::vector<std::string> out;
    // Works on a copy, so logging threads are not held up by the matching.
    for (const auto& line : lines())
      if (std::regex_search(line, re)) out.push_back(line);
    return out;
  }
  template <class Rep, class Period>
  bool wait_for(const std::string& pattern, std::chrono::duration<Rep, Period> timeout) {
    std::regex re(pattern);
    std::unique_lock lock(mutex_);
    // Lines captured before the call count too.
    return cv_.wait_for(lock, timeout, [&] {
      for (const auto& line : lines_)
        if (std::regex_search(line, re)) return true;
      return false;
    });
  }

 private:
  bool was_setup_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

}  // namespace postwarden::testing
