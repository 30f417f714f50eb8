// Anonymous resident memory of the service after 100 requests and one
// second of idleness.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "bench_support.h"

namespace {

// A "Name:   1234 kB" field of /proc/<pid>/status, in kB.
long status_kb(pid_t pid, const std::string& name) {
  // If the process is gone the file does not open, the loop never runs and the result is -1.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The colon makes the whole field name match. For RssAnon the first 8 characters are cut off,
    // and the extraction skips the blanks and stops before the unit.
    if (line.rfind(name + ":", 0) == 0) {
      std::istringstream fields(line.substr(name.size() + 1));
      long kb = -1;
      fields >> kb;
      return kb;
    }
  }
  return -1;
}

}  // namespace

int main() {
  bench::TempDir tmp;
  bench::Server server(POSTWARDEN_BIN, tmp.path() / "service", bench::free_port());
  if (!server.wait_ready("/api/sidecar-id")) {
    std::fprintf(stderr, "service never answered 200\n");
    return 1;
  }
  const char* paths[] = {"/api/health", "/api/sidecar-id", "/api/connect", "/api/missing"};
  // Each of the four paths is requested 25 times.
  for (int i = 0; i < 100; ++i) bench::get_ok(server.port(), paths[i % 4]);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long anon_kb = status_kb(server.pid(), "RssAnon");
  const long rss_kb = status_kb(server.pid(), "VmRSS");
  // Must come before the check below: -1 would turn into a tiny negative size, under the limit.
  if (anon_kb < 0) {
    std::fprintf(stderr, "could not read /proc status\n");
    return 1;
  }
  std::printf("idle after 100 requests and 1 s\n");
  std::printf("%-44s %10.3f MB\n", "VmRSS", rss_kb / 1024.0);
  // The limit of 20 MB equals 20480 kB. VmRSS is only printed and does not affect the exit code.
  return bench::check("RssAnon", anon_kb / 1024.0, 20, "MB") ? 0 : 1;
}
