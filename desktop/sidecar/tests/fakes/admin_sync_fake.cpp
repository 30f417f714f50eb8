/*
 * Answers HTTP requests with canned replies that a test can override. Each handler of the first
 * server builds a default reply and hands it to one common function, which prefers the oldest
 * scripted reply queued for that route. Tests fill the queues while server threads drain them, so
 * the queues and the status object share one mutex. The second server has fixed image routes and
 * no such state. Both add their routes before starting and stop in their own destructors.
 */
#include "fakes/admin_sync_fake.h"

#include <thread>

namespace postwarden::testing {
namespace {

// "a%20b" becomes "a b". A percent sign with fewer than two characters after it is copied as it
// is; otherwise the two characters must be hex digits. A plus sign stays a plus sign.
std::string percent_decoded(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

AdminSyncFake::AdminSyncFake()
    : status_(Json{{"gmail", true}, {"microsoft", true}, {"bridge_configured", true}}) {
  route("GET", "/api/mail-oauth/status", [this](const httplib::Request& req, httplib::Response& res) {
    Json status;
    {
      // Copies the status and lets go of the lock before answering, because answer() takes the
      // same mutex and std::mutex can't be locked twice by one thread.
      std::lock_guard lock(script_mutex_);
      status = status_;
    }
    answer("GET /api/mail-oauth/status", req, res, status);
  });
  route("POST", "/api/attachment-ai/analyze", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string name = percent_decoded(req.get_header_value("X-File-Name"));
    answer("POST /api/attachment-ai/analyze", req, res,
           {{"filename", name},
            {"mimeType", req.get_header_value("Content-Type")},
            {"description", "Description of " + name},
            {"summary", "Summary of " + name},
            {"transcript", ""},
            {"bytes", req.body.size()}});
  });
  route("POST", "/api/sync/sidecar", [this](const httplib::Request& req, httplib::Response& res) {
    answer("POST /api/sync/sidecar", req, res, {{"ok", true}});
  });
  for (const char* path : {"/api/client-sync/profile", "/api/client-sync/activity", "/api/client-sync/support/features",
                           R"(/api/client-sync/support/features/(\d+)/vote)"}) {
    // The key is the route pattern, not the requested path, so votes for all features share one
    // queue. The handlers hold it by value since it ends with this loop pass.
    const std::string key = std::string("POST ") + path;
    route("POST", path, [this, key](const httplib::Request& req, httplib::Response& res) {
      // Parsing without exceptions turns a malformed body into a discarded value instead of
      // throwing inside the handler.
      answer(key, req, res, {{"received", Json::parse(req.body, nullptr, false)}, {"path", req.path}});
    });
  }
  for (const char* path : {"/api/client-sync/access", "/api/client-sync/support/features"}) {
    const std::string key = std::string("GET ") + path;
    route("GET", path, [this, key](const httplib::Request& req, httplib::Response& res) {
      answer(key, req, res, {{"allowed", true}, {"path", req.path}});
    });
  }
  start();
}

// Stops here rather than leaving it to the base class, whose destructor runs only after the mutex
// and queues used by the handlers are gone.
AdminSyncFake::~AdminSyncFake() { stop(); }

void AdminSyncFake::set_status(Json status) {
  std::lock_guard lock(script_mutex_);
  status_ = std::move(status);
}

void AdminSyncFake::queue_analyze(Reply reply) { queue("POST /api/attachment-ai/analyze", std::move(reply)); }

void AdminSyncFake::queue(const std::string& route, Reply reply) {
  std::lock_guard lock(script_mutex_);
  queued_[route].push_back(std::move(reply));
}

// Each scripted reply serves one request; with the queue empty, the route goes back to 200 with
// the fallback.
void AdminSyncFake::answer(const std::string& route, const httplib::Request&, httplib::Response& res,
                           const Json& fallback) {
  std::optional<Reply> scripted;
  {
    std::lock_guard lock(script_mutex_);
    auto& q = queued_[route];
    if (!q.empty()) {
      // Taken out of the queue under the lock but sent after it, so a delayed reply does not hold
      // up other routes or a test that is queuing more.
      scripted = q.front();
      q.pop_front();
    }
  }
  if (!scripted) return reply_json(res, 200, fallback);
  if (scripted->delay.count() > 0) std::this_thread::sleep_for(scripted->delay);
  res.status = scripted->status;
  if (!scripted->location.empty()) res.set_header("Location", scripted->location);
  // An empty body is set only for status 200; an empty 302, for example, goes out without the
  // scripted content type.
  if (!scripted->body.empty() || scripted->status == 200) res.set_content(scripted->body, scripted->content_type);
}

ImageFake::ImageFake() {
  route("GET", "/img/pixel.png", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(png_bytes(), "image/png; charset=binary");
  });
  route("GET", "/img/folder/chart.png/", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(png_bytes(), "IMAGE/PNG");
  });
  route("GET", "/img/raw/photo one.jpg", [](const httplib::Request&, httplib::Response& res) {
    // The server library adds a default type to a body without one; an
    // empty value is as close to "none" as it lets us get.
    res.set_content("\xFF\xD8\xFF\xE0jpeg", "");
  });
  route("GET", "/img/missing.png", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
  route("GET", "/img/redirect.png", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  route("GET", "/img/huge.png", [](const httplib::Request&, httplib::Response& res) {
    // 33 MiB is 34,603,008 bytes, one MiB above the 32 MiB mark.
    res.set_content(std::string(33u * 1024u * 1024u, 'x'), "image/png");
  });
  start();
}

ImageFake::~ImageFake() { stop(); }

std::string ImageFake::png_bytes() {
  // The length of 16 must be given because the literal contains zero bytes, at the first of which
  // a plain conversion would stop: 8 signature bytes, 4 length bytes and the 4 letters of IHDR.
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16) + "fake-png-pixels";
}

}  // namespace postwarden::testing
