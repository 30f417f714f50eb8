// The provider settings lookup against a remote service that fails: a
// server error, a reply that is not XML, a body cut short and no answer at
// all. Each gives its own text for the user within the lookup's time limit.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>

#include "mail_provider/autoconfig.h"

namespace postwarden {
namespace {

using namespace std::chrono_literals;

// A loopback HTTP server that answers every request with fixed bytes, then
// closes; with no bytes it reads the request and never answers until stopped.
class RawHttpServer {
 public:
  RawHttpServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::pipe(stop_);
    thread_ = std::thread([this] { serve(); });
  }
  ~RawHttpServer() {
    (void)!::write(stop_[1], "x", 1);
    thread_.join();
    ::close(listener_);
    ::close(stop_[0]);
    ::close(stop_[1]);
  }
  void reply(std::string bytes) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(bytes);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return;
      int fd = ::accept(listener_, nullptr, nullptr);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      std::string bytes;
      {
        std::lock_guard lock(mutex_);
        bytes = reply_;
      }
      if (bytes.empty()) {
        // No answer: hold the connection until the client gives up or the test ends.
        pollfd wait[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        ::poll(wait, 2, -1);
      } else {
        (void)!::write(fd, bytes.data(), bytes.size());
      }
      ::close(fd);
      if (bytes.empty()) {
        pollfd check{stop_[0], POLLIN, 0};
        if (::poll(&check, 1, 0) > 0) return;
      }
    }
  }

  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::string reply_;
  std::thread thread_;
};

std::string http_reply(const std::string& status, const std::string& body, std::size_t claimed_length) {
  return "HTTP/1.1 " + status + "\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(claimed_length) +
         "\r\nConnection: close\r\n\r\n" + body;
}

TEST(RemoteFaults, SettingsLookupFailuresGiveTheirTextsWithinTheLimit) {
  const std::string doc =
      "<clientConfig><emailProvider><incomingServer type=\"imap\"><hostname>imap.example.com</hostname>"
      "<port>993</port><socketType>SSL</socketType></incomingServer></emailProvider></clientConfig>";
  struct Row {
    const char* name;
    std::string reply;
    std::string message;
  } rows[] = {
      {"server error", http_reply("503 Service Unavailable", "busy", 4), "Settings lookup failed (503)"},
      {"not XML", http_reply("200 OK", "{\"json\": true}", 14), "Could not parse provider settings"},
      {"body cut short", http_reply("200 OK", doc.substr(0, 40), doc.size()),
       "Could not reach mail settings lookup service"},
      {"no answer", "", "Could not reach mail settings lookup service"},
  };
  RawHttpServer server;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    server.reply(row.reply);
    mail_provider::AutoconfigOptions options;
    options.base_url = server.base_url();
    options.timeout_s = 1.0;
    const auto start = std::chrono::steady_clock::now();
    mail_provider::MailAutoconfigResult r = mail_provider::fetch_mail_autoconfig("someone@example.com", options);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message, row.message);
  }
  // The same service answering well again is read as usual.
  server.reply(http_reply("200 OK", doc, doc.size()));
  mail_provider::AutoconfigOptions options;
  options.base_url = server.base_url();
  EXPECT_TRUE(mail_provider::fetch_mail_autoconfig("someone@example.com", options).ok);
}

}  // namespace
}  // namespace postwarden
