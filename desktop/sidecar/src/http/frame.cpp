/*
 * Serves HTTP on cpp-httplib, but sends requests through one catch-all handler instead of the
 * library's own routes. The library's request becomes a Request, which handle() passes down
 * through timed(), with_cors_fallback(), inner() and route() to a registered handler; the Response
 * returns the same way and gains headers. HttpError and ValidationError become replies in route(),
 * other handler failures in the CORS layer, and failures of the layers themselves in handle().
 * Routes are read without a lock, so they must be registered before serving starts. bind(), run()
 * and stop() coordinate through the mutex and flags in Impl.
 */
#include "http/frame.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <thread>

#include <sys/socket.h>

#include "http/request_log.h"
#include "logging/logging.h"
#include "text_util.h"

namespace postwarden::http::inline server {

namespace {

constexpr std::string_view kLogger = "main";

// The casts to unsigned char matter: std::tolower is undefined for negative values, which a plain
// char holding a non-ASCII byte can have.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Empty text counts as no number, so callers that accept a missing port must test for that
// themselves.
bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Drops one leading slash and keeps empty segments, so a trailing slash is significant: "/a/b"
// gives "a","b" while "/a/b/" gives "a","b","". Both "" and "/" give a single empty segment.
// Patterns and request paths go through this same split, so they compare alike.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  if (!path.empty() && path[0] == '/') start = 1;
  // The <= lets a final empty segment through: for "/a/" start reaches 3, equal to the size, and
  // one more "" is added before start moves past the end.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A name of at least one character is required between the braces; "{}" is matched as literal
// text.
bool is_param_segment(const std::string& segment) {
  return segment.size() > 2 && segment.front() == '{' && segment.back() == '}';
}

// A thread pool that starts small and adds a worker whenever every worker is
// busy, up to a cap; a fixed pool of the full size costs start-up time.
class GrowingTaskQueue : public httplib::TaskQueue {
 public:
  // A cap of 0 is raised to 1, since a pool without workers would never run a job. The lock is
  // held while spawning, so the new threads wait at the mutex in work() until the constructor is
  // done with workers_.
  GrowingTaskQueue(std::size_t initial, std::size_t cap) : cap_(std::max<std::size_t>(cap, 1)) {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < std::min(initial, cap_); ++i) spawn_locked();
  }
  ~GrowingTaskQueue() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back(std::move(fn));
      // idle_ still counts workers that were notified but have not yet taken the lock, so it is
      // compared with the number of queued jobs, not with zero. With 4 idle workers and 5 jobs
      // queued before one wakes, 5 > 4 adds a fifth worker.
      if (jobs_.size() > idle_ && workers_.size() < cap_) spawn_locked();
    }
    cv_.notify_one();
  }

  void shutdown() override {
    {
      std::lock_guard lock(mutex_);
      // A second call returns at once, which lets the destructor run after the server has already
      // shut the queue down.
      if (shutdown_) return;
      shutdown_ = true;
    }
    cv_.notify_all();
    // Workers are only added under the lock and never after shutdown_.
    for (auto& worker : workers_) {
      // Joining happens without the lock, because the workers need it to drain the queue and
      // leave. A worker must not call shutdown() itself, as it would wait for its own end.
      if (worker.joinable()) worker.join();
    }
  }

 private:
  // The caller must hold mutex_, which guards workers_.
  void spawn_locked() {
    workers_.emplace_back([this] { work(); });
  }

  void work() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // Counted under the lock even when a job is already waiting; the wait then returns at once
        // and the count drops again before the lock is released.
        ++idle_;
        cv_.wait(lock, [this] { return shutdown_ || !jobs_.empty(); });
        --idle_;
        // Tested after the wait instead of shutdown_, so jobs queued before a shutdown are still
        // run before the workers leave.
        if (jobs_.empty()) return;  // shutting down with nothing left
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      // Runs outside the lock, so a slow request does not hold up enqueue() or the other workers.
      job();
    }
  }

  std::size_t cap_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> workers_;
  std::size_t idle_ = 0;
  bool shutdown_ = false;
};

Json error_500_body(std::string_view what) {
  return Json{{"detail", "Internal Server Error"}, {"error", std::string(what)}};
}

// Rethrowing is the way to get at the type behind an exception_ptr; what is not a std::exception
// has no text to offer.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown error";
  }
}

// One fixed 403 shared by handle() and with_cors_fallback(). The detail is an object with a code,
// so a client can tell this case from other 403 answers without parsing the message.
Response scope_answer() {
  return Response::json(
      Json{{"detail",
            {{"code", "google_calendar_scope_required"},
             {"message",
              "Reconnect Google Calendar in Settings to refresh calendar permissions for this "
              "account."}}}},
      403);
}

// With such a bind address the service can be reached under names it cannot list, so
// host_allowed() skips the name check. An empty bind host counts as a wildcard too.
bool is_wildcard_host(std::string_view host) {
  return host == "0.0.0.0" || host == "::" || host == "[::]" || host.empty();
}

// Host name of a Host header value ("[::1]:8009" -> "[::1]").
std::optional<std::string> host_name(std::string_view value) {
  if (value.empty()) return std::nullopt;
  // A bracketed IPv6 address contains colons itself, so the port is looked for only after the
  // closing bracket.
  if (value.front() == '[') {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = value.substr(close + 1);
    // After the bracket only nothing, a bare ":" or ":" with digits may follow; "[::1]x" is
    // rejected as malformed.
    if (!rest.empty() && !(rest[0] == ':' && (rest.size() == 1 || all_digits(rest.substr(1)))))
      return std::nullopt;
    return lower(value.substr(0, close + 1));
  }
  // The first colon splits name and port: "LocalHost:8009" gives "localhost". An IPv6 address
  // without brackets fails here, since "::1" leaves ":1" as its port, which is not all digits.
  std::size_t colon = value.find(':');
  if (colon != std::string_view::npos) {
    std::string_view port = value.substr(colon + 1);
    if (!port.empty() && !all_digits(port)) return std::nullopt;
    value = value.substr(0, colon);
  }
  // Catches a value that is just a port, such as ":8009".
  if (value.empty()) return std::nullopt;
  return lower(value);
}

// These methods are treated as writes: inner() checks their origin, and the pre-routing handler
// leaves their bodies to the library.
bool is_body_method(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE";
}

}  // namespace

// ---------------------------------------------------------------------------

std::string dump_json(const Json& value) {
  // The replace handler turns invalid UTF-8 into U+FFFD; the default would throw, and these dumps
  // also build error replies from exception texts. Indent -1 gives compact output on one line.
  return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Decides both which origins may read replies and which may send writes. The comparison is exact
// and case-sensitive, and no origin at all is not an allowed one.
bool is_allowed_origin(std::string_view origin) {
  if (origin.empty()) return false;
  if (origin == kWebViewSchemeOrigin || origin == kWebViewHttpOrigin ||
      origin == kWebViewHttpsOrigin)
    return true;
  auto host_and_port = [](std::string_view rest, bool port_required) {
    for (std::string_view host : {std::string_view("localhost"), std::string_view("127.0.0.1")}) {
      if (rest.substr(0, host.size()) != host) continue;
      std::string_view tail = rest.substr(host.size());
      if (tail.empty()) return !port_required;
      if (tail[0] == ':' && all_digits(tail.substr(1))) return true;
    }
    return false;
  };
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (origin.substr(0, scheme.size()) == scheme)
      return host_and_port(origin.substr(scheme.size()), false);
  }
  constexpr std::string_view kDevClient = "exp://";
  if (origin.substr(0, kDevClient.size()) == kDevClient)
    return host_and_port(origin.substr(kDevClient.size()), true);
  return false;
}

// Decodes in a single pass, so "%2541" becomes "%41" and not "A". The result can hold arbitrary
// bytes, valid UTF-8 or not.
std::string percent_decode(std::string_view text, bool plus_as_space) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // Both digits must lie inside the text: for "%41" the last index 2 is below the size 3, and 4
    // * 16 + 1 gives 65, "A". An incomplete or invalid escape such as "50%" or "%zz" is kept as
    // written.
    if (c == '%' && i + 2 < text.size()) {
      int hi = text::hex_value(text[i + 1]);
      int lo = text::hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

// --- Request ----------------------------------------------------------------

bool Request::has_header(std::string_view name) const {
  return headers.find(std::string(name)) != headers.end();
}

// An absent header and an empty one both give ""; use has_header() where the difference counts, as
// inner() does for Origin.
std::string Request::header(std::string_view name) const {
  auto it = headers.find(std::string(name));
  return it == headers.end() ? std::string() : it->second;
}

// The first occurrence wins. A parameter without a value gives "", and nullopt means it was not
// sent.
std::optional<std::string> Request::query_param(std::string_view name) const {
  for (const auto& [key, value] : query_items) {
    if (key == name) return value;
  }
  return std::nullopt;
}

std::vector<std::string> Request::query_params(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [key, value] : query_items) {
    if (key == name) out.push_back(value);
  }
  return out;
}

std::optional<std::string> Request::cookie(std::string_view name) const {
  // A request may carry several Cookie headers; they are searched in turn and the first cookie
  // with the name wins.
  auto range = headers.equal_range("Cookie");
  for (auto it = range.first; it != range.second; ++it) {
    std::string_view text = it->second;
    while (!text.empty()) {
      std::size_t end = text.find(';');
      std::string_view item = text.substr(0, end);
      // The rest of the header is set aside before the item is examined, so the continue
      // statements below cannot loop on the same item.
      text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
      while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
      while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
      // Only the first "=" separates name and value, so a value with padding such as "abc==" stays
      // whole. Items without "=" are ignored.
      std::size_t eq = item.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view key = item.substr(0, eq);
      while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
      if (key != name) continue;
      std::string_view value = item.substr(eq + 1);
      while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
      // Removes one enclosing pair of quotes; the size test keeps a value that is a single quote
      // character from being cut.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
        value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

std::string Request::path_param(std::string_view name) const {
  auto it = path_params.find(std::string(name));
  return it == path_params.end() ? std::string() : it->second;
}

// --- Response ---------------------------------------------------------------

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = dump_json(value);
  return r;
}

Response Response::detail(int status, std::string_view text) {
  return json(Json{{"detail", std::string(text)}}, status);
}

Response Response::bytes(std::string data, std::string content_type, int status) {
  Response r;
  r.status = status;
  r.body = std::move(data);
  r.content_type = std::move(content_type);
  return r;
}

// The cleared content_type keeps the server glue from sending a Content-Type for a reply without a
// body.
Response Response::empty(int status) {
  Response r;
  r.status = status;
  r.content_type.clear();
  return r;
}

// Replaces every earlier header of that name, whatever its case. Use add_header() for headers that
// may repeat, such as Set-Cookie.
void Response::set_header(std::string name, std::string value) {
  remove_header(name);
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::add_header(std::string name, std::string value) {
  headers.emplace_back(std::move(name), std::move(value));
}

void Response::remove_header(std::string_view name) {
  headers.erase(std::remove_if(headers.begin(), headers.end(),
                               [&](const auto& h) { return iequals(h.first, name); }),
                headers.end());
}

std::string Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return {};
}

bool Response::has_header(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return iequals(h.first, name); });
}

// --- Errors -----------------------------------------------------------------

HttpError::HttpError(int status, Json detail,
                     std::vector<std::pair<std::string, std::string>> headers)
    : std::runtime_error(detail.is_string() ? detail.get<std::string>() : dump_json(detail)),
      status_(status),
      detail_(std::move(detail)),
      headers_(std::move(headers)) {}

ValidationError::ValidationError(std::vector<Issue> issues)
    : std::runtime_error("request validation failed"), issues_(std::move(issues)) {}

// Gives the issues as a list under "detail", in the order they were recorded; route() sends it
// with status 422.
Json ValidationError::to_json() const {
  Json items = Json::array();
  for (const auto& issue : issues_) {
    items.push_back(
        {{"type", issue.type}, {"loc", issue.loc}, {"msg", issue.msg}, {"input", issue.input}});
  }
  return Json{{"detail", items}};
}

// --- Router -----------------------------------------------------------------

RouteGroup::RouteGroup(Router& router, std::string prefix)
    : router_(&router), prefix_(std::move(prefix)) {
  while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
}

// The pattern needs its own leading slash, because prefix_ has lost its trailing ones: "/api" and
// "/mail" join to "/api/mail", but "mail" would give "/apimail". Returning the group allows
// chained calls.
RouteGroup& RouteGroup::add(std::string_view method, std::string_view pattern, Handler handler) {
  router_->add(method, prefix_ + std::string(pattern), std::move(handler));
  return *this;
}
RouteGroup& RouteGroup::get(std::string_view p, Handler h) { return add("GET", p, std::move(h)); }
RouteGroup& RouteGroup::post(std::string_view p, Handler h) { return add("POST", p, std::move(h)); }
RouteGroup& RouteGroup::put(std::string_view p, Handler h) { return add("PUT", p, std::move(h)); }
RouteGroup& RouteGroup::patch(std::string_view p, Handler h) {
  return add("PATCH", p, std::move(h));
}
RouteGroup& RouteGroup::del(std::string_view p, Handler h) {
  return add("DELETE", p, std::move(h));
}
// Prefixes accumulate, so "/api" with "/mail/" yields a group at "/api/mail". The new group refers
// to the same router, which must outlive it.
RouteGroup RouteGroup::group(std::string_view prefix) const {
  return RouteGroup(*router_, prefix_ + std::string(prefix));
}

void Router::add(std::string_view method, std::string_view pattern, Handler handler) {
  Route route;
  route.method = std::string(method);
  // Stored in upper case because match() compares exactly.
  for (char& c : route.method) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  route.segments = split_path(pattern);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

// Tries the routes in the order they were added and takes the first that fits, so "/items/new"
// must be added before "/items/{id}" or it is never reached for the same method.
Router::Match Router::match(std::string_view method, std::string_view raw_path) const {
  Match result;
  if (raw_path.empty() || raw_path.front() != '/') return result;
  std::vector<std::string> raw_segments = split_path(raw_path);
  std::vector<std::string> segments;
  segments.reserve(raw_segments.size());
  // Splitting comes before decoding, so an encoded slash stays inside its segment: "/files/a%2Fb"
  // gives "files" and "a/b", not three segments.
  for (const auto& s : raw_segments) segments.push_back(percent_decode(s));

  // HEAD is served by the GET route. A route registered for HEAD itself would never match.
  std::string wanted(method == "HEAD" ? std::string_view("GET") : method);
  bool path_known = false;
  for (const auto& route : routes_) {
    if (route.segments.size() != segments.size()) continue;
    std::map<std::string, std::string> params;
    bool fits = true;
    for (std::size_t i = 0; i < segments.size() && fits; ++i) {
      const std::string& want = route.segments[i];
      if (is_param_segment(want)) {
        // A parameter cannot be empty, so "/items/" does not fit "/items/{id}".
        if (segments[i].empty()) fits = false;
        else params[want.substr(1, want.size() - 2)] = segments[i];
      } else if (want != segments[i]) {
        fits = false;
      }
    }
    if (!fits) continue;
    if (route.method == wanted) {
      result.outcome = Outcome::Found;
      // Points into routes_ instead of copying the handler, so the routes must stay unchanged
      // while a request is being served.
      result.handler = &route.handler;
      result.params = std::move(params);
      return result;
    }
    // Remembers that the path exists under another method and keeps looking; if no later route
    // fits either, the answer becomes 405 instead of 404.
    path_known = true;
  }
  result.outcome = path_known ? Outcome::MethodNotAllowed : Outcome::NotFound;
  return result;
}

// --- Frame ------------------------------------------------------------------

struct Frame::Impl {
  httplib::Server server;
  std::thread thread;  // only when start() serves on its own thread
  std::mutex mutex;
  std::condition_variable cv;
  bool bound = false;
  bool stop_requested = false;
  bool serving = false;   // run() is about to listen or listening
  bool finished = false;  // run() returned
  // Set by the socket options hook while bind() runs, and needed there for the second listen call;
  // -1 until a socket exists.
  std::atomic<int> listen_fd{-1};
};

Frame::Frame(FrameOptions options)
    : options_(std::move(options)), port_(options_.port), impl_(std::make_unique<Impl>()) {
  auto& server = impl_->server;
  const std::size_t cap = options_.max_threads;
  // The library takes ownership of the returned queue. It starts with 4 workers, or fewer when the
  // cap is lower.
  server.new_task_queue = [cap] { return new GrowingTaskQueue(4, cap); };
  // Without it every keep-alive reply waits for the peer's delayed ACK.
  server.set_tcp_nodelay(true);
  // An idle keep-alive connection holds a graceful stop for this long.
  server.set_keep_alive_timeout(1);
  // The library's defaults add SO_REUSEPORT, which lets a second service
  // bind the same port and silently take half of the requests.
  server.set_socket_options([impl = impl_.get()](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    impl->listen_fd = sock;
  });

  // The lambda keeps this, and the server keeps copies of the lambda, so the Frame must stay at
  // one address for as long as the server lives.
  auto serve = [this](const httplib::Request& in, httplib::Response& out) {
    Request req;
    req.method = in.method;
    req.target = in.target;
    req.headers = in.headers;
    // Bodies can be large attachments; the library no longer needs its copy.
    req.body = std::move(const_cast<httplib::Request&>(in).body);
    req.remote_addr = in.remote_addr;
    Response res = handle(std::move(req));
    out.status = res.status;
    // The library's set_header appends, so repeated names from add_header() reach the client as
    // separate headers.
    for (const auto& [name, value] : res.headers) out.set_header(name, value);
    // An explicit Content-Type header wins over the content_type field; sending both would put two
    // of them in the reply.
    if (!res.content_type.empty() && !res.has_header("Content-Type")) {
      out.set_header("Content-Type", res.content_type);
    }
    out.body = std::move(res.body);  // downloads can be large: no copy
  };

  // The library waits for a body on POST/PUT/PATCH/DELETE even when no
  // Content-Length says there is one, and hands TRACE/CONNECT to nothing
  // but this handler: everything without a body to read is served here.
  server.set_pre_routing_handler(
      [serve](const httplib::Request& in, httplib::Response& out) {
        bool has_body = in.has_header("Content-Length") ||
                        iequals(in.get_header_value("Transfer-Encoding"), "chunked");
        // Unhandled lets the library read the body first; it then calls serve through the
        // catch-all routes below.
        if (is_body_method(in.method) && has_body) return httplib::Server::HandlerResponse::Unhandled;
        serve(in, out);
        return httplib::Server::HandlerResponse::Handled;
      });
  // In this regex dialect "." does not match line breaks, which a decoded path can contain, so the
  // class accepts every character.
  const std::string any = "[\\s\\S]*";
  server.Get(any, serve);
  server.Post(any, serve);
  server.Put(any, serve);
  server.Patch(any, serve);
  server.Delete(any, serve);
  server.Options(any, serve);
  // Last resort; handle() already answers every failure. Without a handler
  // the library would put the exception text into a response header.
  server.set_exception_handler(
      [](const httplib::Request&, httplib::Response& out, std::exception_ptr) {
        out.status = 500;
        out.set_content(dump_json(error_500_body("unexpected failure")), "application/json");
      });
}

Frame::~Frame() { stop(); }

// Written without a lock while requests read it, so set it before serving starts.
void Frame::set_scope_error_recognizer(ScopeErrorRecognizer recognizer) {
  options_.scope_error_recognizer = std::move(recognizer);
}

bool Frame::bind(std::string* error) {
  std::lock_guard lock(impl_->mutex);
  // run() calls bind() again after start() has done so; the second call must not open another
  // socket.
  if (impl_->bound) return true;
  int port = options_.port;
  bool ok;
  // Port 0 lets the system pick a free port. The real number goes into port_ below, while
  // options_.port stays 0.
  if (port == 0) {
    port = impl_->server.bind_to_any_port(options_.bind_host);
    ok = port > 0;
  } else {
    ok = impl_->server.bind_to_port(options_.bind_host, port);
  }
  if (!ok) {
    if (error) {
      *error = "could not listen on " + options_.bind_host + ":" + std::to_string(options_.port);
    }
    return false;
  }
  port_ = port;
  impl_->bound = true;
  // The library listens with a backlog of 5: a burst of connections (a page
  // load) would wait for SYN retransmits.
  if (impl_->listen_fd >= 0) ::listen(impl_->listen_fd, SOMAXCONN);
  return true;
}

bool Frame::run() {
  // Does nothing new after start(); a direct caller of run() gets its socket here.
  if (!bind()) return false;
  {
    std::lock_guard lock(impl_->mutex);
    // A stop that came before the loop was entered counts as an orderly end: nothing is served and
    // the result is true.
    if (impl_->stop_requested) {
      impl_->finished = true;
      impl_->cv.notify_all();
      return true;
    }
    // Set under the same lock as the stop_requested check, so a concurrent stop() either prevents
    // the loop or sees that it has to wait for it.
    impl_->serving = true;
  }
  // Blocks until the server is stopped, so the lock must not be held here; stop() needs it.
  bool ok = impl_->server.listen_after_bind();
  {
    std::lock_guard lock(impl_->mutex);
    impl_->finished = true;
  }
  impl_->cv.notify_all();
  return ok;
}

// Binding happens on the caller's thread, so a port in use is reported through the result and
// error, and clients can connect as soon as this returns true.
bool Frame::start(std::string* error) {
  if (!bind(error)) return false;
  impl_->thread = std::thread([this] { run(); });
  return true;
}

void Frame::stop() {
  {
    std::unique_lock lock(impl_->mutex);
    impl_->stop_requested = true;
    if (impl_->serving && !impl_->finished) {
      // run() may not have entered the listen loop yet; the library ignores
      // a stop until then.
      while (!impl_->server.is_running() && !impl_->finished) {
        // Waits in short steps because the library signals no condition when its loop begins; a
        // run() that ends early sets finished and wakes it.
        impl_->cv.wait_for(lock, std::chrono::milliseconds(1));
      }
    }
  }
  impl_->server.stop();
  // The serving thread must not join itself. Nor may a request handler call this after start():
  // the serving thread waits for its workers to finish, and the handler would be waiting for the
  // serving thread.
  if (impl_->thread.joinable() && impl_->thread.get_id() != std::this_thread::get_id()) {
    impl_->thread.join();
  }
}

// Needs no socket, just a Request with method, target, headers and body; path, query and
// query_items are derived here from the target.
Response Frame::handle(Request request) {
  // Target parts: absolute-form targets lose their scheme and authority.
  std::string_view target = request.target;
  for (std::string_view scheme : {std::string_view("http://"), std::string_view("https://")}) {
    if (target.substr(0, scheme.size()) == scheme) {
      std::size_t slash = target.find('/', scheme.size());
      target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    }
  }
  std::size_t q = target.find('?');
  // Both forms are kept: raw_path for the router, which must split before decoding, and the
  // decoded path for handlers and logs.
  request.raw_path = std::string(target.substr(0, q));
  request.query = q == std::string_view::npos ? std::string() : std::string(target.substr(q + 1));
  request.path = percent_decode(request.raw_path);
  request.query_items.clear();
  std::string_view query = request.query;
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Empty items are skipped, so "a=1&&b" gives a with "1" and b with "".
    if (item.empty()) continue;
    std::size_t eq = item.find('=');
    std::string_view name = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    // Plus means a space in the query, but not in the path, which is decoded without that flag.
    request.query_items.emplace_back(percent_decode(name, true), percent_decode(value, true));
  }

  // on_error: failures of the outer layers themselves.
  try {
    return timed(request);
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    std::string method = request.method;
    bool scope_error = false;
    try {
      // The recogniser may be unset, which counts as no match.
      scope_error = options_.scope_error_recognizer && options_.scope_error_recognizer(failure);
    } catch (...) {
      // The recogniser itself failed: answer the original failure as 500.
    }
    if (scope_error) {
      log::warning(kLogger, method + " " + log_text(full_url(request)) +
                                " \xE2\x80\x94 Google Calendar scope refresh required");
      return scope_answer();
    }
    std::string what = failure_text(failure);
    log::exception(kLogger,
                   "Unhandled sidecar exception method=" + method + " path=" + log_text(request.path) +
                       " query=" + log_text(redact_query(request.query)) +
                       " origin=" + log_value(request.header("Origin")) +
                       " auth_header_present=" + log::boolean(!request.header("Authorization").empty()) +
                       " cookie_header_present=" + log::boolean(!request.header("Cookie").empty()) +
                       " error=" + what,
                   failure);
    // This reply bypasses timed() and the CORS layer, so it carries neither the timing nor the
    // CORS headers.
    return Response::json(error_500_body(what), 500);
  }
}

// Used for log lines; without a Host header the bind address and the port stand in for it.
std::string Frame::full_url(const Request& request) const {
  std::string host = request.header("Host");
  if (host.empty()) host = options_.bind_host + ":" + std::to_string(port());
  return "http://" + host + request.target;
}

Response Frame::timed(Request& request) {
  const std::uint64_t n = ++counter_;
  // The steady clock does not jump when the system time is set, so the duration cannot come out
  // negative.
  const auto started = std::chrono::steady_clock::now();
  const std::string number = std::to_string(n);
  // Read just to log whether it is there; its value is not written out.
  const std::string session_cookie = request.cookie("session_token").value_or("");
  log::info(kLogger, "REQ #" + number + " " + request.method + " " + log_text(redact_path(request.path)) +
                         " query=" + log_text(redact_query(request.query)) +
                         " auth_header_present=" +
                         log::boolean(!request.header("Authorization").empty()) +
                         " cookie_header_present=" +
                         log::boolean(!request.header("Cookie").empty()) +
                         " session_cookie_present=" + log::boolean(!session_cookie.empty()) +
                         " origin=" + log_value(request.header("Origin")) +
                         " referer=" + log_value(request.header("Referer")));

  // The Host check comes before the CORS layer and the router, so a refused request reaches no
  // handler. It still gets the headers set below and its RES line.
  Response response = host_allowed(request) ? with_cors_fallback(request)
                                            : Response::detail(400, "Invalid host header");

  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  char elapsed[32];
  std::snprintf(elapsed, sizeof elapsed, "%.6f", seconds);
  response.set_header("X-Process-Time", elapsed);
  response.set_header("X-Ostrafen-Service", "sidecar");
  log::info(kLogger, "RES #" + number + " " + request.method + " " + log_text(redact_path(request.path)) + " " +
                         std::to_string(response.status) + " duration=" + elapsed + "s");
  return response;
}

bool Frame::host_allowed(const Request& request) const {
  // A DNS-rebinding page reaches us under its own host name; refuse those.
  if (is_wildcard_host(options_.bind_host)) return true;
  if (!request.has_header("Host")) return true;
  std::optional<std::string> name = host_name(request.header("Host"));
  // A malformed Host value is refused like a foreign one.
  if (!name) return false;
  if (*name == "127.0.0.1" || *name == "localhost" || *name == "[::1]") return true;
  std::string bind = lower(options_.bind_host);
  // host_name() keeps the brackets of an IPv6 address, so a bind address such as "fe80::1" must
  // become "[fe80::1]" before the two can be equal.
  if (bind.find(':') != std::string::npos && bind.front() != '[') bind = "[" + bind + "]";
  return *name == bind;
}

Response Frame::with_cors_fallback(Request& request) {
  const std::string origin = request.header("Origin");
  // Answers preflights before routing, so no route has to handle OPTIONS for them. An OPTIONS
  // request without Access-Control-Request-Method is an ordinary request and goes on to the
  // router.
  if (request.method == "OPTIONS" && is_allowed_origin(origin) &&
      request.has_header("Access-Control-Request-Method")) {
    Response preflight = Response::empty(204);
    preflight.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
    preflight.set_header("Access-Control-Max-Age", "600");
    std::string requested = request.has_header("Access-Control-Request-Headers")
                                ? request.header("Access-Control-Request-Headers")
                                : std::string("*");
    apply_cors_headers(preflight, origin, requested);
    return preflight;
  }

  Response response;
  try {
    // Failures are caught here, below the place where CORS headers are added, so a browser page
    // can read the error reply instead of seeing just a blocked request.
    response = inner(request);
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    if (options_.scope_error_recognizer && options_.scope_error_recognizer(failure)) {
      log::warning(kLogger, request.method + " " + log_text(full_url(request)) +
                                " \xE2\x80\x94 Google Calendar scope refresh required");
      response = scope_answer();
    } else {
      std::string what = failure_text(failure);
      log::exception(kLogger,
                     "CORS fallback caught exception method=" + request.method +
                         " path=" + log_text(request.path) + " origin=" + log_value(origin) +
                         " auth_header_present=" +
                         log::boolean(!request.header("Authorization").empty()) +
                         " cookie_header_present=" +
                         log::boolean(!request.header("Cookie").empty()) + " error=" + what,
                     failure);
      response = Response::json(error_500_body(what), 500);
    }
  }
  // Applies to normal and error replies alike. The list of allowed request headers belongs to
  // preflights, hence nullopt.
  apply_cors_headers(response, origin, std::nullopt);
  return response;
}

void Frame::apply_cors_headers(Response& response, const std::string& origin,
                               const std::optional<std::string>& requested_headers) const {
  // A request without an Origin also ends here. Nothing is refused at this point; the reply merely
  // goes out without CORS headers, and inner() does the refusing.
  if (!is_allowed_origin(origin)) {
    log::warning(kLogger, "[CORS] Rejecting origin: " + log_value(origin));
    return;
  }
  log::info(kLogger, "[CORS] Allowing origin: " + origin);
  // Names the exact origin because browsers reject "*" for requests with credentials. The reply
  // then depends on the origin, which is what Vary tells caches.
  response.set_header("Access-Control-Allow-Origin", origin);
  response.set_header("Access-Control-Allow-Credentials", "true");
  // Without this, page scripts could not read these two headers of a cross-origin reply.
  response.set_header("Access-Control-Expose-Headers", "X-Ostrafen-Service, X-Process-Time");
  response.set_header("Vary", "Origin");
  if (requested_headers) response.set_header("Access-Control-Allow-Headers", *requested_headers);
}

Response Frame::inner(Request& request) {
  // Presence is checked apart from the value: an Origin header that is empty or "null" is refused
  // for writes, while a request without the header passes.
  const bool has_origin = request.has_header("Origin");
  const std::string origin = request.header("Origin");
  // A page of any other site could send "simple" cross-site writes (which
  // need no preflight); local programs send no Origin at all.
  if (is_body_method(request.method) && has_origin && !is_allowed_origin(origin)) {
    return Response::detail(403, "Origin not allowed");
  }
  // Preflights from other origins are refused without CORS headers.
  if (request.method == "OPTIONS" && has_origin &&
      request.has_header("Access-Control-Request-Method") && !is_allowed_origin(origin)) {
    return Response::bytes("Disallowed CORS origin", "text/plain; charset=utf-8", 400);
  }
  return route(request);
}

Response Frame::route(Request& request) {
  Router::Match match = router_.match(request.method, request.raw_path);
  if (match.outcome == Router::Outcome::NotFound) return Response::detail(404, "Not Found");
  if (match.outcome == Router::Outcome::MethodNotAllowed)
    return Response::detail(405, "Method Not Allowed");
  // Must be set before the handler runs, since path_param() reads from here.
  request.path_params = std::move(match.params);
  try {
    // Exceptions other than the two below pass through to with_cors_fallback(), which checks for
    // the calendar scope error and otherwise answers 500.
    return (*match.handler)(request);
  } catch (const HttpError& e) {
    Response r = Response::json(Json{{"detail", e.detail()}}, e.status());
    // set_header replaces, so if the error lists the same name twice, the last value remains.
    for (const auto& [name, value] : e.headers()) r.set_header(name, value);
    return r;
  } catch (const ValidationError& e) {
    return Response::json(e.to_json(), 422);
  }
}

}  // namespace postwarden::http::inline server
