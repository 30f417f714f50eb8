/*
 * Runs the sign-in routes on a real HTTP frame inside the test process and points their settings
 * at local fakes. A test creates an account, sends requests through the fixture's client and
 * checks the replies, or reads the services directly, since they share the process. Gmail and
 * Graph accounts are put straight into their services, while password accounts go through the
 * login route to Dovecot. The configuration, mail services and caches are global to the process,
 * so apply() publishes the settings and resets the rest before each test. Later edits to settings
 * need another apply().
 */
#pragma once
// The sign-in route group on a loopback frame of this process, with the
// remote services played by loopback fakes, a private Dovecot for password
// accounts and this test process's own keyring.

#include <gtest/gtest.h>
#include <httplib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "admin_backend_client.h"
#include "app/route_groups.h"
#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "fake_gmail.h"
#include "fakes/fake_admin_backend.h"
#include "fakes/fake_google.h"
#include "fakes/fake_microsoft.h"
#include "fakes/graph_fake.h"
#include "fixtures/mail_servers.h"
#include "gmail_api_service/cache.h"
#include "gmail_api_service/calendar.h"
#include "gmail_api_service/sessions.h"
#include "http/frame.h"
#include "microsoft_graph_mail_service/client.h"
#include "oauth_pending.h"
#include "routers/auth_common.h"
#include "session_tokens.h"

namespace postwarden::testing {

using Json = nlohmann::json;
// Given to both the service settings and the fake admin backend, which must agree on it; the same
// holds for kBridge.
inline constexpr const char* kSecret = "signin-test-key";
inline constexpr const char* kBridge = "signin-bridge-token";
inline constexpr const char* kGmailRead = "https://www.googleapis.com/auth/gmail.readonly";

// One Dovecot for the whole test program, stopped when the program ends.
inline DovecotServer& dovecot() {
  // A local static of an inline function is one object across all source files of the program, and
  // it starts on the first call.
  static DovecotServer server;
  return server;
}

struct Reply {
  // Stays 0 when no HTTP answer arrived, which sets a transport failure apart from any real
  // status.
  int status = 0;
  std::string body;
  Json json;
  httplib::Headers headers;
  // Names match without regard to case, as httplib's header map does. A missing header gives an
  // empty string, so a test can check for absence with empty().
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class SigninFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed ASSERT leaves SetUp early and the test body is skipped, but TearDown still runs and
    // has to cope with members that are still null.
    ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside with-secret-service.sh";
    // mkdtemp writes the final name into this buffer, so it must be a writable array.
    char pattern[] = "/tmp/signin-tests-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    root = pattern;
    google = std::make_unique<FakeGoogle>();
    microsoft = std::make_unique<FakeMicrosoft>();
    gmail_fake = std::make_unique<FakeGmail>();
    graph_fake = std::make_unique<GraphFake>();
    FakeAdminBackend::Options options;
    options.secret_key = kSecret;
    options.bridge_token = kBridge;
    // The admin backend gets plain pointers to these two fakes, so they must be created before it
    // and outlive it.
    options.google = google.get();
    options.microsoft = microsoft.get();
    admin = std::make_unique<FakeAdminBackend>(options);

    http::FrameOptions frame_options;
    // Port 0 lets the system pick a free port. The number is known after start(), which is why the
    // settings that contain it are filled in below.
    frame_options.port = 0;
    frame = std::make_unique<http::Frame>(frame_options);
    app::RouteGroupTable table;
    table.mounts[static_cast<int>(app::RouteGroupId::Auth)] = routers::auth::mount_auth;
    // Routes are mounted before start(), so no request can meet a half-filled router.
    ASSERT_TRUE(app::mount_route_groups(frame->router(), table));
    std::string error;
    ASSERT_TRUE(frame->start(&error)) << error;

    settings.port = frame->port();
    settings.data_root = root;
    settings.db_path = root / "data" / "db" / "email_client.db";
    settings.secret_key = kSecret;
    settings.mail_oauth_bridge_token = kBridge;
    settings.admin_backend_url = admin->base();
    settings.google_token_uri = google->token_uri();
    settings.gmail_api_base = gmail_fake->base();
    settings.google_calendar_api_base = gmail_fake->base();
    settings.gmail_client_id = google->client_id();
    settings.gmail_client_secret = "";  // refreshes through the remote service
    settings.gmail_redirect_uri = "http://127.0.0.1:" + std::to_string(frame->port()) + "/api/auth/callback";
    settings.google_auth_uri = "https://accounts.example.test/o/oauth2/auth";
    settings.microsoft_authority = microsoft->authority();
    settings.graph_base = graph_fake->graph_base();
    // The frame already runs, but no client exists yet, so the settings are in place before the
    // first request.
    apply();
    credential_store::set_system_for_tests(nullptr);
    // Pending sign-ins are held for the whole process, and those of an earlier test would
    // otherwise still be there.
    signin::pending_signins().clear_for_tests();
    ::setenv("OSTRAFEN_MAIL_CA_FILE", dovecot().cert_file().c_str(), 1);
    client = std::make_unique<httplib::Client>("127.0.0.1", frame->port());
    client->set_read_timeout(60, 0);
  }

  // Works from the outside in: the client closes, the frame stops taking requests, then the
  // backend goes before the fakes it points to. Destroying a fake earlier could leave a running
  // request without its server.
  void TearDown() override {
    signin::set_warmup_clock_for_tests({});
    client.reset();  // an idle keep-alive connection would hold the stop
    // The frame is null when SetUp failed before creating it.
    if (frame) frame->stop();
    frame.reset();
    admin.reset();
    gmail_fake.reset();
    graph_fake.reset();
    google.reset();
    microsoft.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  // Call it after changing settings and before creating accounts, because the Gmail and Graph
  // services that hold the sessions are reset as well.
  void apply() {
    config::set_current_for_tests(settings);
    db::reset_process_state_for_tests();
    gmail::get_gmail_service().reset_for_tests();
    graph::get_microsoft_graph_mail_service().reset_for_tests();
    gmail::gmail_caches().clear();
    gmail::clear_pending_flows_for_tests();
  }

  static Reply reply_of(const httplib::Result& r) {
    Reply out;
    // Without a response the default Reply goes back, so the test fails on its status check
    // instead of dereferencing an empty result.
    if (!r) return out;
    out.status = r->status;
    out.body = r->body;
    // With exceptions off, a body that is not JSON, such as the callback's HTML page, gives a
    // discarded value and the text stays in body.
    out.json = Json::parse(r->body, nullptr, false);
    out.headers = r->headers;
    return out;
  }
  static httplib::Headers bearer(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

  Reply get(const std::string& path, const httplib::Headers& headers = {}) {
    return reply_of(client->Get(path, headers));
  }
  Reply post(const std::string& path, const Json& body = Json::object(), const httplib::Headers& headers = {}) {
    return reply_of(client->Post(path, headers, body.dump(), "application/json"));
  }
  Reply del(const std::string& path, const httplib::Headers& headers = {}) {
    return reply_of(client->Delete(path, headers));
  }

  // A Gmail account whose token the Gmail fake knows, signed in.
  struct GmailAccount {
    std::string email;
    std::string session_id;
    std::string token;  // session token
  };
  // The same ttl sets the issued token's lifetime and the expiry stored in the session, so a short
  // one gives an account whose token soon needs a refresh.
  GmailAccount gmail_account(const std::string& email, std::chrono::seconds ttl = std::chrono::hours(1)) {
    GmailAccount a;
    a.email = email;
    const std::string refresh = google->add_account(email);
    const std::string access = google->issue_access_token(email, ttl);
    // The Gmail fake keeps its own token list, separate from the Google fake that issued the
    // token, so the token must be registered here too.
    gmail_fake->add_token(access, email, {kGmailRead, kFullMailScope});
    gmail::GoogleCredentials c;
    c.token = access;
    c.refresh_token = refresh;
    c.token_uri = google->token_uri();
    c.client_id = google->client_id();
    c.scopes = {kGmailRead, kFullMailScope};
    c.expiry = std::chrono::system_clock::now() + ttl;
    a.session_id = gmail::get_gmail_service().create_user_session(email, c);
    // The session token is made directly, without a login request; its session id leads the routes
    // to the credentials stored above.
    a.token = session_tokens::create_token(a.session_id, email, "gmail");
    return a;
  }

  // A Microsoft account whose token the Graph fake serves, signed in.
  GmailAccount graph_account(const std::string& email) {
    GmailAccount a;
    a.email = email;
    Json token_result = microsoft->sign_in(email);
    // The mailbox is tied to this access token, so it must be the same one that goes into the
    // session.
    graph_fake->add_mailbox(token_result["access_token"], email);
    a.session_id = graph::get_microsoft_graph_mail_service().create_user_session(email, token_result);
    a.token = session_tokens::create_token(a.session_id, email, "outlook_graph");
    // Lets tests add Graph messages by session, and also tells Graph sessions from Gmail ones.
    graph_tokens[a.session_id] = token_result["access_token"];
    return a;
  }
  std::map<std::string, std::string> graph_tokens;  // session id -> Graph access token

  // A password account on the Dovecot fixture, signed in through the route.
  Reply password_login(const std::string& email, const std::string& password, const std::string& provider = "other") {
    return post("/api/sidecar/auth/login", {{"email", email},
                                            {"password", password},
                                            {"provider", provider},
                                            {"imap_server", "127.0.0.1"},
                                            {"imap_port", dovecot().imaps_port()},
                                            {"smtp_server", "127.0.0.1"},
                                            {"smtp_port", 2525}});
  }

  // All messages share one date, so their order by time is not defined; different subjects give
  // different Message-IDs.
  static std::string eml(const std::string& subject, const std::string& body = "Hello there") {
    return "From: Sender <sender@example.test>\r\nTo: someone@example.test\r\nSubject: " + subject +
           "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + subject +
           "@example.test>\r\nContent-Type: text/plain\r\n\r\n" + body + "\r\n";
  }

  // A new Dovecot user with inbox messages; returns its address.
  std::string dovecot_user(const std::string& name, const std::vector<std::string>& subjects,
                           const std::string& password = "secret-pw") {
    static int counter = 0;
    // The process id and counter make each address new, even for a repeated name: with process id
    // 4321, a first call for "ann" asks for "ann4321x1". Mail and cached pages of another test
    // thus cannot mix in.
    const std::string user = dovecot().add_user(name + std::to_string(::getpid()) + "x" + std::to_string(++counter),
                                                password);
    for (const auto& s : subjects) dovecot().save(user, "INBOX", eml(s));
    return user;
  }

  static std::vector<std::string> subjects(const Json& page) {
    std::vector<std::string> out;
    if (page.contains("messages"))
      for (const auto& m : page["messages"]) out.push_back(m.value("subject", ""));
    // Sorted because the messages' dates are equal: "one", "two", "three" comes back as "one",
    // "three", "two", and expected lists must be written in that order.
    std::sort(out.begin(), out.end());
    return out;
  }

  std::filesystem::path root;
  // The fixture's own copy; the service sees a change after apply().
  config::Settings settings;
  // Members are destroyed in reverse order, so even without TearDown the client and frame go
  // before the backend, and the backend before the fakes.
  std::unique_ptr<FakeGoogle> google;
  std::unique_ptr<FakeMicrosoft> microsoft;
  std::unique_ptr<FakeGmail> gmail_fake;
  std::unique_ptr<GraphFake> graph_fake;
  std::unique_ptr<FakeAdminBackend> admin;
  std::unique_ptr<http::Frame> frame;
  std::unique_ptr<httplib::Client> client;
};

}  // namespace postwarden::testing
