// Two figures of the sign-in route group on a loopback frame of this
// process, each from one keep-alive client:
//   1. an IMAP page answered from the list cache through
//      GET /api/sidecar/mailbox/messages against GET /api/health (median
//      ratio, target <= 2);
//   2. GET /api/sidecar/auth/accounts with 20 warm persisted sessions (IMAP,
//      Graph and Gmail with valid tokens; target <= 5 ms per request).
#include <httplib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/route_groups.h"
#include "config/config.h"
#include "db/store.h"
#include "fixtures/mail_servers.h"
#include "gmail_api_service/sessions.h"
#include "http/frame.h"
#include "http/service_endpoints.h"
#include "imap_service/imap_service.h"
#include "logging/logging.h"
#include "microsoft_graph_mail_service/client.h"
#include "routers/auth_common.h"
#include "session_tokens.h"
#include "support/memory_credential_store.h"

using namespace postwarden;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

namespace {

// Takes a copy, so the caller's order is left alone. For an even count it gives the upper of the
// two middle values: of 4 samples, the third smallest. An empty list gives 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// `expected`, when given, is the body every answer must carry (checked
// outside the timed span).
std::vector<double> time_gets(httplib::Client& c, const std::string& path, const httplib::Headers& headers, int n,
                              const std::string* expected = nullptr) {
  std::vector<double> out;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    auto r = c.Get(path, headers);
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    // A failure ends the whole process with status 2, so a vector that is returned holds exactly n
    // timings, all from answers with status 200.
    if (!r || r->status != 200) {
      std::fprintf(stderr, "GET %s failed: %d\n", path.c_str(), r ? r->status : 0);
      std::exit(2);
    }
    if (expected && r->body != *expected) {
      std::fprintf(stderr, "GET %s answered another body\n", path.c_str());
      std::exit(2);
    }
  }
  return out;
}

}  // namespace

int main() {
  log::set_sink([](std::string_view) {});  // the figures, not the request lines
  // An array rather than a pointer to a literal, because mkdtemp writes the generated name over
  // the X characters.
  char pattern[] = "/tmp/bench-signin-XXXXXX";
  if (!::mkdtemp(pattern)) return 2;
  const std::filesystem::path root = pattern;
  config::Settings settings;
  settings.data_root = root;
  settings.db_path = root / "data" / "db" / "email_client.db";
  settings.secret_key = "bench-secret";
  // Keeps the admin backend address on loopback, at a port this program starts no listener on.
  settings.admin_backend_url = "http://127.0.0.1:" + std::to_string(testing::free_loopback_port());
  settings.gmail_client_id = "bench-client";
  config::set_current_for_tests(settings);
  // Installed before the first session is created, so the secrets of the sign-ins below go to
  // memory and not to the system keyring.
  credential_store::set_system_for_tests(std::make_shared<testing::MemoryCredentialStore>());

  testing::DovecotServer dovecot;
  ::setenv("OSTRAFEN_MAIL_CA_FILE", dovecot.cert_file().c_str(), 1);
  const std::string user = dovecot.add_user("bench", "bench-pw");
  // The count of 200 comes back below as the resultSizeEstimate the first page must report, so the
  // two have to change together.
  dovecot.seed_inbox(user, 200, [](int i) {
    return "From: a@example.test\r\nSubject: Message " + std::to_string(i) +
           "\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\nBody\r\n";
  });

  http::FrameOptions options;
  // Port 0 lets the system choose a free port; frame.port() gives the real one after start().
  options.port = 0;
  http::Frame frame(options);
  http::add_service_endpoints(frame, settings);
  app::RouteGroupTable table;
  // Only the Auth slot of the table is filled. Mounting comes before start(), so the routes are
  // there when the first request arrives.
  table.mounts[static_cast<int>(app::RouteGroupId::Auth)] = routers::auth::mount_auth;
  app::mount_route_groups(frame.router(), table);
  std::string error;
  if (!frame.start(&error)) {
    std::fprintf(stderr, "frame: %s\n", error.c_str());
    return 2;
  }
  // The port is known only now, so the settings are installed a second time with it.
  settings.port = frame.port();
  config::set_current_for_tests(settings);

  // This one client makes all the requests, one after another. Keep-alive lets them share a
  // connection, which keeps connection set-up out of nearly all the timings.
  httplib::Client client("127.0.0.1", frame.port());
  client.set_keep_alive(true);
  auto login = client.Post("/api/sidecar/auth/login",
                           Json{{"email", user},
                                {"password", "bench-pw"},
                                {"provider", "other"},
                                {"imap_server", "127.0.0.1"},
                                {"imap_port", dovecot.imaps_port()}}
                               .dump(),
                           "application/json");
  if (!login || login->status != 200) {
    std::fprintf(stderr, "login failed\n");
    return 2;
  }
  const std::string token = Json::parse(login->body)["token"];
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};

  // 1. Cached page against the health route, interleaved in rounds.
  const std::string page_path = "/api/sidecar/mailbox/messages?max_results=25";
  auto first = client.Get(page_path, auth);  // fills the list cache
  // The figure is only worth something for a real page of the seeded inbox.
  const Json first_page = first && first->status == 200 ? Json::parse(first->body, nullptr, false) : Json();
  // The object test comes first: a failed request or a body that is not JSON stops there, before
  // any field is looked up. Passing it also means that first holds an answer, which the
  // dereferences of first below depend on. The page token is compared as the string "25", the
  // estimate as a number.
  if (!first_page.is_object() || first_page["messages"].size() != 25 || first_page["resultSizeEstimate"] != 200 ||
      first_page["nextPageToken"] != "25") {
    std::fprintf(stderr, "the first page is not 25 of the 200 seeded messages\n");
    return 2;
  }
  // Warm-up in the same alternation as the measurement (worker threads,
  // the allocator, the caches of both routes).
  for (int round = 0; round < 5; ++round) {
    // The timings are dropped; 5 rounds of 10 give each route 50 requests. Comparing with the
    // first body already applies here, so a page that changes between requests ends the run.
    time_gets(client, page_path, auth, 10, &first->body);
    time_gets(client, "/api/health", {}, 10);
  }
  std::vector<double> page, health;
  // 30 rounds of 10 give 300 samples for each route. Short alternating batches let a change in
  // machine load fall on both sides of the ratio.
  for (int round = 0; round < 30; ++round) {
    auto p = time_gets(client, page_path, auth, 10, &first->body);
    auto h = time_gets(client, "/api/health", {}, 10);
    page.insert(page.end(), p.begin(), p.end());
    health.insert(health.end(), h.begin(), h.end());
  }
  // Medians keep a few slow requests from deciding the result. A page at 0.30 ms against health at
  // 0.20 ms gives 1.5, within the target of 2.
  const double ratio = median(page) / median(health);
  std::printf("cached IMAP page median %.3f ms, health median %.3f ms, ratio %.2f (target <= 2) %s\n", median(page),
              median(health), ratio, ratio <= 2 ? "OK" : "OVER");

  // 2. Twenty warm persisted sessions of all three kinds.
  for (int i = 0; i < 6; ++i)
    get_imap_service().create_session("imap" + std::to_string(i) + "@example.test", "pw", "other", "127.0.0.1",
                                      "127.0.0.1", dovecot.imaps_port(), 25, true);
  // These 7 with the 6 IMAP sessions above and the 6 Graph ones below make 19; the session signed
  // in at the start is the twentieth. The index in the address gives each session an account of
  // its own.
  for (int i = 0; i < 7; ++i) {
    gmail::GoogleCredentials c;
    c.token = "gmail-access-" + std::to_string(i);
    c.refresh_token = "gmail-refresh-" + std::to_string(i);
    // A loopback address, so even a token refresh would be directed at this machine and not at a
    // public service.
    c.token_uri = "http://127.0.0.1:1/token";
    // The same client id as in the settings above.
    c.client_id = "bench-client";
    c.scopes = {"https://www.googleapis.com/auth/gmail.readonly"};
    // Two hours is far longer than the bench runs, so the token stays valid and the listing is
    // measured without refreshes.
    c.expiry = std::chrono::system_clock::now() + std::chrono::hours(2);
    gmail::get_gmail_service().create_user_session("g" + std::to_string(i) + "@example.com", c);
  }
  for (int i = 0; i < 6; ++i)
    graph::get_microsoft_graph_mail_service().create_user_session(
        "m" + std::to_string(i) + "@contoso.test",
        Json{{"access_token", "graph-access-" + std::to_string(i)}, {"refresh_token", "r"}, {"expires_in", 3599}});
  // An untimed request that readies the route and counts the accounts it lists. The count is
  // printed with the result, which shows how many sessions the figure stands for.
  auto warm = client.Get("/api/sidecar/auth/accounts", auth);
  const std::size_t listed = warm ? Json::parse(warm->body)["accounts"].size() : 0;
  std::vector<double> list = time_gets(client, "/api/sidecar/auth/accounts", auth, 200);
  // median() sorts its own copy, so the list still has to be sorted here before the p95 is picked
  // by index. With 200 samples the index is 200 * 95 / 100 = 190, the 191st smallest; the min
  // keeps the index inside the list.
  const double per_request = median(list);
  std::sort(list.begin(), list.end());
  std::printf("account list with %zu sessions: median %.3f ms, p95 %.3f ms per request (target <= 5 ms) %s\n", listed,
              per_request, list[std::min<std::size_t>(list.size() - 1, list.size() * 95 / 100)],
              per_request <= 5 ? "OK" : "OVER");

  // The frame stops before its data directory is removed, so no request is being served from files
  // that are going away.
  frame.stop();
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
  // 0 means both targets were met and 1 that at least one was missed. Status 2 is kept for failed
  // set-up or a failed request, where there is no figure to judge.
  return ratio <= 2 && per_request <= 5 ? 0 : 1;
}
