// One page of 25 previews from a 5,000-message INBOX on a private Dovecot:
// the client (caches cleared, connection reused) against a bare OpenSSL loop
// sending the same two commands; then the two cached paths, which must not
// touch the wire. Prints ratio=<x> last; --check X exits 1 above X or when a
// cached budget is missed (default X = 1.5).
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "fixtures/mail_servers.h"
#include "imap_service/imap_service.h"
#include "imap_service/imap_wire.h"
#include "logging/logging.h"
#include "support/memory_credential_store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kMessages = 5000;
constexpr int kRuns = 50;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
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

// The yardstick: blocking OpenSSL, no parsing beyond finding the tagged OK.
class BareClient {
 public:
  BareClient(int port, const std::string& user, const std::string& password) {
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
    read_until("* OK");
    run("LOGIN \"" + user + "\" \"" + password + "\"");
    run("EXAMINE INBOX");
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
    read_until(tag + " OK");
  }

 private:
  void read_until(const std::string& marker) {
    buffer_.clear();
    char chunk[65536];
    for (;;) {
      std::size_t at = buffer_.rfind(marker);
      if (at != std::string::npos && (at == 0 || buffer_[at - 1] == '\n') && buffer_.find("\r\n", at) != std::string::npos)
        return;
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

}  // namespace

int main(int argc, char** argv) {
  double limit = 1.5;
  for (int i = 1; i < argc; ++i)
    if (std::string(argv[i]) == "--check" && i + 1 < argc) limit = std::atof(argv[++i]);

  using namespace postwarden;
  log::set_sink([](std::string_view) {});
  std::string pattern = (std::filesystem::temp_directory_path() / "postwarden-bench-imap-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const std::filesystem::path dir = pattern;
  config::Settings settings;
  settings.data_root = dir;
  settings.db_path = dir / "email_client.db";
  settings.secret_key = "bench";
  config::set_current_for_tests(settings);
  credential_store::set_system_for_tests(std::make_shared<testing::MemoryCredentialStore>());

  int status = 0;
  {
    testing::DovecotServer server;
    const std::string user = server.add_user("bench");
    server.seed_inbox(user, kMessages, message);
    server.doveadm({"index", "-u", user, "INBOX"});

    ImapService service;
    const std::string sid =
        service.create_session(user, "secret-pw", "other", "127.0.0.1", std::nullopt, server.imaps_port());
    std::atomic<int> commands{0};
    imap::set_command_hook([&](const std::string&) { ++commands; });

    BareClient bare(server.imaps_port(), user, "secret-pw");
    std::string uids;
    for (int i = kMessages - 24; i <= kMessages; ++i) uids += (uids.empty() ? "" : ",") + std::to_string(i);
    const std::string fetch = "UID FETCH " + uids + " (UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO DATE)])";

    // Warm both sides: connection, selection, server caches.
    for (int i = 0; i < 5; ++i) {
      bare.run("UID SEARCH ALL");
      bare.run(fetch);
      service.clear_caches();
      if (service.get_messages(sid, "INBOX", 25).messages.size() != 25) {
        std::fprintf(stderr, "page did not hold 25 messages\n");
        return 1;
      }
    }

    std::vector<double> baseline, ours;
    for (int i = 0; i < kRuns; ++i) {
      auto t = Clock::now();
      bare.run("UID SEARCH ALL");
      bare.run(fetch);
      baseline.push_back(ms_since(t));
      service.clear_caches();
      t = Clock::now();
      service.get_messages(sid, "INBOX", 25);
      ours.push_back(ms_since(t));
    }

    // Repeated page: list cache.
    std::vector<double> list_hit;
    service.get_messages(sid, "INBOX", 25);
    commands = 0;
    for (int i = 0; i < kRuns; ++i) {
      auto t = Clock::now();
      service.get_messages(sid, "INBOX", 25);
      list_hit.push_back(ms_since(t));
    }
    const int list_commands = commands.load();

    // New pages whose ids and previews are cached: search and preview caches.
    service.clear_caches();
    service.get_messages(sid, "INBOX", 100);
    commands = 0;
    std::vector<double> preview_hit;
    for (int i = 0; i < kRuns; ++i) {
      auto t = Clock::now();
      service.get_messages(sid, "INBOX", 25, "", std::to_string(i));
      preview_hit.push_back(ms_since(t));
    }
    const int preview_commands = commands.load();
    imap::set_command_hook(nullptr);

    const double base = median(baseline);
    const double mine = median(ours);
    const double ratio = mine / base;
    std::printf("%-44s %10.3f ms\n", "bare OpenSSL search + fetch (median)", base);
    std::printf("%-44s %10.3f ms\n", "get_messages, caches cleared (median)", mine);
    bool ok = true;
    auto check = [&](const char* what, double value, double budget) {
      const bool good = value <= budget;
      std::printf("%-44s %10.3f ms (target <= %.3g) %s\n", what, value, budget, good ? "ok" : "MISSED");
      ok = ok && good;
    };
    check("list-cache hit (median)", median(list_hit), 0.5);
    check("search + preview cache page (median)", median(preview_hit), 1.0);
    std::printf("%-44s %10d %s\n", "commands sent by cached pages", list_commands + preview_commands,
                list_commands + preview_commands == 0 ? "ok" : "MISSED");
    ok = ok && list_commands + preview_commands == 0;
    std::printf("ratio=%.3f\n", ratio);
    if (!ok || ratio > limit) status = 1;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return status;
}
