#pragma once
// A loopback HTTP server that answers every request with fixed bytes, then
// closes; with no bytes it reads the request and holds the connection
// without answering until the client gives up or the server stops.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

namespace postwarden::fault_testing {

class FixedReplyServer {
 public:
  FixedReplyServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listener_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    EXPECT_EQ(::pipe(stop_), 0);
    thread_ = std::thread([this] { serve(); });
  }
  ~FixedReplyServer() {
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
  bool stopping() const {
    pollfd check{stop_[0], POLLIN, 0};
    return ::poll(&check, 1, 0) > 0;
  }
  void serve() {
    for (;;) {
      pollfd fds[2] = {{listener_, POLLIN, 0}, {stop_[0], POLLIN, 0}};
      ::poll(fds, 2, -1);
      if (fds[1].revents) return;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::string request;
      char buf[4096];
      // Headers, then the body its length announces.
      for (;;) {
        const auto end = request.find("\r\n\r\n");
        if (end != std::string::npos) {
          std::size_t length = 0;
          auto at = request.find("Content-Length:");
          if (at == std::string::npos) at = request.find("content-length:");
          if (at != std::string::npos && at < end) length = std::stoul(request.substr(at + 15));
          if (request.size() >= end + 4 + length) break;
        }
        pollfd in[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        ::poll(in, 2, -1);
        if (in[1].revents) break;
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
        pollfd wait[2] = {{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        ::poll(wait, 2, -1);
      } else {
        (void)!::write(fd, bytes.data(), bytes.size());
      }
      ::close(fd);
      if (stopping()) return;
    }
  }

  int listener_ = -1;
  int port_ = 0;
  int stop_[2] = {-1, -1};
  std::mutex mutex_;
  std::string reply_;
  std::thread thread_;
};

// A whole HTTP answer whose Content-Length may claim more than the body.
inline std::string http_reply(const std::string& status, const std::string& body, std::size_t claimed_length,
                              const std::string& type = "application/json") {
  return "HTTP/1.1 " + status + "\r\nContent-Type: " + type + "\r\nContent-Length: " +
         std::to_string(claimed_length) + "\r\nConnection: close\r\n\r\n" + body;
}

}  // namespace postwarden::fault_testing
