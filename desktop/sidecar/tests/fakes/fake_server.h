#pragma once
// Base of the loopback fakes of remote services: a cpp-httplib server bound
// to 127.0.0.1 on a free port and served on its own thread until the fake
// is destroyed. Every request is logged and counted per route, and each
// route can be told to fail (status, body, a non-JSON body, a delay).

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace postwarden::testing {

using Json = nlohmann::json;

struct Fault {
  int status = 500;
  std::string body = R"({"error":"injected"})";
  bool non_json = false;  // answer an HTML page instead of body
  std::chrono::milliseconds delay{0};
  bool pass_through = false;  // only delay, then handle normally
  int times = -1;             // how many requests it applies to; -1 = all
};

struct LoggedRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;
  httplib::Params params;

  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A self-signed certificate for 127.0.0.1 and its key, as PEM files.
struct TlsFiles {
  std::filesystem::path cert;
  std::filesystem::path key;
};
TlsFiles make_self_signed_certificate(const std::filesystem::path& dir);

class FakeServer {
 public:
  explicit FakeServer(std::optional<TlsFiles> tls = std::nullopt);
  virtual ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // "http://127.0.0.1:<port>" (https with TLS).
  std::string base() const;
  int port() const { return port_; }

  // Route keys are "METHOD /path", e.g. "POST /token".
  void set_fault(const std::string& route, Fault fault);
  void clear_faults();

  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_to(const std::string& path) const;
  int round_trips(const std::string& route) const;
  int total_round_trips() const;

  // Stops serving (also done by the destructor); idempotent.
  void stop();

 protected:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Registers a handler wrapped in logging, counting and faults.
  void route(const std::string& method, const std::string& path, Handler handler);
  // Binds and starts serving; call at the end of the derived constructor.
  void start();

  static void reply_json(httplib::Response& res, int status, const Json& body);
  static std::optional<std::string> bearer_of(const httplib::Request& req);

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stopped_{false};
  mutable std::mutex mutex_;
  std::vector<LoggedRequest> log_;
  std::map<std::string, int> counts_;
  std::map<std::string, Fault> faults_;
};

// HS256 verification written apart from the service's own code, for the
// fakes that check what the service signs: the payload, or nothing.
std::optional<Json> verify_hs256_independently(const std::string& token, const std::string& key);

}  // namespace postwarden::testing
