// In-process stand-in for the public provider settings database: answers
// what each test sets, records every request, can hold a reply back.
#pragma once

#include <chrono>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace mail_basics_test {

class FakeIspdb {
 public:
  struct Seen {
    std::string target;  // raw, as sent on the request line
    std::string user_agent;
    bool accept_encoding = false;
  };
  using Reply = std::function<void(const httplib::Request&, httplib::Response&)>;

  FakeIspdb() {
    server_.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      Reply reply;
      {
        std::unique_lock lock(mu_);
        seen_.push_back({req.target, req.get_header_value("User-Agent"), req.has_header("Accept-Encoding")});
        reply = reply_;
        if (hold_) cv_.wait(lock, [&] { return !hold_; });
      }
      if (reply) reply(req, res);
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the listener runs is lost and join() would wait forever.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  ~FakeIspdb() {
    release();
    server_.stop();
    thread_.join();
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

  void reply_with(Reply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  void reply_xml(std::string body, int status = 200) {
    reply_with([body = std::move(body), status](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/xml");
    });
  }
  // Requests wait until release().
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    cv_.notify_all();
  }
  std::vector<Seen> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  Reply reply_;
  std::vector<Seen> seen_;
};

// A loopback port that nothing listens on.
inline int closed_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace mail_basics_test
