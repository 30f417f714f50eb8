// GET /api/health over one keep-alive connection: median latency of the
// service against a minimal server with the same library settings. The two
// are measured in alternating blocks so that a busy machine slows both alike.
#include <httplib.h>

#include <cstdio>

#include "bench_support.h"

namespace {

constexpr int kRequests = 3000;
constexpr int kBlock = 10;

struct Target {
  bench::Server server;
  httplib::Client client;
  std::vector<double> us;

  Target(const char* program, const std::filesystem::path& dir, int port)
      : server(program, dir, port), client("127.0.0.1", port) {
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    us.reserve(kRequests);
  }

  bool measure(int count, bool keep) {
    for (int i = 0; i < count; ++i) {
      auto start = bench::Clock::now();
      auto res = client.Get("/api/health");
      const double elapsed = bench::ms_since(start) * 1000.0;
      if (!res || res->status != 200) return false;
      if (keep) us.push_back(elapsed);
    }
    return true;
  }
};

}  // namespace

int main() {
  // Five rounds, each with freshly started servers; the median round is
  // reported, so neither one burst of outside load nor one unlucky placement
  // of a server's threads on busy processors decides the result.
  constexpr int kRounds = 5;
  bench::TempDir tmp;
  struct Round {
    double service_p50, hello_p50, ratio;
  };
  std::vector<Round> rounds;
  for (int round = 0; round < kRounds; ++round) {
    const std::string tag = std::to_string(round);
    Target service(POSTWARDEN_BIN, tmp.path() / ("service" + tag), bench::free_port());
    Target hello(HELLO_SERVER_BIN, tmp.path() / ("hello" + tag), bench::free_port());
    if (!service.server.wait_ready("/api/health") || !hello.server.wait_ready("/api/health") ||
        !service.measure(200, false) || !hello.measure(200, false)) {
      std::fprintf(stderr, "a server failed to answer\n");
      return 1;
    }
    for (int done = 0; done < kRequests; done += kBlock) {
      if (!service.measure(kBlock, true) || !hello.measure(kBlock, true)) {
        std::fprintf(stderr, "a server failed to answer\n");
        return 1;
      }
    }
    const double s = bench::percentile(service.us, 0.5);
    const double h = bench::percentile(hello.us, 0.5);
    rounds.push_back({s, h, s / h});
    std::printf("round %d: service p50 %.3f us, hello server p50 %.3f us, ratio %.3f\n", round + 1, s,
                h, s / h);
  }
  std::sort(rounds.begin(), rounds.end(),
            [](const Round& a, const Round& b) { return a.ratio < b.ratio; });
  const Round& median = rounds[rounds.size() / 2];
  std::printf("GET /api/health, %d keep-alive requests each per round (median round)\n", kRequests);
  std::printf("%-44s %10.3f us\n", "service p50", median.service_p50);
  std::printf("%-44s %10.3f us\n", "hello server p50", median.hello_p50);
  return bench::check("service p50 / hello server p50", median.ratio, 1.5, "") ? 0 : 1;
}
