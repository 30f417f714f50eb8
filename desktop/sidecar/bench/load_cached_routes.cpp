// 200 keep-alive clients for 30 s against the real service on 127.0.0.1,
// mixing /api/health, /api/sidecar-id and a cached page of the unified
// mailbox of an IMAP session signed in to a private Dovecot. Prints
// requests/s, p50, p99 and errors; exits 1 on any error or p99 over 50 ms.
//   bench_load_cached_routes [--clients N] [--seconds S]
#include <httplib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "fixtures/mail_servers.h"

namespace {

using Clock = std::chrono::steady_clock;
using postwarden::testing::DovecotServer;
using Json = nlohmann::json;

// seed_inbox calls this with an index to build each message. The lines end in CRLF and an empty
// line parts headers from body, as mail format requires. Only the subject and body vary with i;
// the Date is the same throughout.
std::string message(int i) {
  return "From: Sender <sender@example.test>\r\nTo: user@example.test\r\nSubject: Load message " +
         std::to_string(i) + "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\n\r\nBody " + std::to_string(i) + ".\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  int clients = 200;
  int seconds = 30;
  // Arguments are read in flag and value pairs, hence the step of 2. A pair with another flag is
  // skipped, and a last argument without a partner is not looked at.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--clients")) clients = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--seconds")) seconds = std::atoi(argv[i + 1]);
  }

  DovecotServer dovecot;
  const std::string password = "secret-pw";
  // The process id keeps the account name apart from that of another run going on at the same
  // time. The name add_user returns is the one used to seed and to sign in.
  const std::string user = dovecot.add_user("load" + std::to_string(::getpid()), password);
  // 60 messages are more than the 25 the page asks for, so the measured page can be a full one.
  dovecot.seed_inbox(user, 60, message);

  std::string pattern = (std::filesystem::temp_directory_path() / "postwarden-load-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) return 1;
  const std::filesystem::path dir = pattern;
  // Declared before the service, so it is destroyed after it: the directory goes only once the
  // Server object is gone, on the early returns too. The error_code overload keeps the destructor
  // from throwing.
  struct Cleanup {
    std::filesystem::path dir;
    ~Cleanup() {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  } cleanup{dir};
  // The service's credential store is this process's session bus.
  std::vector<std::string> bus;
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
    bus.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + address);
  bench::Server service(POSTWARDEN_BIN, dir, bench::free_port(), bus);
  if (!service.wait_ready("/api/sidecar-id", 15000)) {
    std::fprintf(stderr, "the service did not start\n");
    return 1;
  }

  httplib::Client setup("127.0.0.1", service.port());
  setup.set_read_timeout(30);
  const Json body = {{"email", user},
                     {"provider", "other"},
                     {"password", password},
                     {"imap_server", "127.0.0.1"},
                     {"imap_port", dovecot.imaps_port()},
                     {"smtp_server", "127.0.0.1"},
                     {"smtp_port", 1},
                     {"smtp_starttls", true}};
  auto login = setup.Post("/api/auth/login", body.dump(), "application/json");
  // With exceptions turned off, a body that is not JSON gives a discarded value, which fails the
  // is_object test below. That test must come before value(), which throws on anything but an
  // object; a missing token then reads as null, not as a string.
  const Json reply = login ? Json::parse(login->body, nullptr, false) : Json();
  if (!login || login->status != 200 || !reply.is_object() || !reply.value("token", Json()).is_string()) {
    std::fprintf(stderr, "sign-in failed: %d %s\n", login ? login->status : 0, login ? login->body.c_str() : "");
    return 1;
  }
  const httplib::Headers auth = {{"Cookie", "session_token=" + reply["token"].get<std::string>()}};
  const std::string page = "/api/mailbox/messages?folder=inbox&max_results=25";
  auto first = setup.Get(page, auth);  // fills the caches
  if (!first || first->status != 200) {
    std::fprintf(stderr, "mailbox page failed: %d %s\n", first ? first->status : 0, first ? first->body.c_str() : "");
    return 1;
  }

  const char* paths[] = {"/api/health", "/api/sidecar-id", page.c_str()};
  std::atomic<bool> stop{false};
  std::atomic<long> errors{0};
  std::mutex mutex;
  std::vector<double> latencies;
  std::vector<std::thread> threads;
  const auto start = Clock::now();
  for (int c = 0; c < clients; ++c) {
    // c is copied because the loop goes on changing it. The rest is captured by reference, which
    // holds because the threads are joined before those locals go away.
    threads.emplace_back([&, c] {
      httplib::Client client("127.0.0.1", service.port());
      client.set_keep_alive(true);
      client.set_connection_timeout(5);
      client.set_read_timeout(5);
      std::vector<double> mine;
      // Starting at c staggers the clients over the three paths: client 0 begins with health,
      // client 1 with sidecar-id, client 2 with the mailbox page, and each then goes round all
      // three.
      for (int n = c; !stop.load(std::memory_order_relaxed); ++n) {
        const int which = n % 3;
        const auto t0 = Clock::now();
        auto res = which == 2 ? client.Get(paths[which], auth) : client.Get(paths[which]);
        // The time is recorded before the answer is checked, so failed requests count in the
        // percentiles and in the request total as well.
        mine.push_back(bench::ms_since(t0));
        if (!res || res->status != 200) errors.fetch_add(1);
      }
      // Each thread merges its own samples once, after its loop, so the clients do not contend for
      // the lock while they are being timed.
      std::lock_guard lock(mutex);
      latencies.insert(latencies.end(), mine.begin(), mine.end());
    });
  }
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  stop = true;
  // A client sees the flag only between requests, so the join waits for those still in flight.
  // Elapsed time is taken afterwards, and so covers all the requests that are counted.
  for (auto& t : threads) t.join();
  const double elapsed = bench::ms_since(start) / 1000.0;

  const double p50 = bench::percentile(latencies, 0.50);
  const double p99 = bench::percentile(latencies, 0.99);
  std::printf("clients=%d seconds=%.1f requests=%zu requests_per_s=%.0f p50_ms=%.2f p99_ms=%.2f errors=%ld\n",
              clients, elapsed, latencies.size(), static_cast<double>(latencies.size()) / elapsed, p50, p99,
              errors.load());
  const bool ok = errors.load() == 0 && p99 <= 50.0;
  std::printf("%s (bar: 0 errors, p99 <= 50 ms)\n", ok ? "PASS" : "FAIL");
  return ok ? 0 : 1;
}
