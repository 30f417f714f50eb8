// A Graph message answered from the message cache through
// GET /api/graph/messages/{id}, next to GET /api/health on the same server
// and client (target: median ratio at most 2).
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "http/frame.h"
#include "http/service_endpoints.h"
#include "logging/logging.h"
#include "memory_store.h"
#include "microsoft_graph_mail_service/client.h"
#include "routers/provider_family.h"
#include "session_tokens.h"

namespace {

using namespace postwarden;

// Takes the samples by value, so sorting leaves the caller's vector in recorded order. For an even
// count it picks the upper of the two middle values: 2000 samples give index 1000. The vector must
// not be empty.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  log::set_sink([](std::string_view) {});

  // Graph stand-in: it only has to answer the first fetch.
  httplib::Server graph_stub;
  // The id captured from the URL is echoed as the message id, so a fetch of m1 gets a message that
  // calls itself m1.
  graph_stub.Get(R"(/v1.0/me/messages/([^/]+))", [](const httplib::Request& req, httplib::Response& res) {
    nlohmann::json m = {{"id", std::string(req.matches[1])},
                        {"conversationId", "c1"},
                        {"subject", "Quarterly planning"},
                        {"from", {{"emailAddress", {{"name", "Ann"}, {"address", "ann@example.test"}}}}},
                        {"body", {{"contentType", "html"}, {"content", "<p>" + std::string(1000, 'x') + "</p>"}}},
                        {"receivedDateTime", "2026-03-05T10:00:00Z"},
                        {"isRead", false},
                        {"attachments", nlohmann::json::array()}};
    res.set_content(m.dump(), "application/json");
  });
  // Binding happens before the thread starts, because the chosen port is needed for graph_base
  // below.
  const int graph_port = graph_stub.bind_to_any_port("127.0.0.1");
  std::thread graph_thread([&] { graph_stub.listen_after_bind(); });

  std::string pattern = (std::filesystem::temp_directory_path() / "bench-graph-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  // mkdtemp has replaced the X's inside pattern, so it now names the folder that was created.
  const std::filesystem::path root = pattern;
  config::Settings settings;
  settings.data_root = root;
  settings.db_path = root / "email_client.db";
  settings.secret_key = "bench-key";
  // The /v1.0 suffix has to match the prefix of the stub's route.
  settings.graph_base = "http://127.0.0.1:" + std::to_string(graph_port) + "/v1.0";
  config::set_current_for_tests(settings);
  db::reset_process_state_for_tests();
  credential_store::set_system_for_tests(std::make_shared<bench::MemoryStore>());

  auto& service = graph::get_microsoft_graph_mail_service();
  const std::string sid = service.create_user_session("ann@example.test", {{"access_token", "bench-token"}});
  // The token is made from the session id just created, and every message request carries it as
  // its bearer token.
  const std::string token = session_tokens::create_token(sid, "ann@example.test", "outlook_graph");

  http::FrameOptions options;
  options.bind_host = "127.0.0.1";
  // Port 0 lets the system pick a free port; the client reads the real one from the frame after
  // start.
  options.port = 0;
  http::Frame frame(options);
  http::add_service_endpoints(frame, settings);
  http::RouteGroup api = frame.router().group("/api");
  routers::mount_graph_mail_routes(api);
  std::string error;
  if (!frame.start(&error)) {
    std::printf("FAIL: %s\n", error.c_str());
    return 1;
  }

  httplib::Client client("127.0.0.1", frame.port());
  client.set_keep_alive(true);
  const httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  int failures = 0;
  // The clock stops before the status is checked. A failed request still returns its time and is
  // sampled, but the counter makes the whole run fail at the end.
  auto timed = [&](const char* path, const httplib::Headers& headers) {
    const auto start = std::chrono::steady_clock::now();
    auto res = client.Get(path, headers);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!res || res->status != 200) ++failures;
    return ms;
  };
  // These times are thrown away, yet a failure here still counts.
  for (int i = 0; i < 200; ++i) {  // warm-up; the first fetch fills the cache
    timed("/api/graph/messages/m1", auth);
    timed("/api/health", {});
  }
  std::vector<double> message, health;
  for (int i = 0; i < 2000; ++i) {
    message.push_back(timed("/api/graph/messages/m1", auth));
    health.push_back(timed("/api/health", {}));
  }

  // The service stops before the stub it fetches from. Stopping the stub ends listen_after_bind,
  // without which the join would wait forever.
  frame.stop();
  graph_stub.stop();
  graph_thread.join();
  credential_store::set_system_for_tests(nullptr);
  log::set_sink({});
  std::error_code ec;
  // With the error code overload, a failed removal does not throw and leaves the result as it is.
  std::filesystem::remove_all(root, ec);

  // Each message request is paired with the health request right after it,
  // so load that drifts during the run hits both sides of a pair alike.
  std::vector<double> ratios;
  for (std::size_t i = 0; i < message.size(); ++i) ratios.push_back(message[i] / health[i]);
  // The median of the ratios can differ from the ratio of the medians. Message times 2, 3, 10
  // against health times 1, 3, 4 give ratios 2, 1, 2.5 and so a median of 2, while both medians
  // are 3.
  const double m = median(message), h = median(health), ratio = median(ratios);
  std::printf("graph cached message: median %.3f ms, health median %.3f ms, median ratio %.2f (target <= 2)\n", m, h,
              ratio);
  // Checked before the ratio, since quick error replies could otherwise yield a good figure.
  if (failures) {
    std::printf("FAIL: %d requests did not answer 200\n", failures);
    return 1;
  }
  if (ratio > 2.0) {
    std::printf("FAIL: ratio %.2f is over 2\n", ratio);
    return 1;
  }
  return 0;
}
