// Shared set-up of the IMAP client tests: one Dovecot per test program, a
// fresh mailbox user and store per test, an injected clock and a record of
// every IMAP command sent.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "fixtures/mail_servers.h"
#include "imap_service/imap_service.h"
#include "imap_service/imap_wire.h"
#include "logging/logging.h"
#include "support/memory_credential_store.h"

namespace postwarden::imap_test {

using testing::DovecotServer;

// A wall clock that only moves when told to.
class FakeClock {
 public:
  // The offset is atomic, so one thread may advance the clock while another reads it.
  std::chrono::system_clock::time_point now() const { return base_ + std::chrono::milliseconds(offset_ms_.load()); }
  void advance(std::chrono::milliseconds by) { offset_ms_ += by.count(); }

 private:
  std::chrono::system_clock::time_point base_ = std::chrono::system_clock::now();
  std::atomic<long long> offset_ms_{0};
};

// The server starts at the first call and is then shared by the tests of the program, which is why
// each test adds its own user.
inline DovecotServer& dovecot() {
  static DovecotServer server;
  return server;
}

inline DovecotServer& dovecot_without_move() {
  static DovecotServer server(testing::DovecotOptions{false});
  return server;
}

// A message text with CRLF line ends.
inline std::string eml(const std::string& subject, const std::string& body = "Hello there.",
                       const std::string& extra_headers = "") {
  // An empty subject leaves the Subject header out altogether. Extra headers must each end in
  // CRLF, because the blank line that ends the header block follows them directly.
  std::string out = "From: Sender <sender@example.test>\r\nTo: user@example.test\r\n";
  if (!subject.empty()) out += "Subject: " + subject + "\r\n";
  out += "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\n" + extra_headers + "\r\n" + body + "\r\n";
  return out;
}

class ImapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's in this string, so it must stay modifiable.
    std::string pattern = (std::filesystem::temp_directory_path() / "postwarden-imap-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    config::Settings settings;
    settings.data_root = dir_;
    settings.db_path = dir_ / "email_client.db";
    settings.secret_key = "test-secret";
    // Settings are global to the process; each test points them at its own directory before a
    // service is built.
    config::set_current_for_tests(settings);
    db::reset_process_state_for_tests();
    if (use_memory_store()) {
      store_ = std::make_shared<testing::MemoryCredentialStore>();
      credential_store::set_system_for_tests(store_);
    }
    log::setup();
    log::set_sink([this](std::string_view line) {
      std::lock_guard lock(mutex_);
      logs_.emplace_back(line);
    });
    // The line is recorded under the lock, but on_command runs after it is released: a callback
    // that calls commands() or count() would otherwise block on the same mutex.
    imap::set_command_hook([this](const std::string& line) {
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(line);
      }
      if (on_command) on_command(line);
    });
    // Process id and counter keep user names apart on the shared server: process 4321 names its
    // first two users u4321x0 and u4321x1.
    static std::atomic<int> counter{0};
    user_ = server().add_user("u" + std::to_string(::getpid()) + "x" + std::to_string(counter++), password_);
  }

  void TearDown() override {
    // Hook and sink capture this fixture, so they go first; what the service sends or logs while
    // it is destroyed is no longer recorded. The service goes before its directory is deleted.
    imap::set_command_hook(nullptr);
    log::set_sink({});
    service_.reset();
    credential_store::set_system_for_tests(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  virtual bool use_memory_store() const { return true; }
  virtual DovecotServer& server() { return dovecot(); }

  // Built at the first call, so a test must set limits_ and prefetch_deadline_ before that. After
  // service_.reset() the next call builds a new service on the same directory and clock.
  ImapService& service() {
    if (!service_) {
      ImapServiceOptions options;
      options.now = [this] { return clock_.now(); };
      options.limits = limits_;
      options.prefetch_deadline = prefetch_deadline_;
      service_ = std::make_unique<ImapService>(options);
    }
    return *service_;
  }

  // An smtp_port of 0 is passed on as port 1.
  std::string session(const std::string& provider = "other", int smtp_port = 0, bool starttls = true) {
    return service().create_session(user_, password_, provider, "127.0.0.1", "127.0.0.1", server().imaps_port(),
                                    smtp_port ? smtp_port : 1, starttls);
  }

  // Returns a copy, so the caller can go through it while further commands are recorded.
  std::vector<std::string> commands() {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  void clear_commands() {
    std::lock_guard lock(mutex_);
    commands_.clear();
  }
  // Commands that begin with `prefix`.
  int count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    // Only the start of a line counts: "FETCH" does not match "UID FETCH 58 (UID)".
    int n = 0;
    for (const auto& c : commands_)
      if (c.rfind(prefix, 0) == 0) ++n;
    return n;
  }
  std::vector<std::string> logs() {
    std::lock_guard lock(mutex_);
    return logs_;
  }
  // logs() takes the mutex and returns a copy; locking here as well would deadlock.
  bool logged(const std::string& fragment) {
    for (const auto& line : logs())
      if (line.find(fragment) != std::string::npos) return true;
    return false;
  }

  std::filesystem::path dir_;
  // Stays null when a fixture overrides use_memory_store() to return false.
  std::shared_ptr<testing::MemoryCredentialStore> store_;
  FakeClock clock_;
  imap::Limits limits_;
  std::chrono::milliseconds prefetch_deadline_{4000};
  std::unique_ptr<ImapService> service_;
  std::string user_;
  std::string password_ = "secret-pw";
  // Read without the mutex, so set it before the commands it should see are sent.
  std::function<void(const std::string&)> on_command;

 private:
  std::mutex mutex_;
  std::vector<std::string> commands_;
  std::vector<std::string> logs_;
};

}  // namespace postwarden::imap_test
