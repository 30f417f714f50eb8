/*
 * Performs blocking HTTP exchanges on the caller's thread through libcurl and turns each answer
 * into a reply, parsed JSON or an exception. A JSON call builds its URL and body, gets an access
 * token from the service and passes them down to the transport step, which borrows a handle from a
 * mutex-guarded pool keyed by session id. Libcurl callbacks fill the reply during the transfer.
 * Transport failures throw there; HTTP error statuses come back as ordinary replies, which the
 * JSON layer turns into errors.
 */
#include "gmail_api_service/api_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <memory>
#include <mutex>

#include "config/config.h"
#include "session_tokens.h"
#include "text_util.h"

namespace postwarden::gmail {
namespace {

// Idle handles per account: a handle keeps its connection open, so the next
// call of the same account skips the connect (and TLS handshake).
class HandlePool {
 public:
  // The handle leaves the pool and belongs to the caller, who must give it back or clean it up.
  // The most recently returned one goes out first; null means libcurl could not create one.
  CURL* take(const std::string& pool) {
    {
      std::lock_guard lock(mutex_);
      auto& idle = idle_[pool];
      if (!idle.empty()) {
        CURL* h = idle.back();
        idle.pop_back();
        return h;
      }
    }
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    return curl_easy_init();
  }
  // Handles out on a call are not in idle_, so they are untouched and may be pooled again
  // afterwards.
  void close_all() {
    std::lock_guard lock(mutex_);
    for (auto& [pool, idle] : idle_)
      for (CURL* h : idle) curl_easy_cleanup(h);
    idle_.clear();
  }
  // The limit holds per pool name: a seventh idle handle of one account is closed along with its
  // connection.
  void give_back(const std::string& pool, CURL* h) {
    std::lock_guard lock(mutex_);
    auto& idle = idle_[pool];
    if (idle.size() >= kMaxIdle) {
      curl_easy_cleanup(h);
      return;
    }
    idle.push_back(h);
  }

 private:
  static constexpr std::size_t kMaxIdle = 6;
  std::mutex mutex_;
  std::map<std::string, std::vector<CURL*>> idle_;
};

HandlePool& pool_of_handles() {
  static auto* pool = new HandlePool();  // lives until exit; handles of detached workers
  return *pool;
}

struct Sink {
  ApiReply* reply;
};

// Libcurl may deliver the body in several pieces. Returning anything but the full byte count would
// abort the transfer.
size_t on_body(char* data, size_t size, size_t count, void* user) {
  static_cast<Sink*>(user)->reply->body.append(data, size * count);
  return size * count;
}

// Gets one header line per call, not null-terminated. The name is lowercased for comparison but
// the value keeps its case, since a multipart boundary in it is case-sensitive.
size_t on_header(char* data, size_t size, size_t count, void* user) {
  const size_t n = size * count;
  std::string_view line(data, n);
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    std::string name(line.substr(0, colon));
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name == "content-type") {
      std::string_view value = line.substr(colon + 1);
      while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
      while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' '))
        value.remove_suffix(1);
      static_cast<Sink*>(user)->reply->content_type = std::string(value);
    }
  }
  return n;
}

std::string path_of(std::string_view url) {
  auto scheme = url.find("://");
  std::string_view rest = scheme == std::string_view::npos ? url : url.substr(scheme + 3);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return "/";
  rest = rest.substr(slash);
  return std::string(rest.substr(0, rest.find('?')));
}

}  // namespace

void close_idle_connections() { pool_of_handles().close_all(); }

GoogleApiError::GoogleApiError(long status, std::string message, std::vector<std::string> reasons,
                               const std::string& what)
    : GmailServiceError(what), status_(status), message_(std::move(message)), reasons_(std::move(reasons)) {}

ApiReply call_with_token(const std::string& pool, const std::string& token, const ApiCall& call) {
  // Checked before the token is used, so that a bearer token does not cross the network in clear
  // text.
  if (!config::is_secure_or_loopback_url(call.url))
    throw GmailServiceError("Google API address is neither https nor loopback");
  CURL* h = pool_of_handles().take(pool);
  if (!h) throw GmailServiceError("HTTP client could not start");
  // A reused handle still points at the previous call's sink and error buffer, which no longer
  // exist; the reset drops them.
  curl_easy_reset(h);  // keeps the connection cache
  ApiReply reply;
  Sink sink{&reply};
  char error_buffer[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, call.url.c_str());
  // Keeps libcurl from using signals for timeouts, which do not mix with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(call.timeout_s * 1000.0));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &sink);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TCP_NODELAY, 1L);
  if (call.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
    if (call.method != "DELETE" || !call.body.empty()) {
      // The explicit size lets a body hold zero bytes. Libcurl does not copy the body, so call
      // must stay alive until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.body.data());
    }
  }
  curl_slist* headers = nullptr;
  const std::string auth = "Authorization: Bearer " + token;
  headers = curl_slist_append(headers, auth.c_str());
  headers = curl_slist_append(headers, "Accept: application/json");
  if (!call.content_type.empty()) headers = curl_slist_append(headers, ("Content-Type: " + call.content_type).c_str());
  // An empty Expect header stops libcurl from asking for 100-continue and waiting before it sends
  // a larger body.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);

  const CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  // The list is detached before it is freed, as the handle may return to the pool.
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(headers);
  if (code != CURLE_OK) {
    // A handle whose transfer failed is closed, not pooled, so the next call does not inherit a
    // broken connection.
    curl_easy_cleanup(h);
    const std::string detail = error_buffer[0] ? error_buffer : curl_easy_strerror(code);
    throw GmailServiceError("Google API request failed: " + detail);
  }
  pool_of_handles().give_back(pool, h);
  return reply;
}

GoogleApiError error_of(const ApiReply& reply, std::string_view method, std::string_view path) {
  std::string message;
  std::vector<std::string> reasons;
  // The non-throwing parse yields a discarded value for HTML or other non-JSON bodies; the message
  // then falls back to the first 300 bytes.
  nlohmann::json body = nlohmann::json::parse(reply.body, nullptr, false);
  if (body.is_object() && body.contains("error")) {
    const auto& error = body["error"];
    if (error.is_object()) {
      if (error.contains("message") && error["message"].is_string()) message = error["message"];
      if (error.contains("errors") && error["errors"].is_array())
        for (const auto& item : error["errors"])
          if (item.is_object() && item.contains("reason") && item["reason"].is_string())
            reasons.push_back(item["reason"]);
    } else if (error.is_string()) {
      // {"error": "invalid_grant", "error_description": "Expired"} becomes "invalid_grant:
      // Expired".
      message = error.get<std::string>();
      if (body.contains("error_description") && body["error_description"].is_string())
        message += ": " + body["error_description"].get<std::string>();
    }
  }
  if (message.empty()) message = reply.body.substr(0, 300);
  std::string what = "Google API error " + std::to_string(reply.status) + " (" + std::string(method) + " " +
                     path_of(path) + "): " + message;
  if (!reasons.empty()) {
    what += " [reason: ";
    for (std::size_t i = 0; i < reasons.size(); ++i) what += (i ? ", " : "") + reasons[i];
    what += "]";
  }
  return GoogleApiError(reply.status, message, reasons, what);
}

std::string gmail_api_base() { return config::current().gmail_api_base; }
std::string calendar_api_base() { return config::current().google_calendar_api_base; }

ApiReply gmail_raw(GmailService& service, const AccountContext& account, ApiCall call) {
  const std::string token = service.access_token(account);
  return call_with_token(account.session_id, token, call);
}

nlohmann::json gmail_json(GmailService& service, const AccountContext& account, const std::string& method,
                          const std::string& path_and_query, const nlohmann::json* body) {
  ApiCall call;
  call.method = method;
  call.url = gmail_api_base() + path_and_query;
  if (body) {
    call.body = body->dump();
    call.content_type = "application/json";
  }
  ApiReply reply = gmail_raw(service, account, call);
  if (!reply.ok()) throw error_of(reply, method, path_and_query);
  // A successful call may have no body, as with status 204, and an empty text would not parse as
  // JSON.
  if (reply.body.empty()) return nlohmann::json::object();
  nlohmann::json parsed = nlohmann::json::parse(reply.body, nullptr, false);
  if (parsed.is_discarded()) throw GmailServiceError("Gmail API answered with unreadable JSON");
  return parsed;
}

std::string url_encode(std::string_view text) { return text::percent_encode(text); }

std::optional<std::string> base64url_decode_padded(std::string_view text) {
  // Either alphabet: some parts arrive in standard base64.
  std::string url(text);
  std::replace(url.begin(), url.end(), '+', '-');
  std::replace(url.begin(), url.end(), '/', '_');
  return session_tokens::base64url_decode(url);
}

}  // namespace postwarden::gmail
