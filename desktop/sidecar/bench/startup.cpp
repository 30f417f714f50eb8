// Start of the process to its first 200 from GET /api/sidecar-id, for the
// service and for a minimal server started the same way.
#include <cstdio>

#include "bench_support.h"

int main() {
  constexpr int kRuns = 30;
  bench::TempDir tmp;
  std::vector<double> service_ms, hello_ms;
  // One unmeasured start of each: the store gets created, files get cached.
  for (int i = -1; i < kRuns; ++i) {
    for (bool service : {true, false}) {
      bench::Server server(service ? POSTWARDEN_BIN : HELLO_SERVER_BIN,
                           tmp.path() / (service ? "service" : "hello"), bench::free_port());
      auto ms = server.wait_ready("/api/sidecar-id");
      if (!ms) {
        std::fprintf(stderr, "%s never answered 200\n", service ? "service" : "hello server");
        return 1;
      }
      if (i >= 0) (service ? service_ms : hello_ms).push_back(*ms);
    }
  }
  const double service_p95 = bench::percentile(service_ms, 0.95);
  const double hello_p95 = bench::percentile(hello_ms, 0.95);
  std::printf("start to first 200, %d runs each\n", kRuns);
  std::printf("%-44s %10.3f ms\n", "service p50", bench::percentile(service_ms, 0.5));
  std::printf("%-44s %10.3f ms\n", "hello server p50", bench::percentile(hello_ms, 0.5));
  std::printf("%-44s %10.3f ms\n", "hello server p95", hello_p95);
  bool ok = bench::check("service p95", service_p95, 50, "ms");
  ok = bench::check("service p95 / hello server p95", service_p95 / hello_p95, 1.5, "") && ok;
  return ok ? 0 : 1;
}
