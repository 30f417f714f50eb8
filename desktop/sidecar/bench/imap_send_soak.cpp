// Sends only, many of them, through the IMAP client to a private SMTP sink,
// and watches the process's anonymous memory: whatever a send leaves behind
// shows as a slope. Prints the slope in bytes per send; exits 1 above 50.
//   bench_imap_send_soak [--sends N]   (default 5,000)
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "fixtures/mail_servers.h"
#include "imap_bench_env.h"
#include "imap_service/imap_service.h"

namespace {

constexpr double kLimitBytesPerSend = 50;

// RssAnon of this process in bytes, after giving freed heap back.
double rss_anon() {
  ::malloc_trim(0);
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("RssAnon:", 0) == 0) return std::atof(line.c_str() + 8) * 1024;
  return 0;
}

// Least-squares slope of y over x.
double slope(const std::vector<double>& x, const std::vector<double>& y) {
  const double n = static_cast<double>(x.size());
  double sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    sx += x[i];
    sy += y[i];
    sxx += x[i] * x[i];
    sxy += x[i] * y[i];
  }
  const double d = n * sxx - sx * sx;
  return d == 0 ? 0 : (n * sxy - sx * sy) / d;
}

}  // namespace

int main(int argc, char** argv) {
  int sends = 5000;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--sends" && i + 1 < argc) {
      sends = std::atoi(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--sends N]\n", argv[0]);
      return 2;
    }
  }
  if (sends < 1000) {
    std::fprintf(stderr, "--sends needs at least 1000\n");
    return 2;
  }

  using namespace postwarden;
  bench::ImapBenchEnv env("send");

  int status = 0;
  {
    testing::SmtpSink sink;  // user@example.test / secret-pw, STARTTLS
    ImapService service;
    const std::string sid = service.create_session("user@example.test", "secret-pw", "other", "127.0.0.1",
                                                   "127.0.0.1", 993, sink.port(), true);
    // A message as the composer sends one: display names, a Cc, an attachment.
    const std::vector<models::OutgoingAttachment> files = {{"notes.txt", "text/plain", std::string(2000, 'x')}};
    auto send = [&](int i) {
      service.send_message(sid, "Ann Example <ann@example.test>, bob@example.test", "Soak " + std::to_string(i),
                           "Body of message " + std::to_string(i), "Cc Person <cc@example.test>",
                           "hidden@example.test", false, files);
    };

    // Warm-up: libraries' one-time allocations and the heap settling are not growth.
    const int warmup = sends / 5;
    for (int i = 0; i < warmup; ++i) send(i);
    std::vector<double> x, y;
    const int step = std::max(1, (sends - warmup) / 20);
    for (int i = warmup; i < sends; ++i) {
      if ((i - warmup) % step == 0) {
        x.push_back(i);
        y.push_back(rss_anon());
      }
      send(i);
    }
    x.push_back(sends);
    y.push_back(rss_anon());

    const double per_send = slope(x, y);
    const bool delivered = sink.messages().size() == static_cast<std::size_t>(sends);
    std::printf("%-40s %10d\n", "sends", sends);
    std::printf("%-40s %10.1f KiB -> %.1f KiB\n", "RssAnon after warm-up -> at the end", y.front() / 1024,
                y.back() / 1024);
    std::printf("%-40s %10.1f B (target <= %.0f) %s\n", "RssAnon slope per send", per_send, kLimitBytesPerSend,
                per_send <= kLimitBytesPerSend ? "ok" : "MISSED");
    if (!delivered) std::printf("the sink holds %zu messages, not %d\n", sink.messages().size(), sends);
    if (per_send > kLimitBytesPerSend || !delivered) status = 1;
  }
  return status;
}
