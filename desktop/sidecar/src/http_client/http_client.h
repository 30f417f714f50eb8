// Blocking outbound HTTP for every client of a remote service. TLS is always
// verified against the system trust store; only calls to the remote
// administration service follow the administrator's verification setting.
// Tokens travel in headers, never in the URL, and nothing here logs headers
// or bodies.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace postwarden::http {
// An inline namespace of its own: the HTTP frame (http/frame.h) has its
// own Request and Response, and the two must not share symbols.
inline namespace outbound {

enum class TlsCheck {
  Always,        // every remote service but one
  AdminSetting,  // the remote administration service: per its setting
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  double timeout_s = 30.0;  // whole exchange
  bool follow_redirects = false;
  long max_redirects = 10;  // redirects go to http or https only
  // Abort the transfer once more than this many body bytes arrived.
  std::optional<std::size_t> max_body_bytes;
  TlsCheck tls = TlsCheck::Always;
};

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the final response
  std::string body;
};

enum class Failure {
  None,
  Network,   // name resolution, connection, TLS, time-out, protocol
  TooLarge,  // more than max_body_bytes arrived
};

struct Result {
  Failure failure = Failure::None;
  // Readable cause of a network failure, e.g. "Connection refused",
  // "Name or service not known: <host>", "Request timed out after 10 s",
  // "TLS error: ...".
  std::string error;
  Response response;
  bool ok() const { return failure == Failure::None; }
};

Result perform(const Request& request);

// One URL path segment, every reserved character percent-encoded
// ("a/b.com" becomes "a%2Fb.com").
std::string escape_path_segment(std::string_view text);

// The verification switch for the remote administration service.
bool admin_backend_verify_tls();

}  // namespace outbound
}  // namespace postwarden::http
