// Mixed use of the real service for minutes, as a heavy user would: 60 %
// pages with varied page tokens, 20 % full reads, 15 % star/unstar, 4 %
// sends to an SMTP sink, 1 % password sign-ins of the same account, all
// against a private Dovecot. The same mix first runs unsampled until the
// service's bounded caches are full (kWarmUpAtLeast). Then every 10 s,
// between two requests, it samples the service's RssAnon, threads and open
// files, and prints the growth after the first minute. A second run signs in every 10 requests and
// prints the memory each sign-in leaves behind.
//   bench_soak [--minutes N] [--signins N]
// Exits 1 on RssAnon growth above 5 %, any growth of threads or open files,
// any answer that is not a success, or more than 1 KiB per sign-in.
#include <dirent.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench_support.h"
#include "fixtures/mail_servers.h"

namespace {

using Json = nlohmann::json;
using postwarden::testing::DovecotServer;
using postwarden::testing::SmtpSink;
using postwarden::testing::SmtpSinkOptions;

constexpr double kGrowthLimitPercent = 5.0;
constexpr double kBytesPerSigninLimit = 1024.0;
constexpr auto kSampleEvery = std::chrono::seconds(10);
constexpr int kMessages = 500;
constexpr int kPageSize = 25;
// Before the mixed run's first sample, the same mix runs until the service's
// bounded caches are full and its allocator has settled (heap profiles show
// the first 60-80 s filling them, then nothing lasting): at least this long,
// and at least as many sign-ins as the service keeps verified tokens (64),
// the slowest of its caches to fill at 1 % sign-ins.
constexpr auto kWarmUpAtLeast = std::chrono::seconds(80);
constexpr long kWarmUpSignins = 64;

struct Sample {
  double seconds = 0;
  long signins = 0;
  double rss_anon = 0;  // bytes
  long threads = 0;
  long files = 0;
  std::vector<std::string> open;  // what the descriptors name
};

Sample sample_of(pid_t pid) {
  Sample s;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("RssAnon:", 0) == 0) s.rss_anon = std::atof(line.c_str() + 8) * 1024;
    if (line.rfind("Threads:", 0) == 0) s.threads = std::atol(line.c_str() + 8);
  }
  const std::string fd_dir = "/proc/" + std::to_string(pid) + "/fd";
  if (DIR* dir = ::opendir(fd_dir.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      ++s.files;
      std::error_code ec;
      s.open.push_back(std::string(e->d_name) + " " + std::filesystem::read_symlink(fd_dir + "/" + e->d_name, ec).string());
    }
    ::closedir(dir);
  }
  return s;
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

std::string message(int i) {
  std::string body;
  for (int line = 0; line < 20; ++line)
    body += "Line " + std::to_string(line) + " of soak message " + std::to_string(i) +
            ", long enough to look like a real paragraph of mail.\r\n";
  return "From: Sender " + std::to_string(i % 17) + " <sender" + std::to_string(i % 17) +
         "@example.test>\r\nTo: soak@example.test\r\nSubject: Soak message " + std::to_string(i) +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\nMessage-ID: <soak-" + std::to_string(i) +
         "@example.test>\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + body;
}

// The mail servers and the account every run signs in to.
struct Mail {
  DovecotServer dovecot;
  std::string password = "secret-pw";
  std::string user;
  std::unique_ptr<SmtpSink> sink;

  Mail() {
    user = dovecot.add_user("soak" + std::to_string(::getpid()), password);
    dovecot.seed_inbox(user, kMessages, message);
    SmtpSinkOptions options;
    options.user = user;
    options.password = password;
    sink = std::make_unique<SmtpSink>(options);
  }

  Json login_body() const {
    return {{"email", user},           {"provider", "other"},
            {"password", password},    {"imap_server", "127.0.0.1"},
            {"imap_port", dovecot.imaps_port()}, {"smtp_server", "127.0.0.1"},
            {"smtp_port", sink->port()}, {"smtp_starttls", true}};
  }
};

enum class Kind { Page, Read, Star, Send, Signin };

struct RunOptions {
  std::chrono::seconds length{0};  // mixed run: how long
  long signins = 0;                // sign-in run: how many sign-ins (one every 10 requests)
  bool warm_up = false;            // mixed run: the mix runs unsampled first
};

struct RunResult {
  bool started = false;
  std::vector<Sample> samples;
  std::map<int, long> failures;  // status (0: no answer) -> count
  long requests = 0;
  long signins = 0;
  std::map<Kind, long> counts;
  // The warm-up before the first sample: how long, its requests and sign-ins.
  double warm_up_seconds = 0;
  long warm_up_requests = 0;
  long warm_up_signins = 0;
  double warm_up_start_rss = 0;
};

class Runner {
 public:
  Runner(const Mail& mail, const std::string& program) : mail_(mail), program_(program) {}

  RunResult run(const RunOptions& options) {
    RunResult result;
    bench::TempDir dir;
    std::vector<std::string> bus;
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"))
      bus.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + address);
    bench::Server service(program_, dir.path(), bench::free_port(), bus);
    if (!service.wait_ready("/api/sidecar-id", 15000)) {
      std::fprintf(stderr, "the service did not start\n");
      return result;
    }
    httplib::Client client("127.0.0.1", service.port());
    client.set_keep_alive(true);
    client.set_connection_timeout(10);
    client.set_read_timeout(60);
    client.set_write_timeout(60);
    client_ = &client;
    result_ = &result;
    if (!signin()) {
      std::fprintf(stderr, "the first sign-in failed\n");
      return result;
    }
    result.started = true;
    for (int p = 0; p < kMessages / kPageSize; ++p) page(p);  // every id, to read and star from the start

    std::mt19937 random(20261217);
    std::uniform_int_distribution<int> percent(0, 99);
    auto mixed_kind = [&] {
      const int r = percent(random);
      return r < 60 ? Kind::Page : r < 80 ? Kind::Read : r < 95 ? Kind::Star : r < 99 ? Kind::Send : Kind::Signin;
    };
    if (options.warm_up) {
      const auto warm_start = bench::Clock::now();
      result.warm_up_start_rss = sample_of(service.pid()).rss_anon;
      long n = 0;
      while (bench::Clock::now() - warm_start < kWarmUpAtLeast || result.signins < kWarmUpSignins) do_step(mixed_kind(), n++, random);
      result.warm_up_seconds = bench::ms_since(warm_start) / 1000.0;
      result.warm_up_requests = result.requests;
      result.warm_up_signins = result.signins;
      result.requests = 0;
      result.signins = 0;
    }
    const auto start = bench::Clock::now();
    auto next_sample = start;
    auto take_sample = [&] {
      Sample s = sample_of(service.pid());
      s.seconds = bench::ms_since(start) / 1000.0;
      s.signins = result.signins;
      result.samples.push_back(s);
    };
    for (long n = 0;; ++n) {
      if (options.signins > 0) {
        if (result.signins >= options.signins) break;
        // One sample per ten sign-ins: the slope needs many points.
        if (n % 100 == 0) take_sample();
      } else {
        const auto now = bench::Clock::now();
        if (now >= next_sample) {
          take_sample();
          next_sample += kSampleEvery;
        }
        if (now - start >= options.length) break;
      }
      Kind kind;
      if (options.signins == 0) {
        kind = mixed_kind();
      } else if (n % 10 == 9) {
        kind = Kind::Signin;
      } else {
        // The sign-in run spreads the mixed run's 1 % of sign-ins over the rest.
        const int r = percent(random);
        kind = r < 61 ? Kind::Page : r < 81 ? Kind::Read : r < 95 ? Kind::Star : Kind::Send;
      }
      ++result.counts[kind];
      do_step(kind, n, random);
    }
    take_sample();
    return result;
  }

 private:
  void do_step(Kind kind, long n, std::mt19937& random) {
    switch (kind) {
      case Kind::Page: page(static_cast<int>(random() % (kMessages / kPageSize))); break;
      case Kind::Read: read(random); break;
      case Kind::Star: star(random); break;
      case Kind::Send: send(n); break;
      case Kind::Signin: signin(); break;
    }
  }

  httplib::Headers auth() const { return {{"Authorization", "Bearer " + token_}}; }

  // The answer's JSON when it is a success; a failure is counted.
  std::optional<Json> check(const httplib::Result& res) {
    ++result_->requests;
    if (!res) {
      ++result_->failures[0];
      return std::nullopt;
    }
    if (res->status < 200 || res->status > 299) {
      if (result_->failures[res->status]++ == 0)
        std::fprintf(stderr, "HTTP %d: %.300s\n", res->status, res->body.c_str());
      return std::nullopt;
    }
    Json body = Json::parse(res->body, nullptr, false);
    return body.is_discarded() ? Json() : body;
  }

  bool signin() {
    auto body = check(client_->Post("/api/auth/login", mail_.login_body().dump(), "application/json"));
    ++result_->signins;
    if (!body || !(*body)["token"].is_string()) return false;
    token_ = (*body)["token"].get<std::string>();
    return true;
  }

  void page(int index) {
    std::string path = "/api/mailbox/messages?folder=inbox&max_results=" + std::to_string(kPageSize);
    if (index > 0) path += "&page_token=" + std::to_string(index * kPageSize);
    auto body = check(client_->Get(path, auth()));
    if (!body || !(*body)["messages"].is_array()) return;
    for (const Json& m : (*body)["messages"])
      if (m["id"].is_string() && ids_.size() < static_cast<std::size_t>(kMessages) &&
          std::find(ids_.begin(), ids_.end(), m["id"].get<std::string>()) == ids_.end())
        ids_.push_back(m["id"].get<std::string>());
  }

  const std::string* some_id(std::mt19937& random) {
    return ids_.empty() ? nullptr : &ids_[random() % ids_.size()];
  }

  void read(std::mt19937& random) {
    if (const std::string* id = some_id(random)) check(client_->Get("/api/mailbox/messages/" + *id + "?folder=inbox", auth()));
  }

  void star(std::mt19937& random) {
    const std::string* id = some_id(random);
    if (!id) return;
    const bool on = !starred_[*id];
    const Json body = {{"message_id", *id}, {"folder", "inbox"}};
    if (check(client_->Post(on ? "/api/imap/messages/star" : "/api/imap/messages/unstar", auth(), body.dump(),
                            "application/json")))
      starred_[*id] = on;
  }

  void send(long n) {
    const Json body = {{"to", "Friend <friend@example.test>"},
                       {"subject", "Soak send " + std::to_string(n)},
                       {"body", "A message sent by the soak run, number " + std::to_string(n) + "."}};
    check(client_->Post("/api/imap/send", auth(), body.dump(), "application/json"));
  }

  const Mail& mail_;
  std::string program_;
  httplib::Client* client_ = nullptr;
  RunResult* result_ = nullptr;
  std::string token_;
  std::vector<std::string> ids_;
  std::map<std::string, bool> starred_;
};

bool no_failures(const RunResult& r) {
  long failed = 0;
  for (const auto& [status, count] : r.failures) {
    failed += count;
    std::printf("  %ld request(s) answered %s\n", count, status ? ("HTTP " + std::to_string(status)).c_str() : "nothing");
  }
  return failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int minutes = 3;
  long signins = 400;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--minutes" && i + 1 < argc) {
      minutes = std::atoi(argv[++i]);
    } else if (arg == "--signins" && i + 1 < argc) {
      signins = std::atol(argv[++i]);
    } else {
      std::fprintf(stderr, "usage: %s [--minutes N] [--signins N]\n", argv[0]);
      return 2;
    }
  }
  if (minutes < 1 || signins < 100) {
    std::fprintf(stderr, "--minutes needs at least 1 and --signins at least 100\n");
    return 2;
  }
  if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) {
    std::fprintf(stderr, "run inside with-secret-service.sh (the service keeps passwords in it)\n");
    return 2;
  }

  Mail mail;
  Runner runner(mail, POSTWARDEN_BIN);
  bool ok = true;

  // --- Mixed use -------------------------------------------------------------
  RunOptions mixed;
  mixed.length = std::chrono::minutes(minutes);
  mixed.warm_up = true;
  RunResult a = runner.run(mixed);
  if (!a.started || a.samples.size() < 3) {
    std::printf("soak: the mixed run did not start\n");
    return 1;
  }
  // After the warm-up, the first minute (half of a one-minute run) is still
  // not judged. Each
  // end of the comparison is the mean of 30 s of samples: the heap of a
  // few megabytes moves by some percent from one sample to the next.
  const double settle = std::min(60.0, minutes * 60.0 / 2);
  auto mean_rss = [&](double from, double to) {
    double sum = 0;
    int n = 0;
    for (const Sample& s : a.samples)
      if (s.seconds >= from - 1 && s.seconds <= to + 1) {
        sum += s.rss_anon;
        ++n;
      }
    return n ? sum / n : 0;
  };
  const Sample* base = &a.samples.front();
  long base_threads = 0, base_files = 0;  // the most seen while settling
  for (const Sample& s : a.samples)
    if (s.seconds <= settle + 1) {
      base = &s;
      base_threads = std::max(base_threads, s.threads);
      base_files = std::max(base_files, s.files);
    }
  const Sample& last = a.samples.back();
  const double rss_before = mean_rss(settle - 20, settle);
  const double rss_after = mean_rss(last.seconds - 20, last.seconds);
  std::printf("mixed run: %ld requests in %d min (pages %ld, reads %ld, stars %ld, sends %ld, sign-ins %ld)\n",
              a.requests, minutes, a.counts[Kind::Page], a.counts[Kind::Read], a.counts[Kind::Star],
              a.counts[Kind::Send], a.counts[Kind::Signin]);
  std::printf("  warm-up before the first sample, until the bounded caches are full: %.0f s, %ld requests, %ld sign-ins, "
              "RssAnon %.0f KiB -> %.0f KiB\n",
              a.warm_up_seconds, a.warm_up_requests, a.warm_up_signins, a.warm_up_start_rss / 1024,
              a.samples.front().rss_anon / 1024);
  std::printf("  %8s %12s %8s %6s\n", "s", "RssAnon KiB", "threads", "files");
  for (const Sample& s : a.samples)
    std::printf("  %8.1f %12.0f %8ld %6ld\n", s.seconds, s.rss_anon / 1024, s.threads, s.files);
  long max_threads = 0, max_files = 0;
  for (const Sample& s : a.samples)
    if (s.seconds > base->seconds) {
      max_threads = std::max(max_threads, s.threads);
      max_files = std::max(max_files, s.files);
    }
  const double growth = rss_before > 0 ? (rss_after - rss_before) * 100.0 / rss_before : 0;
  ok &= no_failures(a);
  if (max_threads > base_threads || max_files > base_files) {
    std::printf("  threads %ld -> %ld, open files %ld -> %ld: MISSED (no growth allowed)\n", base_threads,
                max_threads, base_files, max_files);
    for (const Sample& s : a.samples)
      if (s.files == max_files) {
        std::printf("  open at %.0f s:", s.seconds);
        for (const std::string& f : s.open) std::printf(" [%s]", f.c_str());
        std::printf("\n  open at %.0f s:", base->seconds);
        for (const std::string& f : base->open) std::printf(" [%s]", f.c_str());
        std::printf("\n");
        break;
      }
    ok = false;
  }
  const bool growth_ok = growth <= kGrowthLimitPercent;
  ok &= growth_ok;

  // --- A sign-in every 10 requests ------------------------------------------
  RunOptions frequent;
  frequent.signins = signins;
  RunResult b = runner.run(frequent);
  double per_signin = 0;
  if (!b.started) {
    std::printf("sign-in run: the first sign-in failed\n");
    ok = false;
  } else {
    // Past the first third: the caches of the account are full by then.
    std::vector<double> x, y;
    for (const Sample& s : b.samples)
      if (s.signins >= signins / 3) {
        x.push_back(static_cast<double>(s.signins));
        y.push_back(s.rss_anon);
      }
    per_signin = slope(x, y);
    std::printf("sign-in run: %ld requests, %ld sign-ins, RssAnon %.0f KiB -> %.0f KiB\n", b.requests, b.signins,
                b.samples.front().rss_anon / 1024, b.samples.back().rss_anon / 1024);
    std::printf("  sign-ins:RssAnon KiB");
    for (std::size_t i = 0; i < b.samples.size(); i += 4)
      std::printf(" %ld:%.0f", b.samples[i].signins, b.samples[i].rss_anon / 1024);
    std::printf("\n");
    ok &= no_failures(b);
    ok &= bench::check("RssAnon per sign-in (slope)", per_signin, kBytesPerSigninLimit, "B");
  }

  std::printf("soak: RssAnon %.0f KiB -> %.0f KiB after a %.0f s warm-up and the first %.0f s, growth %.2f %% (limit %.0f %%) "
              "%s; %.0f B per sign-in (target <= %.0f)%s\n",
              rss_before / 1024, rss_after / 1024, a.warm_up_seconds, settle, growth, kGrowthLimitPercent,
              growth_ok ? "ok" : "MISSED", per_signin, kBytesPerSigninLimit, ok ? "" : " FAIL");
  return ok ? 0 : 1;
}
