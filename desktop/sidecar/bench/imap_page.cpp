// The first page of 25 previews of a big INBOX on a private Dovecot, per
// folder size: the client with its caches cleared (connection reused), a bare
// OpenSSL loop sending the very commands the client sent for that page, and
// the page right after a star or unstar. At 5,000 messages also the two
// cached paths, which must not touch the wire.
// Then the flag changes themselves (star, unstar, read, unread), each beside
// a bare loop sending the same commands, the page after each, a change after
// reading another folder, and the first change of a connection (which opens
// the folder read-write). Those run on a second Dovecot that keeps
// flags in its index: on Maildir the server itself renames the message's
// file and rescans the folder's directory for every change, which no client
// can avoid (its figure is printed beside the page, not judged).
//   bench_imap_page                  sizes 1,000, 5,000, 10,000 and 100,000
//   bench_imap_page --messages N     one size (repeatable)
// Exits 1 when the first page or the page after a flag change at 100,000
// takes more than 20 ms, when the client is more than 1.2 times the bare loop
// at 5,000, when a cached path misses its budget, or when a change at
// 100,000 takes more than 20 ms or more than twice the same change at 1,000.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "fixtures/mail_servers.h"
#include "imap_bench_env.h"
#include "imap_service/imap_service.h"
#include "imap_service/imap_wire.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRatioSize = 5000;
constexpr int kBigSize = 100000;
constexpr double kBigBudgetMs = 20;
constexpr double kRatioLimit = 1.2;
constexpr int kSmallSize = 1000;
constexpr double kChangeGrowthLimit = 2;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// This thread's CPU time.
double cpu_ms() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

std::string message(int i) {
  return "From: Sender " + std::to_string(i % 97) + " <sender" + std::to_string(i % 97) +
         "@example.test>\r\nTo: user@example.test\r\nSubject: Benchmark message number " + std::to_string(i) +
         "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0100\r\nMessage-ID: <" + std::to_string(i) +
         "@example.test>\r\n\r\nBody of message " + std::to_string(i) + ".\r\n";
}

// The yardstick: blocking OpenSSL, no parsing beyond finding the tagged
// line; each byte of a reply is looked at once.
class BareClient {
 public:
  BareClient(int port, const std::string& user, const std::string& password,
             const std::string& selection = "EXAMINE INBOX") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    if (SSL_connect(ssl_) != 1) std::abort();
    read_until_line_starting("* OK");
    run("LOGIN \"" + user + "\" \"" + password + "\"");
    run(selection);
  }
  ~BareClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    ::close(fd_);
  }
  void run(const std::string& command) {
    const std::string tag = "b" + std::to_string(++tag_);
    const std::string line = tag + " " + command + "\r\n";
    SSL_write(ssl_, line.data(), static_cast<int>(line.size()));
    read_until_line_starting(tag + " ");
  }

 private:
  void read_until_line_starting(const std::string& marker) {
    buffer_.clear();
    std::size_t line_start = 0;
    char chunk[65536];
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n', line_start)) != std::string::npos; line_start = nl + 1)
        if (buffer_.compare(line_start, marker.size(), marker) == 0) return;
      int n = SSL_read(ssl_, chunk, sizeof chunk);
      if (n <= 0) std::abort();
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }
  int fd_;
  SSL_CTX* ctx_;
  SSL* ssl_;
  std::string buffer_;
  int tag_ = 0;
};

// Medians in milliseconds; the CPU times are this thread's own.
struct Figures {
  double first_page = 0;
  double bare = 0;
  double first_page_cpu = 0;
  double bare_cpu = 0;
  double after_flag = 0;
  double flag_change = 0;  // the star or unstar itself
  double bare_flag_change = 0;  // the bare loop sending the same commands
  std::size_t commands = 0;  // sent by one uncached first page
};

enum Change { kStar, kUnstar, kRead, kUnread, kChangeKinds };
const char* const kChangeNames[kChangeKinds] = {"star", "unstar", "read", "unread"};

// Medians in milliseconds, on the index-only store.
struct ChangeFigures {
  double change[kChangeKinds] = {};
  double bare[kChangeKinds] = {};
  double after = 0;         // the page after any change
  double after_other = 0;   // a change after reading another folder and this one
  double first = 0;         // the first change of a connection, after a read-only page
};

// The flag changes on a Dovecot whose own flag change is flat in the folder
// size, so that what grows is the client's.
class ChangeBench {
 public:
  ~ChangeBench() { postwarden::imap::set_command_hook(nullptr); }

  bool measure(int size, ChangeFigures& out) {
    using namespace postwarden;
    const std::string user = server_.add_user("change" + std::to_string(size));
    const auto seeding = Clock::now();
    server_.seed_inbox(user, size, message);
    server_.doveadm({"index", "-u", user, "INBOX"});
    std::printf("-- flag changes, %d messages, flags kept in the index (seeded in %.1f s)\n", size,
                ms_since(seeding) / 1000);

    ImapService service;
    const std::string sid =
        service.create_session(user, "secret-pw", "other", "127.0.0.1", std::nullopt, server_.imaps_port());
    const int runs = size >= kBigSize ? 100 : 200;
    const std::string newest = service.get_messages(sid, "INBOX", 25).messages.front().id;
    // Seeded messages are seen: unread comes first in its pair.
    const Change pairs[2][2] = {{kStar, kUnstar}, {kUnread, kRead}};

    // The commands of one change of each kind, once the folder is open
    // read-write: the bare loop sends the same.
    for (const auto& pair : pairs)
      for (Change c : pair)
        if (!apply(service, sid, newest, c)) return false;
    std::vector<std::string> sent[kChangeKinds];
    for (const auto& pair : pairs)
      for (Change c : pair) {
        std::vector<std::string> lines;
        postwarden::imap::set_command_hook([&lines](const std::string& line) { lines.push_back(line); });
        apply(service, sid, newest, c);
        postwarden::imap::set_command_hook(nullptr);
        sent[c] = std::move(lines);
      }
    BareClient bare(server_.imaps_port(), user, "secret-pw", "SELECT INBOX");

    std::vector<double> changes[kChangeKinds], bares[kChangeKinds], after;
    for (const auto& pair : pairs)
      for (int i = 0; i < runs; ++i) {
        const Change c = pair[i % 2];
        auto t = Clock::now();
        for (const auto& line : sent[c]) bare.run(line);
        bares[c].push_back(ms_since(t));
        t = Clock::now();
        if (!apply(service, sid, newest, c)) return false;
        changes[c].push_back(ms_since(t));
        t = Clock::now();
        const SharedPagePtr listed = service.get_messages_shared(sid, "INBOX", 25, "", std::nullopt);
        after.push_back(ms_since(t));
        if (!shows(listed->page(), size, c)) return false;
      }
    for (int c = 0; c < kChangeKinds; ++c) {
      out.change[c] = median(changes[c]);
      out.bare[c] = median(bares[c]);
    }
    out.after = median(after);

    // Another folder read, then this one read again, then a star.
    std::vector<double> other, first;
    for (int i = 0; i < 20; ++i) {
      service.clear_caches();
      service.get_messages(sid, "Sent", 25);
      service.clear_caches();
      service.get_messages(sid, "INBOX", 25);
      const auto t = Clock::now();
      if (!apply(service, sid, newest, i % 2 ? kUnstar : kStar)) return false;
      other.push_back(ms_since(t));
    }
    // A new connection reads the folder read-only: its first change there
    // opens it read-write.
    for (int i = 0; i < 20; ++i) {
      service.close_connection(sid);
      service.clear_caches();
      service.get_messages(sid, "INBOX", 25);
      const auto t = Clock::now();
      if (!apply(service, sid, newest, i % 2 ? kUnstar : kStar)) return false;
      first.push_back(ms_since(t));
    }
    out.after_other = median(other);
    out.first = median(first);
    return true;
  }

 private:
  static bool apply(postwarden::ImapService& service, const std::string& sid, const std::string& id, Change c) {
    bool ok = false;
    switch (c) {
      case kStar: ok = service.star_message(sid, id, "INBOX"); break;
      case kUnstar: ok = service.unstar_message(sid, id, "INBOX"); break;
      case kRead: ok = service.mark_as_read(sid, id, "INBOX"); break;
      case kUnread: ok = service.mark_as_unread(sid, id, "INBOX"); break;
      case kChangeKinds: break;
    }
    if (!ok) std::fprintf(stderr, "the %s change failed\n", kChangeNames[c]);
    return ok;
  }

  // The page after a change shows it on its newest message.
  static bool shows(const postwarden::MessagePage& page, int size, Change c) {
    bool ok = page.messages.size() == 25 && page.result_size_estimate == size;
    if (ok) {
      const postwarden::MailMessage& m = page.messages.front();
      ok = m.subject == "Benchmark message number " + std::to_string(size) &&
           (c == kStar || c == kUnstar ? m.is_starred == (c == kStar) : m.is_unread == (c == kUnread));
    }
    if (!ok) std::fprintf(stderr, "the page after the %s change is wrong\n", kChangeNames[c]);
    return ok;
  }

  postwarden::testing::DovecotServer server_{{.one_process = true, .mdbox = true}};
};

class Bench {
 public:
  ~Bench() { watch(false); }

  // Seeds a user with `size` messages and measures; false on a wrong page.
  bool measure(int size, Figures& out, bool cached_paths, bool& cached_ok) {
    using namespace postwarden;
    const std::string user = server_.add_user("bench" + std::to_string(size));
    const auto seeding = Clock::now();
    server_.seed_inbox(user, size, message);
    server_.doveadm({"index", "-u", user, "INBOX"});
    std::printf("-- %d messages (seeded in %.1f s)\n", size, ms_since(seeding) / 1000);

    ImapService service;
    const std::string sid =
        service.create_session(user, "secret-pw", "other", "127.0.0.1", std::nullopt, server_.imaps_port());
    // Many runs: the medians must hold on a busy machine too.
    const int runs = size >= kBigSize ? 100 : 200;

    // Warm both sides (connection, selection, server caches) and learn the
    // commands of one uncached page: the yardstick sends the same.
    for (int i = 0; i < 5; ++i) {
      service.clear_caches();
      if (!page_is_newest(service.get_messages(sid, "INBOX", 25), size)) return false;
    }
    service.clear_caches();
    {
      std::lock_guard lock(mutex_);
      recorded_.clear();
      recording_ = true;
    }
    watch(true);
    page(service, sid);
    watch(false);
    std::vector<std::string> page_commands;
    {
      std::lock_guard lock(mutex_);
      recording_ = false;
      page_commands.swap(recorded_);
    }
    out.commands = page_commands.size();
    BareClient bare(server_.imaps_port(), user, "secret-pw");
    for (int i = 0; i < 5; ++i)
      for (const auto& c : page_commands) bare.run(c);

    std::vector<double> baseline, ours, baseline_cpu, ours_cpu;
    for (int i = 0; i < runs; ++i) {
      double cpu = cpu_ms();
      auto t = Clock::now();
      for (const auto& c : page_commands) bare.run(c);
      baseline.push_back(ms_since(t));
      baseline_cpu.push_back(cpu_ms() - cpu);
      service.clear_caches();
      cpu = cpu_ms();
      t = Clock::now();
      page(service, sid);
      ours.push_back(ms_since(t));
      ours_cpu.push_back(cpu_ms() - cpu);
    }
    out.first_page = median(ours);
    out.bare = median(baseline);
    out.first_page_cpu = median(ours_cpu);
    out.bare_cpu = median(baseline_cpu);

    // A star or unstar of the newest message, then the first page again.
    const std::string newest = service.get_messages(sid, "INBOX", 25).messages.front().id;
    std::vector<double> after, changes;
    for (int i = 0; i < runs + 1; ++i) {
      const bool star = i % 2 == 0;
      auto t = Clock::now();
      if (!(star ? service.star_message(sid, newest, "INBOX") : service.unstar_message(sid, newest, "INBOX"))) {
        std::fprintf(stderr, "the flag change failed\n");
        return false;
      }
      if (i > 0) changes.push_back(ms_since(t));
      t = Clock::now();
      const postwarden::SharedPagePtr listed = page(service, sid);
      const double took = ms_since(t);
      if (!page_is_newest(listed->page(), size) || listed->page().messages.front().is_starred != star) {
        std::fprintf(stderr, "the page after the flag change is wrong\n");
        return false;
      }
      if (i > 0) after.push_back(took);  // the first may select the folder read-write
    }
    out.after_flag = median(after);
    out.flag_change = median(changes);

    // The same changes from the bare loop: on Maildir their cost is the
    // server's, whoever sends them.
    std::vector<std::string> sent[2];
    for (int k = 0; k < 2; ++k) {
      postwarden::imap::set_command_hook([&sent, k](const std::string& line) { sent[k].push_back(line); });
      const bool done = k == 0 ? service.unstar_message(sid, newest, "INBOX") : service.star_message(sid, newest, "INBOX");
      postwarden::imap::set_command_hook(nullptr);
      if (!done) return false;
    }
    BareClient changer(server_.imaps_port(), user, "secret-pw", "SELECT INBOX");
    std::vector<double> bare_changes;
    for (int i = 0; i < 20; ++i) {
      const auto t = Clock::now();
      for (const auto& line : sent[i % 2]) changer.run(line);
      bare_changes.push_back(ms_since(t));
    }
    out.bare_flag_change = median(bare_changes);

    if (cached_paths) cached_ok = check_cached_paths(service, sid);
    return true;
  }

 private:
  // The command hook costs time of its own: it is set only while commands
  // are counted or recorded.
  void watch(bool on) {
    if (!on) {
      postwarden::imap::set_command_hook(nullptr);
      return;
    }
    postwarden::imap::set_command_hook([this](const std::string& line) {
      ++commands_;
      std::lock_guard lock(mutex_);
      if (recording_) recorded_.push_back(line);
    });
  }

  // The first page as the routes take it: the listed page itself, no copy.
  static postwarden::SharedPagePtr page(postwarden::ImapService& service, const std::string& sid) {
    return service.get_messages_shared(sid, "INBOX", 25, "", std::nullopt);
  }

  static bool page_is_newest(const postwarden::MessagePage& page, int size) {
    const bool ok = page.messages.size() == 25 && page.result_size_estimate == size &&
                    page.messages.front().subject == "Benchmark message number " + std::to_string(size);
    if (!ok) std::fprintf(stderr, "the page is not the newest 25 of %d\n", size);
    return ok;
  }

  bool check_cached_paths(postwarden::ImapService& service, const std::string& sid) {
    constexpr int kRuns = 50;
    watch(true);
    // Repeated page: list cache.
    std::vector<double> list_hit;
    service.clear_caches();
    service.get_messages(sid, "INBOX", 25);
    commands_ = 0;
    for (int i = 0; i < kRuns; ++i) {
      auto t = Clock::now();
      page(service, sid);
      list_hit.push_back(ms_since(t));
    }
    const int list_commands = commands_.load();

    // New pages whose ids and previews are cached: search and preview caches.
    service.clear_caches();
    service.get_messages(sid, "INBOX", 100);
    commands_ = 0;
    std::vector<double> preview_hit;
    for (int i = 0; i < kRuns; ++i) {
      auto t = Clock::now();
      service.get_messages_shared(sid, "INBOX", 25, "", std::to_string(i));
      preview_hit.push_back(ms_since(t));
    }
    const int preview_commands = commands_.load();

    watch(false);
    bool ok = true;
    auto check = [&](const char* what, double value, double budget) {
      const bool good = value <= budget;
      std::printf("  %-40s %9.3f ms (target <= %.3g) %s\n", what, value, budget, good ? "ok" : "MISSED");
      ok = ok && good;
    };
    check("list-cache hit (median)", median(list_hit), 0.5);
    check("search + preview cache page (median)", median(preview_hit), 1.0);
    std::printf("  %-40s %9d %s\n", "commands sent by cached pages", list_commands + preview_commands,
                list_commands + preview_commands == 0 ? "ok" : "MISSED");
    return ok && list_commands + preview_commands == 0;
  }

  // The client's connection and the bare loop's share the server's
  // processes: on separate ones, two identical loops differed by up to 25 %.
  postwarden::testing::DovecotServer server_{{.one_process = true}};
  std::atomic<int> commands_{0};
  std::mutex mutex_;
  bool recording_ = false;
  std::vector<std::string> recorded_;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--messages" && i + 1 < argc) {
      sizes.push_back(std::atoi(argv[++i]));
    } else {
      std::fprintf(stderr, "usage: %s [--messages N]...\n", argv[0]);
      return 2;
    }
  }
  if (sizes.empty()) sizes = {1000, kRatioSize, 10000, kBigSize};
  for (int size : sizes)
    if (size < 25) {
      std::fprintf(stderr, "--messages needs at least 25\n");
      return 2;
    }

  using namespace postwarden;
  bench::ImapBenchEnv env("imap");

  bool ok = true;
  std::map<int, Figures> figures;
  {
    Bench bench;
    for (int size : sizes) {
      Figures f;
      bool cached_ok = true;
      if (!bench.measure(size, f, size == kRatioSize, cached_ok)) {
        ok = false;
        break;
      }
      ok = ok && cached_ok;
      figures[size] = f;
      const double ratio = f.first_page / f.bare;
      std::printf("  %-40s %9.3f ms\n", "first page, caches cleared (median)", f.first_page);
      std::printf("  %-40s %9.3f ms (%zu commands)\n", "bare loop, same commands (median)", f.bare, f.commands);
      std::printf("  %-40s %9.3f ms / %.3f ms\n", "CPU of the page / of the bare loop", f.first_page_cpu, f.bare_cpu);
      std::printf("  %-40s %9.3f\n", "ratio to the bare loop", ratio);
      std::printf("  %-40s %9.3f ms (bare loop %.3f ms: Maildir's own cost, not judged)\n",
                  "star or unstar itself (median)", f.flag_change, f.bare_flag_change);
      std::printf("  %-40s %9.3f ms\n", "page after a star or unstar (median)", f.after_flag);
      if (size == kBigSize) {
        const bool first_ok = f.first_page <= kBigBudgetMs;
        const bool flag_ok = f.after_flag <= kBigBudgetMs;
        std::printf("  first page target <= %.0f ms %s; page after a flag change target <= %.0f ms %s\n",
                    kBigBudgetMs, first_ok ? "ok" : "MISSED", kBigBudgetMs, flag_ok ? "ok" : "MISSED");
        ok = ok && first_ok && flag_ok;
      }
      if (size == kRatioSize) {
        const bool ratio_ok = ratio <= kRatioLimit;
        std::printf("  ratio target <= %.2f %s\n", kRatioLimit, ratio_ok ? "ok" : "MISSED");
        ok = ok && ratio_ok;
      }
    }
  }
  if (figures.count(kBigSize) && figures.count(1000))
    std::printf("page(100000)/page(1000) = %.2f\n", figures[kBigSize].first_page / figures[1000].first_page);

  std::map<int, ChangeFigures> changes;
  if (ok) {
    ChangeBench bench;
    for (int size : sizes) {
      ChangeFigures f;
      if (!bench.measure(size, f)) {
        ok = false;
        break;
      }
      changes[size] = f;
      for (int c = 0; c < kChangeKinds; ++c)
        std::printf("  %-40s %9.3f ms (bare loop %.3f ms)\n", (std::string(kChangeNames[c]) + " itself (median)").c_str(),
                    f.change[c], f.bare[c]);
      std::printf("  %-40s %9.3f ms\n", "page after a change (median)", f.after);
      std::printf("  %-40s %9.3f ms\n", "change after reading another folder", f.after_other);
      std::printf("  %-40s %9.3f ms (once per connection and folder)\n", "first change after a read-only page",
                  f.first);
      if (size == kBigSize) {
        for (int c = 0; c < kChangeKinds; ++c) {
          const bool good = f.change[c] <= kBigBudgetMs;
          std::printf("  %s target <= %.0f ms %s\n", kChangeNames[c], kBigBudgetMs, good ? "ok" : "MISSED");
          ok = ok && good;
        }
        const bool after_ok = f.after <= kBigBudgetMs;
        std::printf("  page after a change target <= %.0f ms %s\n", kBigBudgetMs, after_ok ? "ok" : "MISSED");
        const bool other_ok = f.after_other <= kBigBudgetMs;
        std::printf("  change after reading another folder target <= %.0f ms %s\n", kBigBudgetMs,
                    other_ok ? "ok" : "MISSED");
        ok = ok && after_ok && other_ok;
      }
    }
  }
  if (changes.count(kBigSize) && changes.count(kSmallSize))
    for (int c = 0; c < kChangeKinds; ++c) {
      const double growth = changes[kBigSize].change[c] / changes[kSmallSize].change[c];
      const bool good = growth <= kChangeGrowthLimit;
      std::printf("%s(%d)/%s(%d) = %.2f (target <= %.0f) %s\n", kChangeNames[c], kBigSize, kChangeNames[c],
                  kSmallSize, growth, kChangeGrowthLimit, good ? "ok" : "MISSED");
      ok = ok && good;
    }

  return ok ? 0 : 1;
}
