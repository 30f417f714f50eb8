// The real service killed with SIGKILL while it stores sessions: eight
// clients finish Microsoft sign-ins through the landing page (each one a new
// session row and its credential-store item) against a loopback stand-in for
// the remote administration service, and the process dies part-way through
// 1,000 of them. Started again on the same folder, the service opens an
// intact store, every sign-in it had confirmed is there, and every row
// present is whole and usable.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "raw_http_server.h"
#include "session_tokens.h"
#include "support/service_process.h"

namespace postwarden {
namespace {

using namespace std::chrono_literals;
using fault_testing::FixedReplyServer;
using fault_testing::http_reply;
using testing::ServiceOptions;
using testing::ServiceProcess;

constexpr int kWrites = 1000;
constexpr int kClients = 8;
constexpr int kKillAfter = 400;  // confirmed sign-ins before the kill
constexpr const char* kEmail = "someone@example.com";
constexpr const char* kSecretKey = "test-secret-key-not-for-production";  // the harness's SECRET_KEY

std::string json_reply(const testing::Json& body) {
  const std::string text = body.dump();
  return http_reply("200 OK", text, text.size());
}

TEST(ServiceKill, KilledDuringSessionWritesLeavesAWholeStore) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run inside with-secret-service.sh";
  // Answers the status probe and the sign-in start; later also the pickup.
  FixedReplyServer admin;
  testing::Json reply = {{"gmail", true},
                         {"microsoft", true},
                         {"bridge_configured", true},
                         {"auth_url", "https://login.example.test/consent"}};
  admin.reply(json_reply(reply));

  ServiceOptions options;
  options.inherit_session_bus = true;
  options.env["OSTRAFEN_ADMIN_BACKEND_URL"] = admin.base_url();
  options.env["MAIL_OAUTH_BRIDGE_TOKEN"] = "bridge";
  ServiceProcess first(options);
  auto login = first.post("/api/auth/login", {{"provider", "outlook"}});
  ASSERT_EQ(login.status, 200) << login.body;
  reply["pending_token"] = login.json["pending_token"];
  reply["provider"] = "microsoft";
  reply["user_email"] = kEmail;
  reply["token_result"] = {{"access_token", "at-picked-up"}, {"refresh_token", "rt-picked-up"}, {"expires_in", 3600}};
  admin.reply(json_reply(reply));

  std::atomic<int> next{0};
  std::mutex mutex;
  std::condition_variable changed;
  int confirmed = 0;
  int finished_clients = 0;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      httplib::Client http("127.0.0.1", first.port());
      http.set_connection_timeout(5);
      http.set_read_timeout(10);
      for (int i = next++; i < kWrites; i = next++) {
        auto r = http.Get("/api/auth/oauth-complete?exchange_id=exchange-" + std::to_string(i));
        if (!r || r->status != 200) break;  // the service is gone
        std::lock_guard lock(mutex);
        ++confirmed;
        changed.notify_all();
      }
      std::lock_guard lock(mutex);
      ++finished_clients;
      changed.notify_all();
    });
  }
  int confirmed_at_kill = 0;
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return confirmed >= kKillAfter || finished_clients == kClients; });
    confirmed_at_kill = confirmed;
  }
  first.signal(SIGKILL);
  for (auto& t : clients) t.join();
  ASSERT_GE(confirmed_at_kill, kKillAfter) << first.stderr_text().substr(0, 4000);
  EXPECT_LT(confirmed, kWrites) << "the kill came after the last write";
  ASSERT_EQ(first.wait_exit(10s), 128 + SIGKILL);

  // The store as the next start finds it.
  config::Settings settings;
  settings.data_root = first.data_root();
  settings.db_path = first.data_root() / "data" / "db" / "email_client.db";
  settings.secret_key = kSecretKey;
  config::set_current_for_tests(settings);
  db::reset_process_state_for_tests();
  std::vector<std::string> ids;
  {
    db::Connection conn = db::get_connection();
    auto check = conn.prepare("PRAGMA integrity_check");
    ASSERT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
    auto rows = conn.prepare("SELECT session_id FROM auth_sessions");
    while (rows.step()) ids.push_back(rows.text(0));
  }
  // Every confirmed sign-in was stored; at most one more write per client was under way.
  EXPECT_GE(static_cast<int>(ids.size()), confirmed);
  EXPECT_LE(static_cast<int>(ids.size()), confirmed + kClients);
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    auto row = db::get_auth_session(id);
    ASSERT_TRUE(row.has_value());
    EXPECT_EQ(row->provider, "outlook_graph");
    EXPECT_EQ(row->user_email, kEmail);
    ASSERT_TRUE(row->session_data.is_object());
    const auto& open = row->session_data["token_result"];
    ASSERT_TRUE(open.is_object());
    EXPECT_EQ(open.value("expires_in", 0), 3600);
    EXPECT_FALSE(open.contains("access_token")) << "secrets stay out of the row";
    EXPECT_EQ(testing::Json::parse(row->session_data.value("token_json", "null"), nullptr, false), open);
    // The row's secrets were stored before the row.
    credential_store::Lookup secrets = credential_store::system().get(id);
    ASSERT_TRUE(secrets.found()) << secrets.error;
    const auto secret = testing::Json::parse(secrets.secret, nullptr, false);
    ASSERT_TRUE(secret.is_object());
    EXPECT_EQ(secret.value("access_token", ""), "at-picked-up");
    EXPECT_EQ(secret.value("refresh_token", ""), "rt-picked-up");
  }

  // Started again on the same folder, the service serves those accounts.
  ServiceOptions again = options;
  again.env["OSTRAFEN_DATA_DIR"] = first.data_root().string();
  ServiceProcess second(again);
  int usable = 0;
  for (std::size_t i = 0; i < ids.size(); i += ids.size() / 10 + 1) {
    const std::string token = session_tokens::create_token(ids[i], kEmail, "outlook_graph");
    auto r = second.get("/api/auth/session", {{"Authorization", "Bearer " + token}});
    EXPECT_EQ(r.status, 200) << ids[i] << " " << r.body;
    EXPECT_EQ(r.json.value("user_email", ""), kEmail);
    ++usable;
  }
  EXPECT_GT(usable, 0);
  db::reset_process_state_for_tests();
}

}  // namespace
}  // namespace postwarden
