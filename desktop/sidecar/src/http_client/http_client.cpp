/*
 * Performs one blocking HTTP exchange with libcurl and reports the outcome as a Result instead of
 * throwing for transfer failures. perform() sets up a fresh handle for each call; while
 * curl_easy_perform runs, libcurl hands header lines and body chunks to on_header and on_body,
 * which fill the Response through a shared Transfer. Afterwards the size cap is checked first,
 * then the libcurl code is turned into a readable error.
 */
#include "http_client/http_client.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>

#include <curl/curl.h>

#include "config/config.h"

namespace postwarden::http {
inline namespace outbound {

namespace {

// Global setup must not run concurrently with itself, so call_once makes the first caller do it
// while others wait.
void ensure_curl_initialized() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  Response* response = nullptr;
  std::optional<std::size_t> cap;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string& body = t->response->body;
  if (t->cap) {
    // Keep at most cap + 1 bytes, so callers can tell "exactly at the cap"
    // from "over it", and stop reading as soon as it is exceeded.
    const std::size_t room = *t->cap + 1 - body.size();
    // With a cap of 10 and 8 bytes stored, room is 3: a chunk of 5 is cut to 3, the body reaches
    // 11 bytes and the transfer stops.
    body.append(data, n < room ? n : room);
    if (body.size() > *t->cap) {
      t->too_large = true;
      // Returning a count other than the one delivered makes libcurl abort. The flag tells
      // perform() that this was the cap and not a network fault.
      return 0;
    }
    return n;
  }
  body.append(data, n);
  return n;
}

std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t n = size * count;
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response->headers.clear();  // a new response (after a redirect or 100)
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon, so colons inside the value survive. Trimming removes the line
    // ending, and the blank line that ends the headers has no colon and is skipped.
    t->response->headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
  }
  return n;
}

// Returns an empty string when the URL is null or cannot be parsed.
std::string host_of(const char* url) {
  std::string host;
  if (!url) return host;
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url, 0) == CURLUE_OK) {
    char* h = nullptr;
    if (curl_url_get(u, CURLUPART_HOST, &h, 0) == CURLUE_OK && h) host = h;
    curl_free(h);
  }
  curl_url_cleanup(u);
  return host;
}

bool is_tls_error(CURLcode code) {
  switch (code) {
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_ENGINE_NOTFOUND:
    case CURLE_SSL_ENGINE_SETFAILED:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ENGINE_INITFAILED:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_SHUTDOWN_FAILED:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
    case CURLE_SSL_CLIENTCERT:
    case CURLE_USE_SSL_FAILED:
      return true;
    default:
      return false;
  }
}

std::string seconds_text(double s) {
  char buf[32];
  // %g drops trailing zeros: 10.0 becomes "10" and 2.5 stays "2.5".
  std::snprintf(buf, sizeof buf, "%g", s);
  return buf;
}

}  // namespace

bool admin_backend_verify_tls() { return config::current().admin_backend_verify_tls; }

std::string escape_path_segment(std::string_view text) {
  ensure_curl_initialized();
  char* escaped = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
  if (!escaped) return {};
  // The buffer belongs to libcurl and must be released with curl_free, hence the copy.
  std::string out(escaped);
  curl_free(escaped);
  return out;
}

Result perform(const Request& request) {
  ensure_curl_initialized();
  Result result;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    result.failure = Failure::Network;
    result.error = "HTTP client could not start";
    return result;
  }
  CURL* h = curl.get();
  // Points into result and is handed to both callbacks, so both objects must stay in place until
  // curl_easy_perform returns.
  Transfer transfer{&result.response, request.max_body_bytes, false};
  char error_buffer[CURL_ERROR_SIZE] = {0};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  // Keeps libcurl from using signals for time-outs, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  // Converted to whole milliseconds, so 2.5 becomes 2500. libcurl takes 0 as no time limit.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout_s * 1000.0));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  if (request.follow_redirects) {
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, request.max_redirects);
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  }
  // The administrator's setting is consulted only for TlsCheck::AdminSetting; other requests
  // verify regardless of it.
  const bool verify = request.tls == TlsCheck::Always || admin_backend_verify_tls();
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify ? 1L : 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, verify ? 2L : 0L);

  if (request.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    // NOBODY makes libcurl finish after the headers; merely renaming the method to HEAD would
    // leave it waiting for a body.
    if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    else curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    // These three methods set the body even when it is empty, so that a zero length is sent.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" ||
        request.method == "PATCH") {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      // libcurl keeps this pointer without copying, so request.body must outlive the transfer. The
      // explicit size lets the body contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  curl_slist* headers = nullptr;
  for (const auto& [name, value] : request.headers)
    headers = curl_slist_append(headers, (name + ": " + value).c_str());
  // libcurl does not copy the list either; this owner frees it once the transfer is over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(headers, curl_slist_free_all);
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(h);
  // Must come before the test of code, because the abort in on_body surfaces as a write error and
  // would be reported as Network. On this path the status stays 0.
  if (transfer.too_large) {
    result.failure = Failure::TooLarge;
    result.error = "Response larger than " + std::to_string(*request.max_body_bytes) + " bytes";
    return result;
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &result.response.status);
  // Success means a completed exchange: a 404 or 500 also returns here, and callers must look at
  // the status.
  if (code == CURLE_OK) return result;

  result.failure = Failure::Network;
  // The buffer holds the more specific message but may be empty, in which case the general text
  // for the code is used.
  const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
  if (code == CURLE_COULDNT_RESOLVE_HOST) {
    char* effective = nullptr;
    // After a redirect the host that failed may differ from the one requested, so the last URL
    // used is asked for.
    curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
    result.error = "Name or service not known: " + host_of(effective ? effective : request.url.c_str());
  } else if (code == CURLE_COULDNT_CONNECT) {
    long os_errno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
    result.error = os_errno == ECONNREFUSED ? "Connection refused" : "Could not connect: " + detail;
  } else if (code == CURLE_OPERATION_TIMEDOUT) {
    result.error = "Request timed out after " + seconds_text(request.timeout_s) + " s";
  } else if (is_tls_error(code)) {
    result.error = "TLS error: " + detail;
  } else {
    result.error = detail;
  }
  return result;
}

}  // namespace outbound
}  // namespace postwarden::http
