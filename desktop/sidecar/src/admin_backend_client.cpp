/*
 * Calls the admin backend over HTTP to check, start and pick up a mail sign-in, to analyse
 * attachments and to refresh provider tokens. Each request passes through send_with, which picks
 * the transport, and a usable reply is a 2xx status with a JSON object as its body. The three
 * sign-in calls walk a list of base URLs and go on to the next only after an error that reads like
 * a failed name lookup; the others use the configured base alone. The status and pickup calls also
 * leave a diagnostics record behind, guarded by a mutex, which can be read after the call.
 */
#include "admin_backend_client.h"
#include "admin_backend_transport.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <stdexcept>

#include "config/config.h"
#include "logging/logging.h"
#include "session_tokens.h"
#include "text_util.h"

namespace postwarden::admin_backend {
namespace {

constexpr const char* kLogger = "admin_backend_client";
constexpr const char* kBridgeHeader = "X-Mail-OAuth-Bridge";

// Guards g_transport_override. It is held only while the pointer is copied or replaced, never
// during a request.
std::mutex g_transport_mutex;
std::shared_ptr<const Transport> g_transport_override;

// The lambda takes an unsigned char because tolower is undefined for negative values, which bytes
// above 0x7F would be where char is signed.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(std::string_view text) {
  const char* blanks = " \t\r\n\f\v";
  std::size_t start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(blanks);
  return std::string(text.substr(start, end - start + 1));
}

// Drops outer blanks and then all trailing slashes, so callers can append a path that begins with
// a slash without doubling it.
std::string strip_base(const std::string& base) {
  std::string out = trim(base);
  while (!out.empty() && out.back() == '/') out.pop_back();
  return out;
}

bool success(long status) { return status >= 200 && status <= 299; }

// Every reply the callers rely on is a JSON object.
std::optional<Json> parse_object(const std::string& body) {
  // With exceptions switched off, broken JSON gives a discarded value. That is not an object
  // either, so one test refuses bad syntax as well as arrays, strings and numbers.
  Json value = Json::parse(body, nullptr, false);
  if (!value.is_object()) return std::nullopt;
  return value;
}

std::string base_url() { return strip_base(config::current().admin_backend_url); }

const std::string& bridge_token() { return config::current().mail_oauth_bridge_token; }

http::Request json_post(const std::string& url, const Json& body, double timeout) {
  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers.emplace_back("Content-Type", "application/json");
  // Invalid UTF-8 in a field is written as the replacement character; the default handler would
  // throw from dump instead.
  request.body = body.dump(-1, ' ', false, Json::error_handler_t::replace);
  request.timeout_s = timeout;
  return request;
}

}  // namespace

// An empty kind means no attempt has been recorded and gives an empty object. The URL has three
// states: left out when has_url is false, null when has_url is set without a URL, and otherwise
// the text. Other unset fields are left out.
Json MailOAuthDiagnostics::to_json() const {
  Json out = Json::object();
  if (kind.empty()) return out;
  out["kind"] = kind;
  if (has_url) out["url"] = url ? Json(*url) : Json(nullptr);
  if (bridge_header_present) out["bridge_header_present"] = *bridge_header_present;
  if (status_code) out["status_code"] = *status_code;
  if (body) out["body"] = *body;
  if (error) out["error"] = *error;
  if (used_fallback) out["used_fallback"] = *used_fallback;
  return out;
}

// The callers here put a shortened reply body in the text and pass the full one separately as
// body.
AdminBackendError::AdminBackendError(const std::string& text, long status, std::string body)
    : std::runtime_error(text), status_(status), body_(std::move(body)) {}

// Gives the bases to try, in order: none for a blank setting, otherwise the configured base and at
// times a second. An https base on host api.example.org also yields the same URL on example.org;
// an http base or a host without the "api." prefix yields just the first. If curl cannot parse or
// rebuild the URL, the first base is still returned.
std::vector<std::string> admin_base_candidates(const std::string& raw) {
  const std::string base = strip_base(raw);
  std::vector<std::string> out;
  if (base.empty()) return out;
  out.push_back(base);

  // The handle is released on each early return. The strings that curl_url_get hands out are
  // separate allocations and need their own curl_free.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) return out;
  char* scheme = nullptr;
  char* host = nullptr;
  if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return out;
  const std::string scheme_text = lower(scheme);
  curl_free(scheme);
  if (scheme_text != "https") return out;
  if (curl_url_get(url.get(), CURLUPART_HOST, &host, 0) != CURLUE_OK) return out;
  const std::string host_text = lower(host);
  curl_free(host);
  // The length test refuses a host that is just "api.", which would leave an empty name once the
  // four characters are cut.
  if (host_text.rfind("api.", 0) != 0 || host_text.size() <= 4) return out;
  const std::string stripped_host = host_text.substr(4);
  if (curl_url_set(url.get(), CURLUPART_HOST, stripped_host.c_str(), 0) != CURLUE_OK) return out;
  char* full = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return out;
  // curl writes a URL without a path with a slash at its end, so the result is brought to the same
  // form as the first base before the two are compared.
  std::string second = strip_base(full);
  curl_free(full);
  if (second != base) out.push_back(second);
  return out;
}

// Decides whether the sign-in calls may try their next base. Only these three phrases count,
// compared in lower case, so a change to the error wording of a transport also changes the
// fallback.
bool looks_like_dns_error(std::string_view error) {
  const std::string text = lower(std::string(error));
  return text.find("nodename nor servname provided") != std::string::npos ||
         text.find("name or service not known") != std::string::npos ||
         text.find("getaddrinfo failed") != std::string::npos;
}

// The first match wins, so the order matters: "SSL handshake timed out" is a tls_error and not a
// timeout, because the TLS test comes earlier. Text that matches nothing becomes network_error.
std::string classify_backend_error_kind(std::string_view error) {
  const std::string text = lower(std::string(error));
  if (looks_like_dns_error(text)) return "dns_error";
  if (text.find("certificate verify failed") != std::string::npos || text.find("tls") != std::string::npos ||
      text.find("ssl") != std::string::npos)
    return "tls_error";
  if (text.find("connection refused") != std::string::npos) return "connection_refused";
  if (text.find("timed out") != std::string::npos) return "timeout";
  return "network_error";
}

// Cuts text to at most limit code points without splitting a UTF-8 sequence. With limit 2, the
// bytes 61 C3 A9 62 take one step of one byte and one of two, so the first three bytes are
// returned. Text within the limit comes back whole, and invalid bytes are kept as they are.
std::string first_code_points(std::string_view text, std::size_t limit) {
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (count == limit) return std::string(text.substr(0, i));
    const unsigned char c = static_cast<unsigned char>(text[i]);
    // The lead byte gives the sequence length; a stray continuation byte or an impossible lead
    // byte counts as 1. The loop below falls back to 1 as well when a continuation byte is wrong
    // or the text ends too soon.
    std::size_t length = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    // A broken sequence counts byte by byte.
    for (std::size_t k = 1; k < length; ++k) {
      if (i + k >= text.size() || (static_cast<unsigned char>(text[i + k]) >> 6) != 0x2) {
        length = 1;
        break;
      }
    }
    i += length;
    ++count;
  }
  return std::string(text);
}

std::string percent_encode_all(std::string_view text) { return text::percent_encode(text); }

// Builds a bearer token naming the user, signed with the configured secret key and expiring 300
// seconds after it is issued. The address is trimmed and put in lower case first, so spellings
// that differ only there give the same claim. A blank address throws std::invalid_argument.
std::string mail_jwt_authorization_header(const std::string& user_email) {
  const std::string address = lower(trim(user_email));
  if (address.empty()) throw std::invalid_argument("user_email is required");
  const std::int64_t now = session_tokens::unix_now();
  Json claims = {{"user_email", address}, {"iat", now}, {"exp", now + 300}};
  return "Bearer " + session_tokens::sign_hs256(claims, config::current().secret_key);
}

std::string sidecar_origin() { return "http://127.0.0.1:" + std::to_string(config::current().port); }

AdminBackendClient::AdminBackendClient(std::shared_ptr<const Transport> transport, Timeouts timeouts)
    : transport_(std::move(transport)), timeouts_(timeouts) {}

namespace {

// Chooses the client's own transport, then the global override, then http::perform. The TLS check
// is set here for every request, replacing whatever the caller put in it.
http::Result send_with(const std::shared_ptr<const Transport>& own, http::Request request) {
  request.tls = http::TlsCheck::AdminSetting;
  std::shared_ptr<const Transport> transport = own;
  if (!transport) {
    // Copying the shared pointer under the lock keeps the transport alive through the send, even
    // if another thread replaces the override meanwhile.
    std::lock_guard lock(g_transport_mutex);
    transport = g_transport_override;
  }
  // A transport whose send function is empty also falls back to http::perform.
  return transport && transport->send ? transport->send(request) : http::perform(request);
}

}  // namespace

// The record is replaced whole under the lock, so a reader on another thread gets a copy of one
// complete attempt and never a mix of two.
void AdminBackendClient::set_status_diagnostics(MailOAuthDiagnostics d) {
  std::lock_guard lock(diagnostics_mutex_);
  status_diagnostics_ = std::move(d);
}

void AdminBackendClient::set_pickup_diagnostics(MailOAuthDiagnostics d) {
  std::lock_guard lock(diagnostics_mutex_);
  pickup_diagnostics_ = std::move(d);
}

MailOAuthDiagnostics AdminBackendClient::get_mail_oauth_status_diagnostics() const {
  std::lock_guard lock(diagnostics_mutex_);
  return status_diagnostics_;
}

namespace {
// The record of one attempt at `url`.
MailOAuthDiagnostics attempt(std::string kind, const std::string& url, bool bridge_header,
                             std::optional<bool> used_fallback) {
  // Status code, body and error stay unset here; the caller adds those that its outcome provides.
  MailOAuthDiagnostics d;
  d.kind = std::move(kind);
  d.has_url = true;
  d.url = url;
  d.bridge_header_present = bridge_header;
  d.used_fallback = used_fallback;
  return d;
}
}  // namespace

MailOAuthDiagnostics AdminBackendClient::get_mail_oauth_pickup_diagnostics() const {
  std::lock_guard lock(diagnostics_mutex_);
  return pickup_diagnostics_;
}

// Reports its failures by returning nullopt instead of throwing, with the reason left in the
// status diagnostics. The bridge token is optional here: without one the request goes out without
// that header, whereas start and pickup refuse to run.
std::optional<Json> AdminBackendClient::fetch_mail_oauth_status() {
  const auto candidates = admin_base_candidates(config::current().admin_backend_url);
  const std::string& bridge = bridge_token();
  const bool with_bridge = !bridge.empty();
  if (candidates.empty()) {
    MailOAuthDiagnostics d;
    d.kind = "missing_admin_backend_url";
    // Set without a URL, so that the JSON shows url as null instead of leaving the key out.
    d.has_url = true;
    d.bridge_header_present = with_bridge;
    d.error = "OSTRAFEN_ADMIN_BACKEND_URL is empty";
    set_status_diagnostics(std::move(d));
    log::warning(kLogger, "Admin status probe skipped because OSTRAFEN_ADMIN_BACKEND_URL is empty");
    return std::nullopt;
  }
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const bool fallback = i > 0;
    const std::string url = candidates[i] + "/api/mail-oauth/status";
    http::Request request;
    request.url = url;
    request.timeout_s = timeouts_.status_s;
    if (with_bridge) request.headers.emplace_back(kBridgeHeader, bridge);
    http::Result result = send_with(transport_, request);
    std::string error;
    if (result.ok()) {
      const long status = result.response.status;
      const std::string body = first_code_points(result.response.body);
      log::info(kLogger, "Admin status probe url=" + url + " status=" + std::to_string(status) +
                             " bridge_header_present=" + log::boolean(with_bridge) + " body=" + body);
      // A host that answers settles the matter: an error status is recorded and the next base is
      // not tried. used_fallback is left unset on this path, so its key is missing from the JSON.
      if (!success(status)) {
        MailOAuthDiagnostics d = attempt("http_status", url, with_bridge, std::nullopt);
        d.status_code = status;
        d.body = body;
        set_status_diagnostics(std::move(d));
        return std::nullopt;
      }
      if (auto parsed = parse_object(result.response.body)) {
        MailOAuthDiagnostics d = attempt("ok", url, with_bridge, fallback);
        d.status_code = status;
        set_status_diagnostics(std::move(d));
        if (fallback) log::warning(kLogger, "Admin status probe succeeded through fallback base url=" + url);
        return parsed;
      }
      error = "Admin status reply is not a JSON object";
    } else {
      error = result.error;
    }
    // Moves on only if another base remains and the name lookup seems to have failed. A skipped
    // attempt leaves no log line and no diagnostics; the record describes the last base tried.
    if (i + 1 < candidates.size() && looks_like_dns_error(error)) continue;
    // A 2xx reply that is not a JSON object also ends here. Its text matches none of the known
    // phrases, so its kind is network_error.
    MailOAuthDiagnostics d = attempt(classify_backend_error_kind(error), url, with_bridge, fallback);
    d.error = first_code_points(error);
    log::warning(kLogger, "Admin status probe failed url=" + url + " kind=" + d.kind + " error=" + *d.error);
    set_status_diagnostics(std::move(d));
    return std::nullopt;
  }
  // Not reached: the last candidate cannot continue, so the loop has returned by then.
  return std::nullopt;
}

// Asks the backend to begin a sign-in and returns the auth_url from its reply. Failures are thrown
// as AdminBackendError; unlike the status and pickup calls, this one records no diagnostics.
std::string AdminBackendClient::start_desktop_mail_oauth(const std::string& pending_token,
                                                         const std::string& provider) {
  const auto candidates = admin_base_candidates(config::current().admin_backend_url);
  if (candidates.empty()) throw AdminBackendError("OSTRAFEN_ADMIN_BACKEND_URL is not set.");
  const std::string& bridge = bridge_token();
  if (bridge.empty())
    throw AdminBackendError("MAIL_OAUTH_BRIDGE_TOKEN is not set on the sidecar (must match admin backend).");
  const Json payload = {{"pending_token", pending_token}, {"sidecar_origin", sidecar_origin()}, {"provider", provider}};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    http::Request request = json_post(candidates[i] + "/api/mail-oauth/desktop/start", payload, timeouts_.start_s);
    request.headers.emplace_back(kBridgeHeader, bridge);
    http::Result result = send_with(transport_, request);
    if (!result.ok()) {
      // A request goes to the second base only after a lookup error. Once a host has answered, the
      // sign-in is not started again elsewhere.
      if (i + 1 < candidates.size() && looks_like_dns_error(result.error)) continue;
      throw AdminBackendError(result.error);
    }
    const long status = result.response.status;
    if (!success(status))
      throw AdminBackendError("Admin mail-oauth start failed (" + std::to_string(status) +
                                  "): " + first_code_points(result.response.body),
                              status, result.response.body);
    auto parsed = parse_object(result.response.body);
    if (!parsed) {
      const std::string error = "Admin mail-oauth start reply is not a JSON object";
      if (i + 1 < candidates.size() && looks_like_dns_error(error)) continue;
      throw AdminBackendError(error, status, result.response.body);
    }
    auto auth_url = parsed->is_object() ? parsed->find("auth_url") : parsed->end();
    // The order of the tests matters: get_ref throws a JSON type error on a value that is not a
    // string, so is_string must come before it.
    if (!parsed->is_object() || auth_url == parsed->end() || !auth_url->is_string() ||
        auth_url->get_ref<const std::string&>().empty())
      throw AdminBackendError("Admin did not return auth_url.", status, result.response.body);
    if (i > 0) log::warning(kLogger, "Admin mail-oauth start succeeded through fallback base " + candidates[i]);
    return auth_url->get<std::string>();
  }
  throw AdminBackendError("OSTRAFEN_ADMIN_BACKEND_URL is not set.");
}

// Exchanges the id for the stored result of a sign-in. Each failure writes the pickup diagnostics
// before it throws, so the record already matches the exception when a caller catches it.
Json AdminBackendClient::pickup_mail_oauth_exchange(const std::string& exchange_id) {
  const auto candidates = admin_base_candidates(config::current().admin_backend_url);
  const std::string& bridge = bridge_token();
  if (candidates.empty() || bridge.empty()) {
    const std::string text = "Admin URL or MAIL_OAUTH_BRIDGE_TOKEN not configured.";
    MailOAuthDiagnostics d;
    d.kind = "missing_config";
    d.has_url = true;
    d.bridge_header_present = !bridge.empty();
    d.error = text;
    set_pickup_diagnostics(std::move(d));
    throw AdminBackendError(text);
  }
  const Json payload = {{"exchange_id", exchange_id}};
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const bool fallback = i > 0;
    const std::string url = candidates[i] + "/api/mail-oauth/pickup";
    http::Request request = json_post(url, payload, timeouts_.pickup_s);
    request.headers.emplace_back(kBridgeHeader, bridge);
    http::Result result = send_with(transport_, request);
    std::string error;
    if (result.ok()) {
      const long status = result.response.status;
      const std::string body = first_code_points(result.response.body);
      if (!success(status)) {
        log::warning(kLogger, "OAuth pickup returned non-success status=" + std::to_string(status) + " url=" + url +
                                  " body=" + body);
        MailOAuthDiagnostics d = attempt("http_status", url, true, fallback);
        d.status_code = status;
        d.body = body;
        set_pickup_diagnostics(std::move(d));
        // The message holds the shortened body, as the log and diagnostics do; the exception also
        // carries the full one.
        throw AdminBackendError("OAuth pickup failed (" + std::to_string(status) + "): " + body, status,
                                result.response.body);
      }
      if (auto parsed = parse_object(result.response.body)) {
        MailOAuthDiagnostics d = attempt("ok", url, true, fallback);
        d.status_code = status;
        set_pickup_diagnostics(std::move(d));
        return *parsed;
      }
      error = "OAuth pickup reply is not a JSON object";
    } else {
      error = result.error;
    }
    // Transport errors and 2xx replies that are not JSON objects meet here. Only the former can
    // hold a lookup phrase, so only they lead to the next base.
    if (i + 1 < candidates.size() && looks_like_dns_error(error)) continue;
    MailOAuthDiagnostics d = attempt(classify_backend_error_kind(error), url, true, fallback);
    d.error = first_code_points(error);
    set_pickup_diagnostics(std::move(d));
    throw AdminBackendError(error);
  }
  throw AdminBackendError("Admin URL or MAIL_OAUTH_BRIDGE_TOKEN not configured.");
}

// Posts the raw file bytes as the body, with type and name in headers. It uses the configured base
// only, and the caller supplies the bearer token.
Json AdminBackendClient::analyze_attachment_via_admin(const std::string& bearer_token, const std::string& file_name,
                                                      const std::string& mime_type, const std::string& content) {
  const std::string base = base_url();
  if (base.empty()) throw AdminBackendError("OSTRAFEN_ADMIN_BACKEND_URL is not set.");
  // Keeps the bare type: "text/plain; charset=utf-8" becomes "text/plain". Without a semicolon
  // find returns npos and substr keeps the whole text.
  std::string type = trim(mime_type.substr(0, mime_type.find(';')));
  if (type.empty()) type = "application/octet-stream";
  std::string name = trim(file_name);
  if (name.empty()) name = "attachment";
  http::Request request;
  request.method = "POST";
  request.url = base + "/api/attachment-ai/analyze";
  request.headers.emplace_back("Authorization", "Bearer " + bearer_token);
  request.headers.emplace_back("Content-Type", type);
  // The name travels percent-encoded, so the receiver has to decode it.
  request.headers.emplace_back("X-File-Name", percent_encode_all(name));
  request.body = content;
  // A timeout set on the client wins. Otherwise it is the configured analysis time plus 10
  // seconds, but at least 30: a setting of 60 gives 70, and a setting of 15 gives 30.
  request.timeout_s = timeouts_.analyze_s.value_or(
      std::max(30.0, static_cast<double>(config::current().attachment_ai_timeout_seconds) + 10.0));
  http::Result result = send_with(transport_, request);
  if (!result.ok()) throw AdminBackendError(result.error);
  const long status = result.response.status;
  if (!success(status))
    throw AdminBackendError("Attachment analysis failed (" + std::to_string(status) +
                                "): " + first_code_points(result.response.body),
                            status, result.response.body);
  auto parsed = parse_object(result.response.body);
  if (!parsed) throw AdminBackendError("Attachment analysis reply is not a JSON object", status, result.response.body);
  return *parsed;
}

// Shared by both providers. The path must begin with a slash because the base has none at its end;
// the label appears only in error texts. The request is authorised by a token signed for the user,
// not by the bridge header.
Json AdminBackendClient::refresh(const char* path, const char* label, const std::string& refresh_token,
                                 const std::string& user_email) {
  const std::string base = base_url();
  if (base.empty()) throw AdminBackendError("OSTRAFEN_ADMIN_BACKEND_URL is not set.");
  std::string authorization;
  // A blank address is turned into an AdminBackendError, so callers meet the same type as for a
  // failed request.
  try {
    authorization = mail_jwt_authorization_header(user_email);
  } catch (const std::invalid_argument& e) {
    throw AdminBackendError(e.what());
  }
  http::Request request = json_post(base + path, Json{{"refresh_token", refresh_token}}, timeouts_.refresh_s);
  request.headers.emplace_back("Authorization", std::move(authorization));
  http::Result result = send_with(transport_, request);
  if (!result.ok()) throw AdminBackendError(result.error);
  const long status = result.response.status;
  if (!success(status))
    throw AdminBackendError(std::string(label) + " token refresh failed (" + std::to_string(status) +
                                "): " + first_code_points(result.response.body),
                            status, result.response.body);
  auto parsed = parse_object(result.response.body);
  if (!parsed || !parsed->is_object())
    throw AdminBackendError(std::string(label) + " token refresh reply is not a JSON object", status,
                            result.response.body);
  return *parsed;
}

Json AdminBackendClient::refresh_google_tokens_via_admin(const std::string& refresh_token,
                                                         const std::string& user_email) {
  return refresh("/api/mail-oauth/google/refresh", "Google", refresh_token, user_email);
}

Json AdminBackendClient::refresh_microsoft_tokens_via_admin(const std::string& refresh_token,
                                                            const std::string& user_email) {
  return refresh("/api/mail-oauth/microsoft/refresh", "Microsoft", refresh_token, user_email);
}

// Built on the first call, which C++ makes thread-safe for a local static. All users of it share
// its diagnostics, so a later attempt replaces the record of an earlier one.
AdminBackendClient& client() {
  static AdminBackendClient instance;
  return instance;
}

// Affects only clients without a transport of their own. A null pointer brings back http::perform,
// and a send already under way keeps the transport it copied.
void set_transport_for_tests(std::shared_ptr<const Transport> transport) {
  std::lock_guard lock(g_transport_mutex);
  g_transport_override = std::move(transport);
}

}  // namespace postwarden::admin_backend
