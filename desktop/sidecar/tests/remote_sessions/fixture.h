/*
 * Gives each test its own world: SetUp makes a temp directory, starts the fakes, writes their
 * addresses into `settings` and publishes them through apply(). The Google and Microsoft fakes
 * must exist before the admin fake, which is handed raw pointers to both. A test that needs
 * another configuration edits `settings` and calls apply() again, which also clears the
 * process-wide state of the database layer and both mail services. What outlives apply() is the
 * database file, the keyring and the fakes, so a lookup after it has to come from storage.
 */
#pragma once
// A temp data root, the settings pointed at the loopback fakes, the real
// keyring of this test process, and fresh provider clients.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "fakes/fake_admin_backend.h"
#include "fakes/fake_google.h"
#include "fakes/fake_microsoft.h"
#include "gmail_api_service/sessions.h"
#include "microsoft_graph_mail_service/client.h"

namespace postwarden::testing {

inline constexpr const char* kTestKey = "remote-sessions-test-key";
inline constexpr const char* kBridge = "bridge-secret-for-tests";

class RemoteFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside with-secret-service.sh";
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char pattern[] = "/tmp/remote-sessions-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    google = std::make_unique<FakeGoogle>();
    microsoft = std::make_unique<FakeMicrosoft>();
    FakeAdminBackend::Options options;
    options.secret_key = kTestKey;
    options.bridge_token = kBridge;
    options.google = google.get();
    options.microsoft = microsoft.get();
    admin = std::make_unique<FakeAdminBackend>(options);

    settings.data_root = root;
    settings.db_path = root / "data" / "db" / "email_client.db";
    settings.secret_key = kTestKey;
    settings.mail_oauth_bridge_token = kBridge;
    settings.admin_backend_url = admin->base();
    settings.google_token_uri = google->token_uri();
    settings.gmail_api_base = google->base();
    settings.gmail_client_id = google->client_id();
    settings.gmail_client_secret = "";  // refreshes go through the remote service unless a test sets it
    settings.microsoft_authority = microsoft->authority();
    settings.graph_base = microsoft->graph_base();
    apply();
    credential_store::set_system_for_tests(nullptr);
  }

  void TearDown() override {
    // The admin fake goes first because it was given raw pointers to the two others.
    admin.reset();
    google.reset();
    microsoft.reset();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::filesystem::remove_all(root, ec);
  }

  // Makes `settings` current and starts from fresh clients, as after a restart.
  void apply() {
    config::set_current_for_tests(settings);
    db::reset_process_state_for_tests();
    gmail::get_gmail_service().reset_for_tests();
    graph::get_microsoft_graph_mail_service().reset_for_tests();
  }

  // A file that cannot be opened gives an empty string, in which no search finds anything, so a
  // test that looks for absent text should first check that the result is not empty.
  std::string database_bytes() const {
    std::ifstream in(settings.db_path, std::ios::binary);
    std::stringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
  }

  // Gmail credentials of a new fake account, valid for `ttl`.
  gmail::GoogleCredentials google_credentials(const std::string& email, std::chrono::seconds ttl,
                                              std::string* refresh_token = nullptr) {
    gmail::GoogleCredentials c;
    const std::string refresh = google->add_account(email);
    if (refresh_token) *refresh_token = refresh;
    c.token = google->issue_access_token(email, ttl);
    c.refresh_token = refresh;
    c.token_uri = google->token_uri();
    c.client_id = google->client_id();
    c.scopes = gmail::gmail_signin_scopes();
    // The same `ttl` goes to the fake and into the expiry, so both sides agree on the token's age.
    // A negative value makes a token that is already expired: seconds(-30) sets the expiry half a
    // minute in the past. The client secret stays unset, and a test that needs one adds it.
    c.expiry = std::chrono::system_clock::now() + ttl;
    return c;
  }

  std::filesystem::path root;
  config::Settings settings;
  std::unique_ptr<FakeGoogle> google;
  std::unique_ptr<FakeMicrosoft> microsoft;
  std::unique_ptr<FakeAdminBackend> admin;
};

}  // namespace postwarden::testing
