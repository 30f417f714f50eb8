#pragma once
// Loopback stand-in for the remote administration service's description,
// status, metrics and client-sync endpoints. Every request is logged with
// method, path, headers and body (FakeServer); replies can be scripted one
// by one (JSON, a `detail`, empty, plain text, a hang), and the FakeServer
// faults still apply to whole routes.

#include <chrono>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "fakes/fake_server.h"

namespace postwarden::testing {

class AdminSyncFake : public FakeServer {
 public:
  struct Reply {
    Reply(int status = 200, std::string body = {}, std::string content_type = "application/json",
          std::chrono::milliseconds delay = {}, std::string location = {})
        : status(status), body(std::move(body)), content_type(std::move(content_type)), delay(delay),
          location(std::move(location)) {}
    int status;
    std::string body;  // sent as is
    std::string content_type;
    std::chrono::milliseconds delay;
    std::string location;  // a Location header, for redirects
  };

  AdminSyncFake();
  ~AdminSyncFake() override;

  // The mail sign-in status object.
  void set_status(Json status);
  // The next description requests answer these, in order; after them a
  // complete description of the file is answered.
  void queue_analyze(Reply reply);
  // Same for the route key of any client-sync or metrics route, e.g.
  // "POST /api/client-sync/profile".
  void queue(const std::string& route, Reply reply);

 private:
  void answer(const std::string& route, const httplib::Request& req, httplib::Response& res, const Json& fallback);

  std::mutex script_mutex_;
  Json status_;
  std::map<std::string, std::deque<Reply>> queued_;
};

// Serves images for the external download: a PNG, a path ending in "/", a
// file without Content-Type, a 404, a 302 to a file: address and a body
// larger than 32 MiB.
class ImageFake : public FakeServer {
 public:
  ImageFake();
  ~ImageFake() override;
  static std::string png_bytes();
};

}  // namespace postwarden::testing
