// Whole requests through the frame's layers (target split, path and query
// decoding, host and origin checks, routing, failure answers) without a
// socket. Input: method line, target line, header lines, a blank line, body.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/frame.h"
#include "http/validation.h"
#include "models/records.h"

namespace http = postwarden::http;

namespace {

// Built on the first call and kept for the life of the process, so every fuzz input meets the same
// routes without paying for their setup again.
http::Frame& frame() {
  static std::unique_ptr<http::Frame> instance = [] {
    http::FrameOptions options;
    options.port = 8009;
    auto f = std::make_unique<http::Frame>(options);
    auto api = f->router().group("/api");
    api.get("/health", [](const http::Request&) { return http::Response::json({{"status", "ok"}}); });
    api.get("/messages/{message_id}", [](const http::Request& req) {
      http::Params q = http::Params::query(req);
      auto folder = q.text("folder", "inbox");
      auto limit = q.integer("max_results", 25, 1, 100);
      q.finish();
      return http::Response::json({{"id", req.path_param("message_id")}, {"folder", folder}, {"n", limit}});
    });
    api.post("/messages/{message_id}/{action}", [](const http::Request& req) {
      auto body = http::read_body<postwarden::models::MessageAction>(req);
      return http::Response::json(body.to_json());
    });
    // The handler only throws, so its return type must be spelled out; otherwise it would be
    // deduced as void.
    api.del("/refused/{x}", [](const http::Request& req) -> http::Response {
      throw http::HttpError(404, "Not found: " + req.path_param("x"));
    });
    // Unlike the HttpError above, this exception carries no status, so the frame has to turn it
    // into an answer itself.
    api.get("/broken", [](const http::Request&) -> http::Response { throw std::runtime_error("boom"); });
    return f;
  }();
  return *instance;
}

// Cuts the first line off rest and returns it as a view into the caller's bytes. "GET\r\n/x" gives
// "GET" and leaves "/x"; without a newline the whole text is the line and rest becomes empty,
// which ends the header loop.
std::string_view next_line(std::string_view& rest) {
  std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  http::Request request;
  request.method = std::string(next_line(rest));
  request.target = std::string(next_line(rest));
  request.remote_addr = "127.0.0.1";
  while (!rest.empty()) {
    std::string_view line = next_line(rest);
    if (line.empty()) break;
    std::size_t colon = line.find(':');
    // With no colon, substr takes the whole line as the name, and the value stays empty.
    std::string_view name = line.substr(0, colon);
    std::string_view value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace(std::string(name), std::string(value));
  }
  // Whatever follows the blank line, newlines included; empty if the input ended within the
  // headers.
  request.body = std::string(rest);

  // An exception escaping handle would end the fuzz run as a crash, so even the throwing routes
  // must come back as a response.
  http::Response response = frame().handle(std::move(request));
  if (response.status < 100 || response.status > 599) std::abort();

  // Decoding text without escapes changes nothing.
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  // A plus sign counts as plain text here: "a+b" must come back as "a+b".
  if (raw.find('%') == std::string_view::npos && http::percent_decode(raw) != raw) std::abort();
  return 0;
}
