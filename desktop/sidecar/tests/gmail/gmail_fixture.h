/*
 * Gives each Gmail test its own data directory, fake Google server and freshly reset process
 * state, then tears them down in dependency order. SetUp points the Gmail, calendar and token
 * addresses at the fake before a test touches the service. A test calls account() to make one
 * address known to both the fake and the service, then works through mailbox() directly or through
 * client() over HTTP. Calls that reach the fake are logged there, and list_calls() and count()
 * read that log back, which is how tests tell a cached answer from a fetched one.
 */
#pragma once
// A temp data root, the settings pointed at the Gmail fake, the keyring of
// this test process, a fake cache clock, and the /api/gmail routes served on
// 127.0.0.1:0.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "db/store.h"
#include "fake_gmail.h"
#include "gmail_api_service/api_client.h"
#include "gmail_api_service/cache.h"
#include "gmail_api_service/calendar.h"
#include "gmail_api_service/mailbox.h"
#include "gmail_api_service/sessions.h"
#include "http/frame.h"
#include "routers/gmail.h"
#include "session_tokens.h"

namespace postwarden::testing {

inline const std::string kAuth = "https://www.googleapis.com/auth/";

inline std::vector<std::string> signin_scopes() { return gmail::gmail_signin_scopes(); }
inline std::vector<std::string> with_scopes(std::vector<std::string> base, std::initializer_list<const char*> extra) {
  // rfind with start position 0 is a prefix test. A short name such as "calendar" becomes kAuth +
  // "calendar", while a full identifier such as kFullMailScope, which does not live under kAuth,
  // is kept as it is.
  for (const char* s : extra) base.push_back(std::string(s).rfind("https://", 0) == 0 ? s : kAuth + s);
  return base;
}

// One signed-in account as seen by each layer: the fake knows it by access_token, direct service
// calls take session_id, the HTTP routes take bearer, and a Mailbox is built from context.
struct TestAccount {
  std::string email;
  std::string access_token;
  std::string session_id;
  std::string bearer;  // session token for the routes
  gmail::AccountContext context;
};

class GmailFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keyring is reached over the session bus. A fatal assertion in SetUp keeps the test body
    // from running, so the hint is shown instead of a confusing later failure.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside with-secret-service.sh";
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal. Afterwards it holds the path that was created.
    char pattern[] = "/tmp/gmail-tests-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    fake = std::make_unique<FakeGmail>();
    settings.data_root = root;
    settings.db_path = root / "data" / "db" / "email_client.db";
    settings.secret_key = "gmail-test-key";
    settings.gmail_api_base = fake->base();
    settings.google_calendar_api_base = fake->base();
    settings.google_token_uri = fake->base() + "/token";
    settings.google_auth_uri = "https://accounts.example.test/o/oauth2/auth";
    settings.gmail_client_id = "client-id";
    settings.gmail_client_secret = "client-secret";
    settings.gmail_redirect_uri = "http://127.0.0.1:8009/api/auth/callback";
    // These objects belong to the process, not to the fixture, so sessions, pages or flows left by
    // an earlier test could otherwise answer calls that this one counts.
    config::set_current_for_tests(settings);
    db::reset_process_state_for_tests();
    gmail::get_gmail_service().reset_for_tests();
    gmail::gmail_caches().clear();
    gmail::clear_pending_flows_for_tests();
    gmail::set_prefetch_limit_for_tests(std::chrono::milliseconds(4000));
    clock_offset().store(0);
    // The cache clock reads one hour plus the offset and ignores real time, so expiry happens only
    // when a test moves it: advance(60) makes it read 3660 seconds. The offset is loaded on each
    // call, so a change takes effect at once.
    gmail::set_cache_clock_for_tests(
        [] { return gmail::CacheTime(std::chrono::hours(1) + std::chrono::seconds(clock_offset().load())); });
  }

  void TearDown() override {
    http_client.reset();  // an idle keep-alive connection would hold up the stop
    // The frame exists only if the test called client().
    if (frame) frame->stop();
    frame.reset();
    gmail::close_idle_connections();
    gmail::set_cache_clock_for_tests({});
    // The fake's stop waits forever when its listen loop has not started
    // yet; one answered request proves it has.
    httplib::Client("127.0.0.1", fake->port()).Get("/gmail/v1/users/me/profile");
    fake.reset();
    // The error_code overload keeps a failed removal from throwing out of TearDown.
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Static, so the captureless clock lambda can reach it, and for the same reason it outlives a
  // test and is zeroed in SetUp. It is atomic because route threads may read the clock while the
  // test advances it.
  static std::atomic<long>& clock_offset() {
    static std::atomic<long> offset{0};
    return offset;
  }
  void advance(long seconds) { clock_offset() += seconds; }

  TestAccount account(const std::string& email, std::vector<std::string> scopes = signin_scopes()) {
    TestAccount a;
    a.email = email;
    a.access_token = "at-" + email;
    // Registered before authentication, so a call carrying this token already finds its account in
    // the fake.
    fake->add_token(a.access_token, email, scopes);
    gmail::GoogleCredentials c;
    c.token = a.access_token;
    c.refresh_token = "rt-" + email;
    c.token_uri = settings.google_token_uri;
    c.client_id = "client-id";
    c.scopes = scopes;
    c.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
    auto& service = gmail::get_gmail_service();
    a.session_id = service.create_user_session(email, c);
    auto activation = service.authenticate_user(a.session_id);
    EXPECT_TRUE(activation);
    a.context = *activation.context;
    a.bearer = session_tokens::create_token(a.session_id, email, "gmail");
    return a;
  }

  // Builds a new Mailbox on each call. Pages shared between two calls therefore come from the
  // process-wide caches, not from the object.
  gmail::Mailbox mailbox(const TestAccount& a) { return gmail::Mailbox(gmail::get_gmail_service(), a.context); }

  // The /api/gmail routes on a free loopback port.
  httplib::Client& client() {
    // The server starts on the first call and is reused afterwards. Port 0 lets the system pick a
    // free port, so the real number can be read only after start().
    if (!frame) {
      http::FrameOptions options;
      options.bind_host = "127.0.0.1";
      options.port = 0;
      frame = std::make_unique<http::Frame>(options);
      http::RouteGroup api = frame->router().group("/api");
      routers::mount_gmail_routes(api);
      std::string error;
      EXPECT_TRUE(frame->start(&error)) << error;
      http_client = std::make_unique<httplib::Client>("127.0.0.1", frame->port());
    }
    return *http_client;
  }
  static httplib::Headers bearer(const TestAccount& a) { return {{"Authorization", "Bearer " + a.bearer}}; }

  // The query items of the list calls seen by the fake, in order.
  std::vector<httplib::Params> list_calls() const {
    std::vector<httplib::Params> out;
    for (const auto& r : fake->requests_to("/gmail/v1/users/me/messages"))
      if (r.method == "GET") out.push_back(r.params);
    return out;
  }
  int count(const std::string& route) const { return fake->round_trips(route); }
  static std::string param(const httplib::Params& p, const std::string& name) {
    auto it = p.find(name);
    // A missing parameter reads as "<absent>", which keeps it distinct from one sent with an empty
    // value.
    return it == p.end() ? std::string("<absent>") : it->second;
  }

  std::filesystem::path root;
  config::Settings settings;
  std::unique_ptr<FakeGmail> fake;
  std::unique_ptr<http::Frame> frame;
  std::unique_ptr<httplib::Client> http_client;
};

inline const char* kList = "GET /gmail/v1/users/me/messages";
// The text of a route pattern, not a path to fill in: count(kGet) adds up the reads of single
// messages whatever their id.
inline const char* kGet = "GET /gmail/v1/users/me/messages/([^/]+)";
inline const char* kBatch = "POST /batch/gmail/v1";

}  // namespace postwarden::testing
