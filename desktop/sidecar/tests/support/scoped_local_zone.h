/*
 * Sets TZ and calls tzset() so that the C library takes it up, then restores the former state; the
 * change affects all threads of the process.
 */
#pragma once
// Sets this process's local time zone (TZ) for one scope.

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace postwarden::testing {

class ScopedLocalZone {
 public:
  explicit ScopedLocalZone(const char* zone) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", zone, 1);
    ::tzset();
  }
  ~ScopedLocalZone() {
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
    ::tzset();
  }
  ScopedLocalZone(const ScopedLocalZone&) = delete;
  ScopedLocalZone& operator=(const ScopedLocalZone&) = delete;

 private:
  // Empty when TZ was not set, so the destructor unsets it again.
  std::optional<std::string> old_;
};

}  // namespace postwarden::testing
