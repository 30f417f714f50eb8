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

#include "stoppable_listener.h"

namespace postwarden::fault_testing {

class FixedReplyServer {
 public:
  FixedReplyServer() : thread_([this] { serve(); }) {}
  ~FixedReplyServer() {
    listener_.stop();
    thread_.join();
  }
  void reply(std::string bytes) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(bytes);
  }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(listener_.port()); }

 private:
  void serve() {
    for (;;) {
      const int fd = listener_.accept_next();
      if (fd < 0) return;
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
        pollfd in[2] = {{fd, POLLIN, 0}, {listener_.stop_fd(), POLLIN, 0}};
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
        pollfd wait[2] = {{fd, POLLIN, 0}, {listener_.stop_fd(), POLLIN, 0}};
        ::poll(wait, 2, -1);
      } else {
        (void)!::write(fd, bytes.data(), bytes.size());
      }
      ::close(fd);
      if (listener_.stopped()) return;
    }
  }

  StoppableListener listener_{16};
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
