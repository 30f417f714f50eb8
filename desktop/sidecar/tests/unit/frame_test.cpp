// The HTTP frame in process: a Frame on 127.0.0.1:0 with test-only routes,
// driven over real loopback connections.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "http/frame.h"
#include "http/service_endpoints.h"
#include "http/validation.h"
#include "logging/logging.h"
#include "models/attachments.h"
#include "models/records.h"

namespace http = postwarden::http;
namespace models = postwarden::models;
namespace plog = postwarden::log;
using http::Json;
using ::testing::HasSubstr;

namespace {

// Captures every log line while alive.
class LogCapture {
 public:
  // The sink holds `this`, so the object has to stay in place while it captures. Create it before
  // the requests whose lines a test wants to see.
  LogCapture() {
    plog::setup();
    plog::set_sink([this](std::string_view line) {
      // Lines arrive from the frame's worker threads as well as from the test's own thread, so the
      // list is locked for each one.
      std::lock_guard lock(mutex_);
      lines_.emplace_back(line);
    });
  }
  // Puts an empty sink in place, because a line logged after this point would otherwise reach a
  // destroyed object.
  ~LogCapture() { plog::set_sink({}); }
  // Returns a copy made under the lock, so a test can walk through it while workers keep logging.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  // Searches inside each line, so a pattern may match anywhere unless it is anchored with `^` or
  // `$`.
  std::vector<std::string> matching(const std::string& pattern) const {
    std::regex re(pattern);
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      if (std::regex_search(line, re)) out.push_back(line);
    }
    return out;
  }

 private:
  // Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Sends raw bytes and reads until the peer closes or a full response with
// Content-Length arrived. Returns the whole response text.
std::string raw_exchange(int port, const std::string& request) {
  // A plain socket sends the request exactly as given. Tests need this to leave out Host,
  // Content-Length or Content-Type, or to misspell them.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The caller gets an empty text when no connection is made, which then fails its substring
  // checks.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return {};
  }
  // A frame that forgets bodiless requests leaves them hanging until the
  // library's read timeout drops them without an answer.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::send(fd, request.data(), request.size(), 0);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // Zero means the peer closed the connection; a negative value covers errors and the receive
    // timeout. What has arrived so far is returned in either case.
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    std::size_t head_end = out.find("\r\n\r\n");
    // The head may come in several pieces, so nothing is judged before its closing blank line is
    // there.
    if (head_end == std::string::npos) continue;
    std::smatch m;
    std::string head = out.substr(0, head_end);
    // The reply is complete once the head, the four bytes of the blank line and the announced body
    // are in: a head of 100 bytes with Content-Length 11 is done at 115. Without that header the
    // loop reads on until the peer closes or the timeout strikes.
    if (std::regex_search(head, m, std::regex("Content-Length: (\\d+)", std::regex::icase)) &&
        out.size() >= head_end + 4 + std::stoul(m[1])) {
      break;
    }
  }
  ::close(fd);
  return out;
}

// Gives each test a running frame with test routes on a free port. The handlers run on the frame's
// threads and use the members below through `this`, so those members are atomic or guarded by a
// mutex, and the frame has to be stopped before the fixture goes away.
class FrameTest : public ::testing::Test {
 protected:
  void SetUp() override { start_frame("127.0.0.1"); }
  void TearDown() override {
    // StopLetsARunningRequestFinish resets the pointer itself, so it can be null here.
    if (frame_) frame_->stop();
  }

  void start_frame(const std::string& bind_host) {
    // SetUp has already started a frame when a test calls this again with another host; that one
    // is stopped before it is replaced.
    if (frame_) frame_->stop();
    http::FrameOptions options;
    options.bind_host = bind_host;
    // The system picks a free port, which `port()` then reports, so test runs side by side do not
    // collide.
    options.port = 0;
    frame_ = std::make_unique<http::Frame>(options);
    add_test_routes(frame_->router());
    http::ServiceInfo info;
    // This address and the env source below come back in ServiceEndpointsIdentifyTheService, so
    // change them there too.
    info.admin_backend_url = "http://127.0.0.1:9";
    info.env_sources = {"/tmp/a/.env"};
    http::add_service_endpoints(*frame_, info);
    std::string error;
    // A fatal failure reached from SetUp keeps the test body from running against a frame that
    // never started.
    ASSERT_TRUE(frame_->start(&error)) << error;
  }

  void add_test_routes(http::Router& router) {
    auto t = router.group("/t");
    t.get("/ok", [](const http::Request&) { return http::Response::json(Json{{"ok", true}}); });
    // The return type is spelled out because a lambda that only throws would be deduced to return
    // void.
    t.get("/boom", [](const http::Request&) -> http::Response {
      throw std::runtime_error("mailbox exploded");
    });
    t.get("/teapot", [](const http::Request&) -> http::Response {
      throw http::HttpError(418, "short and stout", {{"X-Extra", "1"}});
    });
    t.get("/items/{id}", [](const http::Request& req) {
      return http::Response::json(Json{{"id", req.path_param("id")}});
    });
    // Has to stay after the `{id}` route: RawTargetsAreMatchedSegmentBySegment expects the earlier
    // pattern to win and answer `special`.
    t.get("/items/special", [](const http::Request&) {
      return http::Response::json(Json{{"id", "never: registered after the pattern"}});
    });
    t.post("/items/{id}", [this](const http::Request& req) {
      // Counts the runs of this handler, so a test can tell a refusal before the route from a
      // failure after it.
      ++posts_;
      return http::Response::json(Json{{"posted", req.path_param("id")}, {"body", req.body}});
    });
    t.post("/send", [](const http::Request& req) {
      // Two kinds of failure start here: a record of the wrong shape is answered 422, while
      // attachment data that cannot be decoded, in a record that is well formed, is answered 400.
      auto request = http::read_body<models::SendEmailRequest>(req);
      auto files = models::decode_outgoing_attachments(request.attachments);
      return http::Response::json(Json{{"subject", request.subject},
                                       {"attachments", files ? files->size() : 0}});
    });
    t.get("/search", [](const http::Request& req) {
      auto q = http::Params::query(req);
      auto email = q.required_text("email", 3, 254);
      // The default is 25 and both bounds are included: 1 and 100 pass, 0 and 101 are answered
      // 422.
      auto limit = q.integer("limit", 25, 1, 100);
      auto unread = q.flag("unread", false);
      // Bad parameters end the handler here at the latest, before the reply is built from them.
      q.finish();
      return http::Response::json(Json{{"email", email}, {"limit", limit}, {"unread", unread}});
    });
    t.get("/file", [](const http::Request&) {
      // The length is given because the fifth byte is a NUL, at which a plain literal would end.
      auto r = http::Response::bytes(std::string("%PDF\0\x01\xff", 7), "application/pdf");
      r.set_header("Content-Disposition", "attachment; filename=\"a.pdf\"");
      return r;
    });
    t.get("/latin1", [](const http::Request&) {
      // Neither E9 before a blank nor FF is valid UTF-8, so a strict JSON writer would refuse this
      // text.
      return http::Response::json(Json{{"subject", std::string("caf\xE9 \xFF ok")}});
    });
    t.get("/together", [this](const http::Request&) {
      // Answers once kTogether requests are inside at the same time.
      std::unique_lock lock(together_mutex_);
      ++together_inside_;
      together_cv_.notify_all();
      // Waiting gives up the lock, which lets the next request in to raise the count. The time
      // limit turns a pool that stays too small into `met: false` instead of a test that hangs.
      bool met = together_cv_.wait_for(lock, std::chrono::seconds(20),
                                       [this] { return together_inside_ >= kTogether; });
      return http::Response::json(Json{{"met", met}});
    });
    t.get("/slow", [this](const http::Request&) {
      {
        std::unique_lock lock(slow_mutex_);
        // Tells the test that the request is now inside the handler. The wait below has no time
        // limit, so a test that calls this route must set `slow_release_`.
        slow_entered_ = true;
        slow_cv_.notify_all();
        slow_cv_.wait(lock, [this] { return slow_release_; });
      }
      return http::Response::json(Json{{"slow", "done"}});
    });
  }

  httplib::Client client() {
    // Each call makes a new client for the current port, so threads need not share a connection.
    httplib::Client c("127.0.0.1", frame_->port());
    c.set_read_timeout(20, 0);
    c.set_url_encode(false);  // targets go out exactly as written
    return c;
  }

  std::unique_ptr<http::Frame> frame_;
  std::atomic<int> posts_{0};
  // To show that the pool grows, this has to be larger than the number of workers a frame starts
  // with.
  static constexpr int kTogether = 24;
  std::mutex together_mutex_;
  std::condition_variable together_cv_;
  int together_inside_ = 0;
  std::mutex slow_mutex_;
  std::condition_variable slow_cv_;
  // Both flags are guarded by `slow_mutex_`. They record what has happened, so a notification sent
  // before the other side waits is not lost.
  bool slow_entered_ = false;
  bool slow_release_ = false;
};

// The marker separates a missing header from an empty one. A request that got no reply yields it
// too.
std::string header(const httplib::Result& r, const std::string& name) {
  return r && r->has_header(name) ? r->get_header_value(name) : std::string("<absent>");
}

// --- CORS -------------------------------------------------------------------

TEST_F(FrameTest, PreflightIsAnsweredOnlyForAllowedOrigins) {
  struct Case {
    std::string origin;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"ostrafen://localhost", true},
      {"http://ostrafen.localhost", true},
      {"https://ostrafen.localhost", true},
      {"http://localhost", true},
      {"http://localhost:3140", true},
      {"https://127.0.0.1:65535", true},
      {"exp://localhost:8081", true},
      {"exp://127.0.0.1:19000", true},
      {"exp://localhost", false},          // the development client always names a port
      {"http://localhost.evil.com", false},
      {"http://localhostx:3140", false},
      {"http://192.168.1.20:3140", false},
      {"http://localhost:", false},
      {"http://localhost:80/", false},
      {"HTTP://localhost", false},         // matching is case-sensitive
      {"ostrafen://localhost.evil", false},
      {"null", false},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.origin);
    // Asks the function and the running service about the same origin, so the two cannot drift
    // apart unnoticed.
    EXPECT_EQ(http::is_allowed_origin(tc.origin), tc.allowed);
    auto r = c.Options("/api/health", {{"Origin", tc.origin},
                                       {"Access-Control-Request-Method", "GET"}});
    ASSERT_TRUE(r);
    if (tc.allowed) {
      EXPECT_EQ(r->status, 204);
      // The origin itself is sent back and not `*`, because browsers reject the wildcard on
      // requests with credentials, which this service allows.
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), tc.origin);
    } else {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "<absent>");
    }
  }
  EXPECT_FALSE(http::is_allowed_origin(""));
}

TEST_F(FrameTest, PreflightHeadersAreExact) {
  auto c = client();
  // No route has this path, so the 204 shows that a preflight is answered before routing.
  auto r = c.Options("/api/anything/at/all",
                     {{"Origin", "ostrafen://localhost"},
                      {"Access-Control-Request-Method", "POST"},
                      {"Access-Control-Request-Headers", "authorization,content-type, X-Odd"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(r->body, "");
  // The requested list is returned character by character, with its uneven blanks and the unknown
  // name.
  EXPECT_EQ(header(r, "Access-Control-Allow-Headers"), "authorization,content-type, X-Odd");
  EXPECT_EQ(header(r, "Access-Control-Allow-Methods"), "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
  EXPECT_EQ(header(r, "Access-Control-Max-Age"), "600");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "ostrafen://localhost");
  EXPECT_EQ(header(r, "Access-Control-Allow-Credentials"), "true");
  EXPECT_EQ(header(r, "Access-Control-Expose-Headers"), "X-Ostrafen-Service, X-Process-Time");
  // The answer depends on the origin, and this keeps a cache from handing one origin's reply to
  // another.
  EXPECT_EQ(header(r, "Vary"), "Origin");
  // Browsers refuse a reply in which this header appears twice.
  EXPECT_EQ(r->get_header_value_count("Access-Control-Allow-Origin"), 1u);

  // Without a requested list there is nothing to repeat, and the answer is `*`.
  auto star = c.Options("/api/health", {{"Origin", "ostrafen://localhost"},
                                        {"Access-Control-Request-Method", "GET"}});
  ASSERT_TRUE(star);
  EXPECT_EQ(header(star, "Access-Control-Allow-Headers"), "*");
}

TEST_F(FrameTest, SimpleRequestsGetCorsHeadersOnlyForAllowedOrigins) {
  LogCapture logs;
  auto c = client();
  auto allowed = c.Get("/t/ok", {{"Origin", "http://127.0.0.1:3006"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->status, 200);
  EXPECT_EQ(header(allowed, "Access-Control-Allow-Origin"), "http://127.0.0.1:3006");
  EXPECT_EQ(header(allowed, "Vary"), "Origin");
  // This header belongs to the preflight answer alone.
  EXPECT_EQ(header(allowed, "Access-Control-Allow-Headers"), "<absent>");

  auto none = c.Get("/t/ok");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 200);
  for (const char* name : {"Access-Control-Allow-Origin", "Access-Control-Allow-Credentials",
                           "Access-Control-Expose-Headers", "Vary"}) {
    EXPECT_EQ(header(none, name), "<absent>") << name;
  }
  // The one rejection so far comes from the request without an Origin: it is logged as rejected,
  // yet served. The count has to be taken before the foreign request below is sent.
  EXPECT_EQ(logs.matching("^WARNING:[^:]+:\\[CORS\\] Rejecting origin: ").size(), 1u);
  EXPECT_EQ(logs.matching("^INFO:[^:]+:\\[CORS\\] Allowing origin: http://127.0.0.1:3006$").size(), 1u);

  // A page of another site may read nothing, but a GET still runs.
  auto foreign = c.Get("/t/ok", {{"Origin", "https://evil.example"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 200);
  EXPECT_EQ(header(foreign, "Access-Control-Allow-Origin"), "<absent>");
}

TEST_F(FrameTest, WritesFromForeignOriginsAreRefusedBeforeAnyRoute) {
  auto c = client();
  struct Case {
    std::string method;
    httplib::Headers headers;
    int status;
  };
  // There is no DELETE route for this path, so without the origin check that row would get 405.
  // Its 403 shows that the check comes before routing.
  const std::vector<Case> cases = {
      {"POST", {{"Origin", "https://evil.example"}}, 403},
      {"POST", {{"Origin", "null"}}, 403},
      {"DELETE", {{"Origin", "http://localhost.evil.com"}}, 403},
      {"POST", {}, 200},                                      // local programs send no Origin
      {"POST", {{"Origin", "ostrafen://localhost"}}, 200},
  };
  for (const auto& tc : cases) {
    // A row without headers has no first entry to read, hence the test for empty.
    SCOPED_TRACE(tc.method + " " + (tc.headers.empty() ? "" : tc.headers.begin()->second));
    // Read anew for each row, since the permitted POST rows raise the counter.
    int before = posts_.load();
    httplib::Result r = tc.method == "POST"
                            ? c.Post("/t/items/7", tc.headers, "{}", "application/json")
                            : c.Delete("/t/items/7", tc.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 403) {
      EXPECT_EQ(Json::parse(r->body), (Json{{"detail", "Origin not allowed"}}));
      EXPECT_EQ(posts_.load(), before);
      EXPECT_EQ(header(r, "X-Ostrafen-Service"), "sidecar");
    }
  }
}

// --- Host check ---------------------------------------------------------------

TEST_F(FrameTest, HostHeaderMustNameThisMachine) {
  // Names compare without regard to case, and any numeric port is accepted, even one the frame
  // does not listen on. All these requests reach the loopback address, so only the text of the
  // header decides: a foreign name that happens to lead to this machine is refused, as are a port
  // that is no number and an unclosed bracket.
  const std::vector<std::pair<std::string, int>> cases = {
      {"127.0.0.1:8009", 200},   {"localhost", 200},       {"LOCALHOST:1234", 200},
      {"[::1]:8009", 200},       {"evil.example", 400},    {"evil.example:8009", 400},
      {"127.0.0.1.evil.example", 400}, {"localhost:abc", 400}, {"[::1", 400},
  };
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    // Asking the server to close lets `raw_exchange` finish as soon as the reply is over.
    std::string reply = raw_exchange(frame_->port(), "GET /t/ok HTTP/1.1\r\nHost: " + host +
                                                        "\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(reply, HasSubstr("HTTP/1.1 " + std::to_string(status)));
    if (status == 400) {
      EXPECT_THAT(reply, HasSubstr(R"({"detail":"Invalid host header"})"));
      EXPECT_THAT(reply, HasSubstr("X-Ostrafen-Service: sidecar"));
    }
  }
  // HTTP/1.0 clients may leave Host out.
  EXPECT_THAT(raw_exchange(frame_->port(), "GET /t/ok HTTP/1.0\r\n\r\n"), HasSubstr(" 200 "));
}

TEST_F(FrameTest, HostCheckIsOffWhenBoundToEveryInterface) {
  // Replaces the frame from SetUp. Bound to every interface, the service can be reached under
  // names it cannot know, so a foreign Host has to pass.
  start_frame("0.0.0.0");
  std::string reply = raw_exchange(
      frame_->port(), "GET /t/ok HTTP/1.1\r\nHost: mail.example.lan:8009\r\nConnection: close\r\n\r\n");
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200"));
}

// --- Routing and failure answers ----------------------------------------------

TEST_F(FrameTest, EveryAnswerCarriesTheServiceHeaders) {
  auto c = client();
  // Each reply is stored with its expected status as text. Together they cover a normal route, the
  // router's own refusals, validation, both kinds of exception, and preflights that never reach a
  // route.
  std::vector<std::pair<std::string, httplib::Result>> results;
  results.emplace_back("200", c.Get("/t/ok"));
  results.emplace_back("404", c.Get("/nowhere"));
  results.emplace_back("405", c.Put("/t/ok", "", "application/json"));
  results.emplace_back("422", c.Post("/t/send", "{}", "application/json"));
  results.emplace_back("500", c.Get("/t/boom"));
  results.emplace_back("418", c.Get("/t/teapot"));
  results.emplace_back("204", c.Options("/t/ok", {{"Origin", "http://localhost:3140"},
                                                  {"Access-Control-Request-Method", "PUT"}}));
  results.emplace_back("400", c.Options("/t/ok", {{"Origin", "http://10.0.0.1:3140"},
                                                  {"Access-Control-Request-Method", "PUT"}}));
  for (auto& [status, r] : results) {
    SCOPED_TRACE(status);
    ASSERT_TRUE(r);
    EXPECT_EQ(std::to_string(r->status), status);
    EXPECT_EQ(header(r, "X-Ostrafen-Service"), "sidecar");
    // Whole seconds, a point and exactly six decimals, such as `0.000123`.
    EXPECT_TRUE(std::regex_match(header(r, "X-Process-Time"), std::regex("\\d+\\.\\d{6}")))
        << header(r, "X-Process-Time");
  }
}

TEST_F(FrameTest, FailureBodies) {
  auto c = client();
  auto missing = c.Get("/t/nothing/here");
  EXPECT_EQ(Json::parse(missing->body), (Json{{"detail", "Not Found"}}));
  // The path exists for GET, so another method gets 405, while an unknown path gets 404.
  auto wrong = c.Delete("/t/ok");
  EXPECT_EQ(wrong->status, 405);
  EXPECT_EQ(Json::parse(wrong->body), (Json{{"detail", "Method Not Allowed"}}));

  auto teapot = c.Get("/t/teapot");
  EXPECT_EQ(teapot->status, 418);
  EXPECT_EQ(Json::parse(teapot->body), (Json{{"detail", "short and stout"}}));
  EXPECT_EQ(header(teapot, "X-Extra"), "1");

  // Starts here so that the count below sees nothing of the requests above.
  LogCapture logs;
  auto boom = c.Get("/t/boom", {{"Origin", "ostrafen://localhost"}});
  ASSERT_TRUE(boom);
  EXPECT_EQ(boom->status, 500);
  EXPECT_EQ(Json::parse(boom->body),
            (Json{{"detail", "Internal Server Error"}, {"error", "mailbox exploded"}}));
  // Without this header on the failure too, a browser would hide the reply from the page, which
  // could not show the error.
  EXPECT_EQ(header(boom, "Access-Control-Allow-Origin"), "ostrafen://localhost");
  // cpp-httplib adds this header when an exception escapes a handler. Its absence shows that the
  // frame caught the failure itself.
  EXPECT_EQ(header(boom, "EXCEPTION_WHAT"), "<absent>");
  EXPECT_EQ(logs.matching("^ERROR:[^:]+:CORS fallback caught exception method=GET path=/t/boom "
                          "origin=ostrafen://localhost auth_header_present=False "
                          "cookie_header_present=False error=mailbox exploded")
                .size(),
            1u);
  // The service keeps serving.
  EXPECT_EQ(c.Get("/t/ok")->status, 200);
}

TEST_F(FrameTest, ScopeFailuresBecomeTheCalendarPermissionAnswer) {
  frame_->set_scope_error_recognizer([](std::exception_ptr failure) {
    // An `exception_ptr` can only be examined by throwing it again. The final catch matters:
    // whatever escapes from here is treated as a failure of the layer itself, as the next test
    // shows.
    try {
      std::rethrow_exception(failure);
    } catch (const std::runtime_error& e) {
      return std::string(e.what()) == "mailbox exploded";
    } catch (...) {
      return false;
    }
  });
  LogCapture logs;
  auto r = client().Get("/t/boom", {{"Origin", "ostrafen://localhost"}});
  ASSERT_TRUE(r);
  // The same route is answered 500 in FailureBodies; here the recogniser's `true` turns it into a
  // 403.
  EXPECT_EQ(r->status, 403);
  // `detail` is an object in this answer, where the other failures have plain text, so a client
  // can act on the code.
  EXPECT_EQ(Json::parse(r->body)["detail"]["code"], "google_calendar_scope_required");
  EXPECT_EQ(Json::parse(r->body)["detail"]["message"],
            "Reconnect Google Calendar in Settings to refresh calendar permissions for this account.");
  EXPECT_EQ(header(r, "Access-Control-Allow-Origin"), "ostrafen://localhost");
  // The three escaped bytes are a dash in UTF-8. The line is a warning and holds the full URL, so
  // the port is matched by pattern.
  EXPECT_EQ(logs.matching("^WARNING:[^:]+:GET http://127\\.0\\.0\\.1:\\d+/t/boom "
                          "\xE2\x80\x94 Google Calendar scope refresh required$")
                .size(),
            1u);
}

TEST_F(FrameTest, FailuresOfTheLayersThemselvesAreAnsweredOutermost) {
  // A recogniser that fails while the fallback layer handles a route's
  // failure takes the failure past the timing layer.
  frame_->set_scope_error_recognizer([](std::exception_ptr) -> bool {
    // Its text differs from that of the route's own exception, so the answer below shows which of
    // the two failures was reported.
    throw std::logic_error("recogniser broke");
  });
  LogCapture logs;
  auto r = client().Get("/t/boom?token=s3cret", {{"Origin", "ostrafen://localhost"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(Json::parse(r->body),
            (Json{{"detail", "Internal Server Error"}, {"error", "recogniser broke"}}));
  // The layers that add these headers were passed over by the exception, so the outermost answer
  // goes out without them.
  for (const char* name : {"X-Process-Time", "X-Ostrafen-Service", "Access-Control-Allow-Origin"}) {
    EXPECT_EQ(header(r, name), "<absent>") << name;
  }
  // The outermost line hides secrets as well: `s3cret` has six characters and is logged as
  // `<redacted len=6>`.
  EXPECT_EQ(logs.matching("^ERROR:[^:]+:Unhandled sidecar exception method=GET path=/t/boom "
                          "query=token=<redacted len=6> origin=ostrafen://localhost "
                          "auth_header_present=False cookie_header_present=False "
                          "error=recogniser broke")
                .size(),
            1u);
  frame_->set_scope_error_recognizer({});
  EXPECT_EQ(client().Get("/t/ok")->status, 200);
}

TEST_F(FrameTest, RawTargetsAreMatchedSegmentBySegment) {
  auto c = client();
  struct Case {
    std::string target;
    int status;
    std::string id;
  };
  // The target has to be split at its slashes first and decoded afterwards. `a%2Fb` is then one
  // segment with the id `a/b`, while `a/b` makes two and matches nothing. In a literal segment
  // `%65` is `e`, so `it%65ms` equals `items`. An empty id does not match either.
  const std::vector<Case> cases = {
      {"/t/items/42", 200, "42"},
      {"/t/items/a%2Fb", 200, "a/b"},          // an encoded slash stays inside one segment
      {"/t/items/caf%C3%A9%20x", 200, "caf\xC3\xA9 x"},
      {"/t/items/special", 200, "special"},    // first registered route wins
      {"/t/items/a+b", 200, "a+b"},            // "+" is literal in paths
      {"/t/items/42?id=other", 200, "42"},
      {"/t/it%65ms/7", 200, "7"},              // literal segments compare decoded
      {"/t/items/", 404, ""},
      {"/t/items/a/b", 404, ""},
      {"/t/items", 404, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.target);
    auto r = c.Get(tc.target);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    if (tc.status == 200) {
      EXPECT_EQ(Json::parse(r->body)["id"], tc.id);
    }
  }
}

TEST_F(FrameTest, HeadIsServedLikeGetWithoutBody) {
  // ServiceEndpointsIdentifyTheService reads the same path with GET, so the 200 shows that HEAD
  // finds that route.
  auto r = client().Head("/api/sidecar-id");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "");
  EXPECT_EQ(header(r, "X-Ostrafen-Service"), "sidecar");
}

TEST_F(FrameTest, BodilessWritesAndUnusualMethodsStillGetAnAnswer) {
  // A request with neither a length nor chunked encoding has no body. A server that waited for one
  // would leave the first rows without an answer.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"POST /t/items/9 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"PUT /t/items/9 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405"},
      {"PATCH /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 404"},
      {"DELETE /t/items/9 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405"},
      {"TRACE /t/ok HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", "HTTP/1.1 405"},
      {"POST /t/items/9 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nConnection: close\r\n\r\nabcd",
       "HTTP/1.1 200"},
  };
  for (const auto& [request, expected] : cases) {
    // Names a failing row by its request line, the text up to the first CR.
    SCOPED_TRACE(request.substr(0, request.find('\r')));
    std::string reply = raw_exchange(frame_->port(), request);
    EXPECT_THAT(reply, HasSubstr(expected));
    EXPECT_THAT(reply, HasSubstr("X-Ostrafen-Service: sidecar"));
  }
  // Sent once more to check that the four body bytes reach the handler, which the status alone
  // does not show.
  EXPECT_THAT(raw_exchange(frame_->port(),
                           "POST /t/items/9 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
                           "Connection: close\r\n\r\nabcd"),
              HasSubstr(R"("body":"abcd")"));
}

TEST_F(FrameTest, BinaryRepliesKeepTheirTypeAndBytes) {
  auto r = client().Get("/t/file");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->body, std::string("%PDF\0\x01\xff", 7));
  // Counted, because a default type added beside the handler's own would leave the client to
  // guess.
  EXPECT_EQ(r->get_header_value_count("Content-Type"), 1u);
  EXPECT_EQ(header(r, "Content-Type"), "application/pdf");
  EXPECT_EQ(header(r, "Content-Disposition"), "attachment; filename=\"a.pdf\"");
}

TEST_F(FrameTest, InvalidUtf8InARecordIsReplacedNotFatal) {
  auto r = client().Get("/t/latin1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  // Each bad byte becomes one U+FFFD and the valid text around it stays, so one broken subject
  // does not cost the whole reply.
  EXPECT_EQ(Json::parse(r->body)["subject"], "caf\xEF\xBF\xBD \xEF\xBF\xBD ok");
}

// --- Validation answers -----------------------------------------------------------

TEST_F(FrameTest, RecordsThatDoNotFitAreAnswered422) {
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    // The path to the faulty value: `body`, `attachments`, 0, `data` is the `data` field of the
    // first attachment.
    Json first_loc;
    std::string first_type;
  };
  // A missing field and a null one are told apart: without `subject` the type is `missing`, but
  // `"to":null` is `string_type`. Flags are strict here, so the text `yes` is refused, while the
  // query string accepts such words. Form content is not read as JSON and therefore counts as
  // something other than an object.
  const std::vector<Case> cases = {
      {"missing subject", R"({"to":"a@b.c","body":"hi"})", "application/json",
       Json::array({"body", "subject"}), "missing"},
      {"subject not text", R"({"to":"a@b.c","subject":5,"body":"hi"})", "application/json",
       Json::array({"body", "subject"}), "string_type"},
      {"required text null", R"({"to":null,"subject":"s","body":"hi"})", "application/json",
       Json::array({"body", "to"}), "string_type"},
      {"flag as text", R"({"to":"a","subject":"s","body":"b","is_html":"yes"})", "application/json",
       Json::array({"body", "is_html"}), "bool_type"},
      {"attachment without data",
       R"({"to":"a","subject":"s","body":"b","attachments":[{"filename":"x"}]})", "application/json",
       Json::array({"body", "attachments", 0, "data"}), "missing"},
      {"attachments not a list", R"({"to":"a","subject":"s","body":"b","attachments":{}})",
       "application/json", Json::array({"body", "attachments"}), "list_type"},
      {"not JSON", "{to:", "application/json", Json::array({"body"}), "json_invalid"},
      {"not an object", R"(["to"])", "application/json", Json::array({"body"}),
       "model_attributes_type"},
      {"empty body", "", "application/json", Json::array({"body"}), "missing"},
      // Echoing such a body back would overflow the stack of its worker.
      {"nested without end", std::string(200000, '[') + std::string(200000, ']'), "application/json",
       Json::array({"body"}), "json_invalid"},
      {"form content", "to=a&subject=s&body=b", "application/x-www-form-urlencoded",
       Json::array({"body"}), "model_attributes_type"},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = c.Post("/t/send", tc.body, tc.content_type.c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 422);
    Json body = Json::parse(r->body);
    // These two checks are fatal because the lines below read the first entry.
    ASSERT_TRUE(body["detail"].is_array());
    ASSERT_FALSE(body["detail"].empty());
    const Json& item = body["detail"][0];
    EXPECT_EQ(item["loc"], tc.first_loc);
    EXPECT_EQ(item["type"], tc.first_type);
    EXPECT_TRUE(item["msg"].is_string() && !item["msg"].get<std::string>().empty());
    EXPECT_TRUE(item.contains("input"));
  }

  // Every problem is reported at once; unknown fields are ignored.
  auto several = c.Post("/t/send", R"({"body":1,"unknown":true})", "application/json");
  ASSERT_EQ(several->status, 422) << several->body;
  // Kept in a variable, since the loop walks through a part of it and a temporary could be gone
  // before the first step.
  const Json several_body = Json::parse(several->body);
  // A set makes the order of the reports irrelevant, while the exact comparison shows that
  // `unknown` produced none.
  std::set<Json> locs;
  for (const auto& item : several_body["detail"]) locs.insert(item["loc"]);
  EXPECT_EQ(locs, (std::set<Json>{Json::array({"body", "to"}), Json::array({"body", "subject"}),
                                  Json::array({"body", "body"})}));

  // application/json with a charset, and no Content-Type at all, are JSON.
  auto ok = c.Post("/t/send", R"({"to":"a","subject":"s","body":"b"})",
                   "application/json; charset=utf-8");
  EXPECT_EQ(ok->status, 200);
  // Sent raw so that no Content-Type goes out. The length of 35 is the byte count of the JSON text
  // and has to change with it.
  std::string reply = raw_exchange(
      frame_->port(),
      "POST /t/send HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 35\r\nConnection: close\r\n\r\n"
      R"({"to":"a","subject":"s","body":"b"})");
  EXPECT_THAT(reply, HasSubstr("HTTP/1.1 200"));
}

TEST_F(FrameTest, BadAttachmentDataIsAnswered400WithTheFileName) {
  // Base64 turns four characters into three bytes, and the fifth one here is left over with six
  // bits, too few for a byte. The record has the right shape, so the answer is 400 and not 422.
  auto r = client().Post(
      "/t/send",
      R"({"to":"a","subject":"s","body":"b","attachments":[{"filename":"scan.pdf","data":"abcde"}]})",
      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);
  EXPECT_THAT(Json::parse(r->body)["detail"].get<std::string>(),
              ::testing::StartsWith("Invalid attachment data for 'scan.pdf': "));
}

TEST_F(FrameTest, QueryParametersAreTyped) {
  struct Case {
    std::string query;
    int status;
    Json expect;  // reply, or the first 422 item's loc and type
  };
  // In a query `+` is a blank, so `a+b` gives `a b`, unlike in a path, where it stays a plus.
  // Flags accept words in any case, as `YES` shows. `ab` has two characters, one below the minimum
  // of three.
  const std::vector<Case> cases = {
      {"email=ann%40x.org", 200, {{"email", "ann@x.org"}, {"limit", 25}, {"unread", false}}},
      {"email=ann%40x.org&limit=100&unread=YES", 200,
       {{"email", "ann@x.org"}, {"limit", 100}, {"unread", true}}},
      {"email=a+b&limit=1&unread=off", 200, {{"email", "a b"}, {"limit", 1}, {"unread", false}}},
      {"email=ab", 422, {{"loc", {"query", "email"}}, {"type", "string_too_short"}}},
      {"", 422, {{"loc", {"query", "email"}}, {"type", "missing"}}},
      {"email=abc&limit=0", 422, {{"loc", {"query", "limit"}}, {"type", "greater_than_equal"}}},
      {"email=abc&limit=101", 422, {{"loc", {"query", "limit"}}, {"type", "less_than_equal"}}},
      {"email=abc&limit=ten", 422, {{"loc", {"query", "limit"}}, {"type", "int_parsing"}}},
      {"email=abc&unread=maybe", 422, {{"loc", {"query", "unread"}}, {"type", "bool_parsing"}}},
  };
  auto c = client();
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.query);
    auto r = c.Get("/t/search?" + tc.query);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, tc.status);
    Json body = Json::parse(r->body);
    if (tc.status == 200) {
      EXPECT_EQ(body, tc.expect);
    } else {
      // Only the place and the type are compared, so the wording of the message is free to change.
      EXPECT_EQ(body["detail"][0]["loc"], tc.expect["loc"]);
      EXPECT_EQ(body["detail"][0]["type"], tc.expect["type"]);
    }
  }
}

// --- Request log ----------------------------------------------------------------

TEST_F(FrameTest, RequestLinesArePairedAndNumberedUniquely) {
  LogCapture logs;
  // The numbers are checked relative to this count, so earlier requests to the frame do not
  // matter.
  const std::uint64_t before = frame_->request_count();
  constexpr int kRequests = 50;
  std::vector<std::future<int>> replies;
  for (int i = 0; i < kRequests; ++i) {
    // The launch policy has to be given: by default the calls may be put off until `get()` and
    // would then run one after another.
    replies.push_back(std::async(std::launch::async, [this, i] {
      auto c = client();
      auto r = c.Get("/t/items/" + std::to_string(i));
      return r ? r->status : -1;
    }));
  }
  for (auto& f : replies) EXPECT_EQ(f.get(), 200);

  std::regex req_re("^INFO:[^:]+:REQ #(\\d+) GET /t/items/(\\d+) ");
  std::regex res_re("^INFO:[^:]+:RES #(\\d+) GET /t/items/(\\d+) 200 duration=\\d+\\.\\d{6}s$");
  // Both maps go from request number to item id. `emplace` reports false when a number is already
  // present, which exposes a number given out twice.
  std::map<std::string, std::string> req_path, res_path;
  for (const auto& line : logs.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, req_re)) {
      EXPECT_TRUE(req_path.emplace(m[1], m[2]).second) << "number used twice: " << line;
    } else if (std::regex_search(line, m, res_re)) {
      EXPECT_TRUE(res_path.emplace(m[1], m[2]).second) << "number used twice: " << line;
    }
  }
  EXPECT_EQ(req_path.size(), static_cast<std::size_t>(kRequests));
  EXPECT_EQ(req_path, res_path);  // each RES names the same request as its REQ
  for (const auto& [number, path] : req_path) {
    // Fifty different numbers within a range of fifty leave no gap: with a count of 0 before, they
    // are exactly 1 to 50.
    EXPECT_GT(std::stoull(number), before);
    EXPECT_LE(std::stoull(number), before + kRequests);
  }
}

TEST_F(FrameTest, WorkersAreAddedWhileEveryWorkerIsBusy) {
  // Requests that wait for each other only finish when each has a worker.
  std::vector<std::future<std::string>> replies;
  // Each handler holds its worker until all 24 are inside. If the pool stopped growing earlier,
  // the rest would queue and the early ones would run into their time limit.
  for (int i = 0; i < kTogether; ++i) {
    replies.push_back(std::async(std::launch::async, [this] {
      auto r = client().Get("/t/together");
      return r ? r->body : std::string("no reply");
    }));
  }
  for (auto& reply : replies) EXPECT_EQ(reply.get(), R"({"met":true})");
}

TEST_F(FrameTest, RequestLineShowsPresenceAndRedactsSecrets) {
  LogCapture logs;
  auto c = client();
  // Lengths are those of the decoded values in characters: `4%2F0Adeu` is `4/0Adeu`, which makes
  // 7, and `p%C3%A4ss` is `päss`, which makes 4 although it takes five bytes. An empty token is
  // still listed, with length 0, and harmless parameters stay readable.
  c.Get("/t/ok?code=4%2F0Adeu&state=xyz&folder=inbox&token=&password=p%C3%A4ss&x=1",
        {{"Authorization", "Bearer abc"},
         {"Cookie", "theme=dark; session_token=tok"},
         {"Origin", "ostrafen://localhost"},
         {"Referer", "ostrafen://localhost/inbox"}});
  auto lines = logs.matching("^INFO:[^:]+:REQ #\\d+ GET /t/ok ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0],
              ::testing::EndsWith(
                  " query=code=<redacted len=7>&state=<redacted len=3>&folder=inbox&"
                  "token=<redacted len=0>&password=<redacted len=4>&x=1 "
                  "auth_header_present=True cookie_header_present=True session_cookie_present=True "
                  "origin=ostrafen://localhost referer=ostrafen://localhost/inbox"));
  EXPECT_THAT(lines[0], ::testing::Not(HasSubstr("0Adeu")));

  // A decoded line break must not start a line of its own.
  c.Get("/t/ok%0AINFO:main:REQ%20%2399%20forged%0D");
  // The path is decoded for the log, so `%20` shows as a blank, but `%0A` and `%0D` must be
  // written out as `\x0a` and `\x0d`.
  lines = logs.matching("forged");
  ASSERT_EQ(lines.size(), 2u);  // the REQ and the RES line, each whole
  for (const auto& line : lines) {
    EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    EXPECT_THAT(line, HasSubstr("/t/ok\\x0aINFO:main:REQ #99 forged\\x0d"));
  }

  c.Get("/t/ok", {{"Cookie", "theme=dark"}});
  // The blank right after `query=` picks out the request without a query and leaves the first one
  // aside. Missing headers are logged as `-`.
  lines = logs.matching("^INFO:[^:]+:REQ #\\d+ GET /t/ok query= ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], HasSubstr("auth_header_present=False cookie_header_present=True "
                                  "session_cookie_present=False origin=- referer=-"));
}

// --- Service endpoints -------------------------------------------------------------

TEST_F(FrameTest, ServiceEndpointsIdentifyTheService) {
  auto c = client();
  auto id = c.Get("/api/sidecar-id");
  ASSERT_TRUE(id);
  EXPECT_EQ(id->status, 200);
  // The port is the one the system assigned, not the configured 0. The pid is the test's own,
  // since the frame runs inside this process.
  EXPECT_EQ(Json::parse(id->body),
            (Json{{"service", "ostrafen-sidecar"},
                  {"marker", "2026-03-28-prod-bootstrap-fix-v2"},
                  {"port", frame_->port()},
                  {"pid", static_cast<long long>(::getpid())},
                  {"packaged", false},
                  {"runtime_env", "development"},
                  {"admin_backend_url", "http://127.0.0.1:9"},
                  {"mail_oauth_bridge_configured", false},
                  {"env_sources", {"/tmp/a/.env"}}}));

  auto connect = c.Get("/api/connect");
  const std::string port = std::to_string(frame_->port());
  EXPECT_EQ(Json::parse(connect->body),
            (Json{{"message", "Ostrafen Email API on port " + port},
                  {"data",
                   {{"port", frame_->port()},
                    {"pid", static_cast<long long>(::getpid())},
                    {"host", "http://localhost:" + port},
                    {"version", "2.0.0"}}}}));

  Json health = Json::parse(c.Get("/api/health")->body);
  EXPECT_EQ(health["status"], "healthy");
  // The fraction of a second may be missing, but when present it has six digits.
  EXPECT_TRUE(std::regex_match(health["timestamp"].get<std::string>(),
                               std::regex("\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d{6})?")))
      << health["timestamp"];
}

TEST(ServiceValues, RuntimeEnvIsStrippedAndLowerCased) {
  EXPECT_EQ(http::runtime_env_from(std::nullopt), "development");
  // Blanks alone count as not set, so the default applies after stripping.
  EXPECT_EQ(http::runtime_env_from("   "), "development");
  EXPECT_EQ(http::runtime_env_from("  Production \n"), "production");
  EXPECT_EQ(http::runtime_env_from("Staging"), "staging");
}

// --- Stopping ------------------------------------------------------------------------

TEST_F(FrameTest, StopLetsARunningRequestFinish) {
  // Runs on a thread of its own because the handler blocks until the test releases it further
  // down.
  auto reply = std::async(std::launch::async, [this] {
    auto c = client();
    auto r = c.Get("/t/slow");
    return r ? r->body : std::string("no reply");
  });
  {
    // Without this wait, `stop()` could come before the request has reached its handler, and the
    // test would show nothing about running requests.
    std::unique_lock lock(slow_mutex_);
    slow_cv_.wait(lock, [this] { return slow_entered_; });
  }
  // Copied before the stop begins, because the probes need the port while another thread is inside
  // `stop()`.
  const int port = frame_->port();
  // `stop()` waits for the slow request, so calling it on this thread would block the release
  // below for good.
  auto stopped = std::async(std::launch::async, [this] { frame_->stop(); });
  // New connections are refused once the listener closed, while the slow
  // request is still running.
  bool refused = false;
  for (int i = 0; i < 2000 && !refused; ++i) {
    httplib::Client probe("127.0.0.1", port);
    probe.set_connection_timeout(0, 200000);
    // A result without a reply means that the connection failed. Early probes may still be
    // answered, hence the repeated tries.
    refused = !probe.Get("/t/ok");
    if (!refused) std::this_thread::yield();
  }
  EXPECT_TRUE(refused);
  // Waits for no time at all and only asks for the state: `stop()` must still be busy, because the
  // slow request has not been released.
  EXPECT_EQ(stopped.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  {
    std::lock_guard lock(slow_mutex_);
    // Changed under the mutex, so the handler cannot check the flag and then fall asleep past the
    // notification.
    slow_release_ = true;
  }
  slow_cv_.notify_all();
  // The full body arrives although the listener closed long before, which is the promise this test
  // is about.
  EXPECT_EQ(Json::parse(reply.get()), (Json{{"slow", "done"}}));
  stopped.get();
  // Leaves TearDown nothing to stop a second time.
  frame_.reset();
}

TEST(FrameLifecycle, StopBeforeRunEndsRunAtOnce) {
  http::FrameOptions options;
  options.port = 0;
  http::Frame frame(options);
  ASSERT_TRUE(frame.bind());
  // The stop comes before there is a loop to end, so the frame has to remember it. If it did not,
  // `run()` would serve on and the test would never return.
  frame.stop();
  EXPECT_TRUE(frame.run());
}

}  // namespace

namespace {

TEST(FrameLifecycle, ASecondServiceCannotShareThePort) {
  http::FrameOptions first_options;
  first_options.port = 0;
  http::Frame first(first_options);
  ASSERT_TRUE(first.bind());
  // The second frame asks for the exact port that the first still holds. Linux lets two sockets
  // share a port when both set SO_REUSEPORT and spreads the connections between them, so the
  // refusal has to be checked.
  http::FrameOptions second_options;
  second_options.port = first.port();
  http::Frame second(second_options);
  std::string error;
  EXPECT_FALSE(second.bind(&error));
  // The message has to name the port, so that whoever reads it knows which one is taken.
  EXPECT_THAT(error, HasSubstr(std::to_string(first.port())));
}

}  // namespace
