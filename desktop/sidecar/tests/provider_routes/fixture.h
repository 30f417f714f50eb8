/*
 * Gives each test its own data root, settings, credential store and Graph fake, and a way to call
 * the mounted routes over real HTTP. `SetUp` installs these in process-wide services and
 * `TearDown` takes them out again, so tests in one process must not run at the same time. The
 * account helpers create a session inside the service and a bearer token for it. `call` then sends
 * that token, and the first call starts the server. Dovecot alone outlives a test, so its users
 * must have unique names.
 */
#pragma once
// A temp data root, an in-memory credential store, the Graph fake, the
// shared Dovecot of this test program and the three route families served
// on 127.0.0.1:0.

#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <string>

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "fakes/graph_fake.h"
#include "fixtures/mail_servers.h"
#include "http/frame.h"
#include "imap_service/imap_service.h"
#include "microsoft_graph_mail_service/client.h"
#include "microsoft_graph_mail_service/mailbox.h"
#include "routers/dependencies.h"
#include "routers/provider_family.h"
#include "session_tokens.h"
#include "support/memory_credential_store.h"

namespace postwarden::testing {

using Json = nlohmann::json;

// Started at the first use and kept until the program ends, so tests without IMAP never start it.
inline DovecotServer& dovecot() {
  static DovecotServer server;
  return server;
}

// `headers` sends only the bearer. `password` is filled for IMAP accounts and `token` for Graph
// accounts.
struct Account {
  std::string email;
  std::string password;
  std::string session_id;
  std::string bearer;
  std::string token;  // Graph access token
  httplib::Headers headers() const { return {{"Authorization", "Bearer " + bearer}}; }
};

inline std::string eml(const std::string& subject, const std::string& body = "Hello there.") {
  return "From: Sender <sender@example.test>\r\nTo: user@example.test\r\nSubject: " + subject +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\n\r\n" + body + "\r\n";
}

// Status 0 with a null body means that no HTTP reply arrived.
struct Reply {
  int status = 0;
  Json body;
};

class ProviderRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "postwarden-routes-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so `pattern` holds the real directory name
    // afterwards.
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root = pattern;
    graph = std::make_unique<GraphFake>();
    settings.data_root = root;
    settings.db_path = root / "email_client.db";
    settings.secret_key = "routes-test-key";
    // The fake must already exist here, because its address goes into the settings.
    settings.graph_base = graph->graph_base();
    apply_settings();
    db::reset_process_state_for_tests();
    store = std::make_shared<MemoryCredentialStore>();
    credential_store::set_system_for_tests(store);
    graph::get_microsoft_graph_mail_service().reset_for_tests();
    graph::clear_message_cache_for_tests();
    // The cache clock starts at zero in each test and moves only through `advance`, so expiry can
    // be tested without waiting.
    clock_ms().store(0);
    graph::set_message_cache_clock_for_tests(
        [] { return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clock_ms().load())); });
    graph::set_bootstrap_deadline_for_tests(std::chrono::milliseconds(4000));
    get_imap_service().clear_caches();
  }

  void TearDown() override {
    // The server stops before the fake and the store that its handlers use are taken away. It is
    // null when the test never called `client`.
    if (frame) frame->stop();
    frame.reset();
    graph::set_message_cache_clock_for_tests({});
    graph.reset();
    credential_store::set_system_for_tests(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void apply_settings() { config::set_current_for_tests(settings); }

  // Static so that the captureless clock function above can read it without a fixture object.
  static std::atomic<long long>& clock_ms() {
    static std::atomic<long long> value{0};
    return value;
  }
  static void advance(std::chrono::milliseconds by) { clock_ms() += by.count(); }

  Account graph_account(const std::string& email) {
    Account a;
    a.email = email;
    a.token = "at-" + email;
    graph->add_mailbox(a.token, email);
    a.session_id = graph::get_microsoft_graph_mail_service().create_user_session(email, Json{{"access_token", a.token}});
    a.bearer = session_tokens::create_token(a.session_id, email, "outlook_graph");
    return a;
  }

  // A fresh Dovecot user signed in with `provider`; SMTP to `smtp_port`.
  Account imap_account(const std::string& provider, int smtp_port = 1) {
    // Process id and counter keep names apart on the shared Dovecot: process 812 gets "r812n0",
    // then "r812n1".
    static std::atomic<int> counter{0};
    Account a;
    a.password = "secret-pw";
    a.email = dovecot().add_user("r" + std::to_string(::getpid()) + "n" + std::to_string(counter++), a.password);
    a.session_id = get_imap_service().create_session(a.email, a.password, provider, "127.0.0.1", "127.0.0.1",
                                                     dovecot().imaps_port(), smtp_port, true);
    a.bearer = session_tokens::create_token(a.session_id, a.email, provider);
    return a;
  }

  graph::Mailbox mailbox(const Account& a) {
    auto activation = graph::get_microsoft_graph_mail_service().authenticate_user(a.session_id);
    EXPECT_TRUE(activation);
    return graph::Mailbox(graph::get_microsoft_graph_mail_service(), *activation.context);
  }

  // Mounts the routes before starting, then connects to the port the system picked for port 0.
  // Later calls reuse both objects.
  httplib::Client& client() {
    if (!frame) {
      http::FrameOptions options;
      options.bind_host = "127.0.0.1";
      options.port = 0;
      frame = std::make_unique<http::Frame>(options);
      http::RouteGroup api = frame->router().group("/api");
      routers::mount_imap_routes(api);
      routers::mount_apple_mail_routes(api);
      routers::mount_graph_mail_routes(api);
      std::string error;
      EXPECT_TRUE(frame->start(&error)) << error;
      http_client = std::make_unique<httplib::Client>("127.0.0.1", frame->port());
      http_client->set_read_timeout(60, 0);
    }
    return *http_client;
  }

  // GET and DELETE ignore `body`, and a POST without one sends "{}".
  Reply call(const std::string& method, const std::string& path, const Account& a, const Json& body = nullptr) {
    const std::string text = body.is_null() ? std::string("{}") : body.dump();
    httplib::Result res = method == "GET"    ? client().Get(path, a.headers())
                          : method == "POST" ? client().Post(path, a.headers(), text, "application/json")
                                             : client().Delete(path, a.headers());
    EXPECT_TRUE(res) << method << " " << path;
    if (!res) return {};
    // Parses without exceptions, so a reply that is not JSON is returned as a string value.
    Json parsed = Json::parse(res->body, nullptr, false);
    return {res->status, parsed.is_discarded() ? Json(res->body) : parsed};
  }

  std::filesystem::path root;
  config::Settings settings;
  std::shared_ptr<MemoryCredentialStore> store;
  std::unique_ptr<GraphFake> graph;
  std::unique_ptr<http::Frame> frame;
  std::unique_ptr<httplib::Client> http_client;
};

}  // namespace postwarden::testing
