// Cached GET /api/gmail/inbox (25 previews) against GET /api/health over one
// keep-alive connection, and the Gmail round trips of a cold page. The
// service runs in this process with the Gmail fake on loopback and an
// in-memory credential store; the two routes are measured in alternating
// blocks so that a busy machine slows both alike.
#include <httplib.h>

#include <cstdio>
#include <memory>

#include "bench_support.h"
#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "fake_gmail.h"
#include "gmail_api_service/api_client.h"
#include "gmail_api_service/sessions.h"
#include "http/frame.h"
#include "http/service_endpoints.h"
#include "logging/logging.h"
#include "routers/gmail.h"
#include "session_tokens.h"
#include "support/memory_credential_store.h"

namespace {

constexpr int kRequests = 200;
constexpr int kBlock = 20;

bool measure(httplib::Client& client, const std::string& path, const httplib::Headers& headers, int count,
             std::vector<double>* us) {
  for (int i = 0; i < count; ++i) {
    auto start = bench::Clock::now();
    auto res = client.Get(path, headers);
    const double elapsed = bench::ms_since(start) * 1000.0;
    if (!res || res->status != 200) return false;
    if (us) us->push_back(elapsed);
  }
  return true;
}

}  // namespace

int main() {
  using namespace postwarden;
  bench::TempDir tmp;
  log::set_sink([](std::string_view) {});  // both routes log alike; keep the terminal quiet

  testing::FakeGmail fake;
  const std::string email = "bench@example.com";
  fake.add_token("bench-token", email, gmail::gmail_signin_scopes());
  for (int i = 0; i < 25; ++i) fake.add_simple(email, "m" + std::to_string(i), {"INBOX"}, "Message " + std::to_string(i));

  config::Settings settings;
  settings.data_root = tmp.path();
  settings.db_path = tmp.path() / "data" / "db" / "email_client.db";
  settings.secret_key = "bench-key";
  settings.gmail_api_base = fake.base();
  settings.google_calendar_api_base = fake.base();
  config::set_current_for_tests(settings);
  db::reset_process_state_for_tests();
  credential_store::set_system_for_tests(std::make_shared<testing::MemoryCredentialStore>());

  gmail::GoogleCredentials credentials;
  credentials.token = "bench-token";
  credentials.refresh_token = "bench-refresh";
  credentials.scopes = gmail::gmail_signin_scopes();
  credentials.expiry = std::chrono::system_clock::now() + std::chrono::hours(1);
  const std::string sid = gmail::get_gmail_service().create_user_session(email, credentials);
  const httplib::Headers auth = {{"Authorization", "Bearer " + session_tokens::create_token(sid, email, "gmail")}};

  http::FrameOptions options;
  options.bind_host = "127.0.0.1";
  options.port = 0;
  http::Frame frame(options);
  http::add_service_endpoints(frame, settings);
  http::RouteGroup api = frame.router().group("/api");
  routers::mount_gmail_routes(api);
  std::string error;
  if (!frame.start(&error)) {
    std::fprintf(stderr, "service failed to start: %s\n", error.c_str());
    return 1;
  }

  auto owned_client = std::make_unique<httplib::Client>("127.0.0.1", frame.port());
  httplib::Client& client = *owned_client;
  client.set_keep_alive(true);
  client.set_tcp_nodelay(true);

  // Cold page: one list call and one batch.
  if (!measure(client, "/api/gmail/inbox", auth, 1, nullptr)) {
    std::fprintf(stderr, "cold inbox failed\n");
    return 1;
  }
  const int cold_round_trips = fake.account_round_trips(email);

  std::vector<double> inbox_us, health_us;
  if (!measure(client, "/api/gmail/inbox", auth, kBlock, nullptr) || !measure(client, "/api/health", {}, kBlock, nullptr))
    return 1;
  for (int done = 0; done < kRequests; done += kBlock) {
    if (!measure(client, "/api/gmail/inbox", auth, kBlock, &inbox_us) ||
        !measure(client, "/api/health", {}, kBlock, &health_us)) {
      std::fprintf(stderr, "a request failed\n");
      return 1;
    }
  }
  owned_client.reset();  // an idle keep-alive connection would hold up the stop
  frame.stop();
  gmail::close_idle_connections();
  const int after = fake.account_round_trips(email);
  // One answered request proves the fake's listen loop runs before it stops.
  httplib::Client("127.0.0.1", fake.port()).Get("/gmail/v1/users/me/profile");

  const double inbox_p50 = bench::percentile(inbox_us, 0.5);
  const double health_p50 = bench::percentile(health_us, 0.5);
  std::printf("cached GET /api/gmail/inbox vs GET /api/health, %d keep-alive requests each\n", kRequests);
  std::printf("%-44s %10.3f us\n", "cached inbox p50", inbox_p50);
  std::printf("%-44s %10.3f us\n", "health p50", health_p50);
  bool ok = bench::check("cached inbox / health (median)", inbox_p50 / health_p50, 2.0, "x");
  ok = bench::check("Gmail round trips of a cold 25-message page", cold_round_trips, 2, "") && ok;
  ok = bench::check("Gmail round trips of the cached pages", after - cold_round_trips, 0, "") && ok;
  return ok ? 0 : 1;
}
