// The HTTP frame of postwarden: one cpp-httplib server whose catch-all
// handlers feed our own router, wrapped in the service's layers (request
// numbering and REQ/RES lines, identity and timing headers, host and origin
// checks, CORS, failure answers).
//
// Typical use (start-up):
//   postwarden::http::Frame frame({.bind_host = "127.0.0.1", .port = 8009});
//   auto api = frame.router().group("/api");
//   api.get("/things/{id}", [](const http::Request& req) {
//     return http::Response::json({{"id", req.path_param("id")}});
//   });
//   if (!frame.bind(&error)) ...;
//   frame.run();            // blocks until stop() from another thread
//
// Handlers run on worker threads; they report their own failures by throwing
// HttpError (answered {"detail": ...}) or ValidationError (422). Anything else
// that escapes a handler is an unexpected failure and becomes 500.
#pragma once

#include <httplib.h>

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// The frame's names live in an inline namespace: `http::Request` reads as
// before, but the symbols cannot collide with other code that also uses
// the namespace postwarden::http.
namespace postwarden::http::inline server {

using Json = nlohmann::json;

// Origins of the desktop program's web view; shared with the desktop shell.
inline constexpr std::string_view kWebViewSchemeOrigin = "ostrafen://localhost";
inline constexpr std::string_view kWebViewHttpOrigin = "http://ostrafen.localhost";
inline constexpr std::string_view kWebViewHttpsOrigin = "https://ostrafen.localhost";

// The one JSON writer of every reply: invalid UTF-8 is replaced, never thrown.
std::string dump_json(const Json& value);

// The allowed-origin rule (exact, case-sensitive; empty is not allowed).
bool is_allowed_origin(std::string_view origin);

// Percent-decodes one path segment or query component ("+" stays "+" unless
// plus_as_space). Malformed escapes are kept as written.
std::string percent_decode(std::string_view text, bool plus_as_space = false);

struct Request {
  std::string method;       // as sent, e.g. "GET"; HEAD requests keep "HEAD"
  std::string target;       // raw request target, query included
  std::string raw_path;     // target before "?", still percent-encoded
  std::string path;         // raw_path percent-decoded (for logs)
  std::string query;        // raw text after "?", empty when none
  httplib::Headers headers; // case-insensitive multimap
  std::string body;
  std::string remote_addr;
  // Filled by the router: {name} segments of the matched pattern, decoded.
  std::map<std::string, std::string> path_params;
  // Decoded query items in the order sent ("+" is a blank).
  std::vector<std::pair<std::string, std::string>> query_items;

  bool has_header(std::string_view name) const;
  std::string header(std::string_view name) const;  // "" when absent
  std::optional<std::string> query_param(std::string_view name) const;  // first value
  std::vector<std::string> query_params(std::string_view name) const;   // all values
  std::optional<std::string> cookie(std::string_view name) const;
  std::string path_param(std::string_view name) const;  // "" when absent
};

struct Response {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json(const Json& value, int status = 200);
  // {"detail": text}
  static Response detail(int status, std::string_view text);
  static Response bytes(std::string data, std::string content_type, int status = 200);
  static Response empty(int status);  // no body, no content type

  void set_header(std::string name, std::string value);  // replaces (case-insensitive)
  void add_header(std::string name, std::string value);  // appends (Set-Cookie)
  void remove_header(std::string_view name);
  std::string header(std::string_view name) const;       // "" when absent
  bool has_header(std::string_view name) const;
};

// A route's own failure: answered with `status` and {"detail": detail}.
class HttpError : public std::runtime_error {
 public:
  HttpError(int status, Json detail,
            std::vector<std::pair<std::string, std::string>> headers = {});
  int status() const { return status_; }
  const Json& detail() const { return detail_; }
  const std::vector<std::pair<std::string, std::string>>& headers() const { return headers_; }

 private:
  int status_;
  Json detail_;
  std::vector<std::pair<std::string, std::string>> headers_;
};

// One validation item of a 422 answer.
struct Issue {
  std::string type;
  Json loc;  // array, starting with "body", "query" or "path"
  std::string msg;
  Json input;
};

// A request that does not fit its record: 422 {"detail": [items]}.
class ValidationError : public std::runtime_error {
 public:
  explicit ValidationError(std::vector<Issue> issues);
  const std::vector<Issue>& issues() const { return issues_; }
  Json to_json() const;

 private:
  std::vector<Issue> issues_;
};

using Handler = std::function<Response(const Request&)>;

class Router;

// Routes registered below a common prefix. Copyable; refers to its router.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix);
  RouteGroup& add(std::string_view method, std::string_view pattern, Handler handler);
  RouteGroup& get(std::string_view pattern, Handler handler);
  RouteGroup& post(std::string_view pattern, Handler handler);
  RouteGroup& put(std::string_view pattern, Handler handler);
  RouteGroup& patch(std::string_view pattern, Handler handler);
  RouteGroup& del(std::string_view pattern, Handler handler);
  RouteGroup group(std::string_view prefix) const;
  const std::string& prefix() const { return prefix_; }

 private:
  Router* router_;
  std::string prefix_;
};

// Matches raw targets segment by segment: literal segments compare against
// the percent-decoded segment, "{name}" takes any one non-empty segment.
// The first route (in registration order) whose path and method fit wins;
// a path that fits only with other methods is 405, none at all is 404.
// HEAD is served by GET routes.
class Router {
 public:
  enum class Outcome { Found, NotFound, MethodNotAllowed };
  struct Match {
    Outcome outcome = Outcome::NotFound;
    const Handler* handler = nullptr;
    std::map<std::string, std::string> params;
  };

  void add(std::string_view method, std::string_view pattern, Handler handler);
  RouteGroup group(std::string_view prefix) { return RouteGroup(*this, std::string(prefix)); }
  Match match(std::string_view method, std::string_view raw_path) const;

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;  // literal text, or "{name}"
    Handler handler;
  };
  std::vector<Route> routes_;
};

// Recognises the Google insufficient-scope failure among an exception and
// its causes. Absent until the Gmail client provides it.
using ScopeErrorRecognizer = std::function<bool(std::exception_ptr)>;

struct FrameOptions {
  std::string bind_host = "127.0.0.1";
  int port = 8009;  // 0 picks a free port (tests)
  ScopeErrorRecognizer scope_error_recognizer;
  std::size_t max_threads = 64;
};

class Frame {
 public:
  explicit Frame(FrameOptions options);
  ~Frame();
  Frame(const Frame&) = delete;
  Frame& operator=(const Frame&) = delete;

  Router& router() { return router_; }
  void set_scope_error_recognizer(ScopeErrorRecognizer recognizer);

  // Binds the listening socket; on failure fills *error and returns false.
  bool bind(std::string* error = nullptr);
  // The bound port (the configured one before bind).
  int port() const { return port_.load(); }
  const FrameOptions& options() const { return options_; }

  // Serves on the calling thread until stop(); returns once running requests
  // have finished. Binds first when bind() was not called.
  bool run();
  // Binds and serves on a thread of its own (tests); false when binding fails.
  bool start(std::string* error = nullptr);
  // Graceful stop: no new connections, running requests finish. Callable
  // from any thread, more than once. When start() was used, also joins.
  void stop();

  // Runs one request through every layer (used by the HTTP handlers; tests
  // may call it directly).
  Response handle(Request request);

  // How many requests reached the timing layer so far.
  std::uint64_t request_count() const { return counter_.load(); }

 private:
  struct Impl;
  Response timed(Request& request);
  bool host_allowed(const Request& request) const;
  Response with_cors_fallback(Request& request);
  Response inner(Request& request);
  Response route(Request& request);
  void apply_cors_headers(Response& response, const std::string& origin,
                          const std::optional<std::string>& requested_headers) const;
  std::string full_url(const Request& request) const;

  FrameOptions options_;
  Router router_;
  std::atomic<int> port_;
  std::atomic<std::uint64_t> counter_{0};
  std::unique_ptr<Impl> impl_;
};

}  // namespace postwarden::http::inline server
