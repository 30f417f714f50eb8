/*
 * Gives a test its own directory, settings and store state, and feeds the store a clock that reads
 * `now`, which advance() moves forward.
 */
#pragma once
// A temp data root made current, a fresh store, and a settable clock for
// the correspondents' updated_at.

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>

#include "config/config.h"
#include "db/store.h"
#include "db_correspondents.h"

namespace postwarden::testing {

class ContactsFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char pattern[] = "/tmp/contacts-test-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    settings.data_root = root;
    settings.db_path = root / "data" / "db" / "email_client.db";
    settings.secret_key = "contacts-test-key";
    config::set_current_for_tests(settings);
    db::reset_process_state_for_tests();
    now = std::chrono::sys_days{std::chrono::year{2026} / 3 / 1} + std::chrono::hours(9);
    // The hook captures `this`, so TearDown has to replace it before the fixture is destroyed. The
    // lock lets a server thread read the time while the test moves it.
    db::set_correspondent_clock_for_tests([this] {
      std::lock_guard lock(clock_mutex);
      return now;
    });
  }

  void TearDown() override {
    db::set_correspondent_clock_for_tests({});
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(root, ec);
  }

  void advance(std::chrono::seconds by) {
    std::lock_guard lock(clock_mutex);
    now += by;
  }

  std::filesystem::path root;
  config::Settings settings;
  std::mutex clock_mutex;
  std::chrono::system_clock::time_point now;
};

}  // namespace postwarden::testing
