// Token refresh, the request operation and page tokens of the Graph client.

#include "microsoft_graph_mail_service/client.h"

#include <curl/curl.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

#include "admin_backend_client.h"
#include "config/config.h"
#include "http_client/http_client.h"
#include "logging/logging.h"
#include "session_tokens.h"

namespace postwarden::graph {
namespace {

constexpr const char* kLogger = "microsoft_graph_mail_service";

// Gives empty text for a non-object, a missing key or a value that is not a string. Callers can
// therefore probe any reply, even one that failed to parse, without a type error, and need only
// test for empty.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

std::string lower(std::string text) {
  // The lambda takes unsigned char because std::tolower is undefined for negative values, which a
  // plain char above 0x7F can be.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Serves both POST bodies and query strings: the pairs keep their order and are joined by "&" with
// no leading separator, so an empty list gives an empty string.
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += admin_backend::percent_encode_all(key) + "=" + admin_backend::percent_encode_all(value);
  }
  return out;
}

// Whether an identity-platform error means the grant itself is gone.
bool grant_refused(const std::string& error) {
  return error == "invalid_grant" || error == "interaction_required";
}

struct UrlParts {
  std::string scheme, host, port, path;
};

// Breaks an absolute URL into the parts link_within_graph_base compares. Scheme and host come back
// in lower case, since neither is case-sensitive, while the path keeps its case.
std::optional<UrlParts> parse_url(const std::string& text) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  // With flags 0 libcurl demands a scheme, so a relative link gives nothing. It also resolves dot
  // segments in the path: "/v1.0/../x" is later compared as "/x".
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
  UrlParts parts;
  auto get = [&](CURLUPart part, std::string* out, unsigned flags) {
    char* value = nullptr;
    if (curl_url_get(url.get(), part, &value, flags) != CURLUE_OK) return false;
    *out = value;
    // The text from curl_url_get belongs to the caller and must be released with curl_free, so it
    // is copied first.
    curl_free(value);
    return true;
  };
  // CURLU_DEFAULT_PORT fills in the scheme's usual port when the URL names none. An https link
  // with ":443" and one without a port thus compare equal.
  if (!get(CURLUPART_SCHEME, &parts.scheme, 0) || !get(CURLUPART_HOST, &parts.host, 0) ||
      !get(CURLUPART_PORT, &parts.port, CURLU_DEFAULT_PORT) || !get(CURLUPART_PATH, &parts.path, 0))
    return std::nullopt;
  parts.scheme = lower(parts.scheme);
  parts.host = lower(parts.host);
  return parts;
}

}  // namespace

// Trailing slashes are dropped because callers append paths that begin with "/"; otherwise the
// joined address would hold a double slash.
std::string graph_base() {
  std::string base = config::current().graph_base;
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::string graph_scope_text() {
  std::string out;
  for (const char* scope : kGraphScopes) {
    if (!out.empty()) out += ' ';
    out += scope;
  }
  return out;
}

// A missing or empty link means there is no further page, so no token is made for it.
std::optional<std::string> encode_page(const std::optional<std::string>& link) {
  if (!link || link->empty()) return std::nullopt;
  return session_tokens::base64url_encode(*link);
}

// Compares parsed parts rather than raw text, because a plain prefix test would also accept a host
// that merely begins with the configured one. An address that cannot be parsed on either side
// counts as outside.
bool link_within_graph_base(const std::string& link) {
  auto base = parse_url(graph_base());
  auto target = parse_url(link);
  if (!base || !target) return false;
  if (base->scheme != target->scheme || base->host != target->host || base->port != target->port) return false;
  std::string prefix = base->path;
  while (!prefix.empty() && prefix.back() == '/') prefix.pop_back();
  // A base without a path of its own accepts each path on the same scheme, host and port.
  if (prefix.empty()) return true;
  if (target->path.rfind(prefix, 0) != 0) return false;
  // The prefix must end at a segment border. With prefix "/v1.0", the path "/v1.0/me" passes
  // because index 5 holds "/", while "/v1.0x/me" fails there.
  return target->path.size() == prefix.size() || target->path[prefix.size()] == '/';
}

// Page tokens come back from the caller, so the decoded link is checked against the base address
// again instead of being taken as one that encode_page made.
std::optional<std::string> decode_page(const std::string& token) {
  if (token.empty()) return std::nullopt;
  // Padding and the standard alphabet's "+" and "/" are not part of the format.
  auto link = session_tokens::base64url_decode(token);
  if (!link || link->empty()) return std::nullopt;
  // Must be UTF-8 text without control characters.
  for (unsigned char c : *link)
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  if (!link_within_graph_base(*link)) return std::nullopt;
  return link;
}

// Returns a copy taken under the lock, so a request keeps the limits it was built with even if
// they are replaced meanwhile.
Timeouts MicrosoftGraphMailService::timeouts() const {
  std::lock_guard lock(timeouts_mutex_);
  return timeouts_;
}

void MicrosoftGraphMailService::set_timeouts_for_tests(Timeouts limits) {
  std::lock_guard lock(timeouts_mutex_);
  timeouts_ = limits;
}

// Takes the session mutex and holds it through the whole refresh, network call included. Other
// users of the same session's tokens wait until the new ones are in place.
Activation MicrosoftGraphMailService::refresh_tokens(const AccountContext& account) {
  if (!account.session) return Activation::Refused;
  std::lock_guard lock(account.session->mutex);
  return refresh_locked(*account.session);
}

// The caller must hold session.mutex. Refused means that the session has no usable grant: no
// refresh token, an error that grant_refused knows, or a session removed meanwhile. Other failures
// give Unavailable, which leaves the stored grant in place for a later attempt.
Activation MicrosoftGraphMailService::refresh_locked(GraphSession& session) {
  const std::string refresh_token = session.refresh_token_locked();
  if (refresh_token.empty()) return Activation::Refused;
  const auto& settings = config::current();
  // A complete client id and secret take precedence over the administration service. If only one
  // of them is set, the local path is skipped.
  const bool confidential = !settings.microsoft_client_id.empty() && !settings.microsoft_client_secret.empty();
  // An address made only of whitespace counts as not set.
  const bool admin_set = settings.admin_backend_url.find_first_not_of(" \t\r\n") != std::string::npos;

  Json reply;
  if (confidential) {
    std::string authority = settings.microsoft_authority;
    while (!authority.empty() && authority.back() == '/') authority.pop_back();
    const std::string url = authority + "/oauth2/v2.0/token";
    // The body carries the client secret and the refresh token, so the address is checked before
    // the request is built.
    if (!config::is_secure_or_loopback_url(url)) {
      log::warning(kLogger, "Graph token refresh error: identity platform address is neither https nor loopback");
      return Activation::Unavailable;
    }
    http::Request request;
    request.method = "POST";
    request.url = url;
    request.timeout_s = timeouts().refresh_s;
    request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    request.body = form_encode({{"client_id", settings.microsoft_client_id},
                                {"client_secret", settings.microsoft_client_secret},
                                {"grant_type", "refresh_token"},
                                {"refresh_token", refresh_token},
                                {"scope", graph_scope_text()}});
    http::Result result = http::perform(request);
    if (!result.ok()) {
      log::warning(kLogger, "Graph token refresh error: " + result.error);
      return Activation::Unavailable;
    }
    // Parsing without exceptions yields a discarded value for bad JSON, which is not an object and
    // so ends in the branch below. The HTTP status is not tested here: an error reply in JSON goes
    // on to the access_token check.
    reply = Json::parse(result.response.body, nullptr, false);
    if (!reply.is_object()) {
      log::warning(kLogger, "Graph token refresh error: identity platform answered " +
                                std::to_string(result.response.status) + " without a JSON object");
      return Activation::Unavailable;
    }
  } else if (admin_set) {
    try {
      reply = admin_backend::client().refresh_microsoft_tokens_via_admin(refresh_token, session.user_email);
    } catch (const admin_backend::AdminBackendError& e) {
      log::warning(kLogger, std::string("Graph token refresh error: ") + e.what());
      Json body = Json::parse(e.body(), nullptr, false);
      // Both conditions must hold. A 503 whose body says "invalid_grant", or a 400 with some other
      // error, still counts as Unavailable.
      const bool refused = e.status() >= 400 && e.status() < 500 && grant_refused(text_of(body, "error"));
      return refused ? Activation::Refused : Activation::Unavailable;
    }
  } else {
    return Activation::Unavailable;
  }

  // Success is judged by the presence of an access token, for both sources. Error replies stop
  // here, before they could be merged into the stored tokens.
  if (text_of(reply, "access_token").empty()) {
    log::warning(kLogger, "Graph token refresh failed: " + text_of(reply, "error_description"));
    return grant_refused(text_of(reply, "error")) ? Activation::Refused : Activation::Unavailable;
  }
  // The session can be marked removed while the network call runs. Saving now would bring back a
  // row that the removal was meant to end.
  if (session.removed) {
    log::warning(kLogger, "Graph session sid=" + session.session_id + " was removed during its refresh; not persisted");
    return Activation::Refused;
  }
  // The reply is laid over the old result key by key, so fields that the refresh does not repeat
  // survive.
  Json merged = session.token_result.is_object() ? session.token_result : Json::object();
  for (auto it = reply.begin(); it != reply.end(); ++it) merged[it.key()] = it.value();
  // If the merged result holds no refresh token, the one just used is kept; without it the next
  // refresh would be Refused at the top.
  if (text_of(merged, "refresh_token").empty()) merged["refresh_token"] = refresh_token;
  session.token_result = std::move(merged);
  try {
    // The new tokens are already in session.token_result at this point, so a store failure is
    // reported as Unavailable although memory holds them.
    save_session_locked(session);
  } catch (const std::exception& e) {
    log::warning(kLogger, std::string("Graph token refresh error: ") + e.what());
    return Activation::Unavailable;
  }
  log::info(kLogger, "Refreshed Graph tokens sid=" + session.session_id + " user=" + session.user_email);
  return Activation::Ok;
}

// Makes a single HTTP call with the given token and no retry. Each HTTP status, errors included,
// comes back as a response; only a transport failure throws.
GraphResponse MicrosoftGraphMailService::send(const std::string& method, const std::string& url,
                                              const std::string& token, const std::optional<Json>& json_body,
                                              double timeout_s,
                                              const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  http::Request request;
  request.method = method;
  request.url = url;
  request.timeout_s = timeout_s;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  for (const auto& header : extra_headers) request.headers.push_back(header);
  if (json_body) {
    request.headers.emplace_back("Content-Type", "application/json");
    // The replace handler turns invalid UTF-8 into the replacement character. The default handler
    // would throw on such text, for example in a subject.
    request.body = json_body->dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  http::Result result = http::perform(request);
  if (!result.ok()) throw MicrosoftGraphMailError(result.error);
  return {result.response.status, std::move(result.response.body), std::move(result.response.headers)};
}

// Reads the token under the session lock, sends without the lock, and takes the lock again only
// after a 401. Calls on one session can therefore run side by side, and just the token exchange is
// serialised.
GraphResponse MicrosoftGraphMailService::graph_request(const AccountContext& account, const std::string& method,
                                                       const std::string& path_or_link,
                                                       const std::vector<std::pair<std::string, std::string>>& query,
                                                       const std::optional<Json>& json_body,
                                                       const std::vector<std::pair<std::string, std::string>>& extra_headers) {
  if (!account.session) throw MicrosoftGraphMailError("Not authenticated");
  std::string token;
  {
    // Only the copy of the token is made under the lock. A removed session leaves it empty and is
    // reported as not authenticated.
    std::lock_guard lock(account.session->mutex);
    if (!account.session->removed) token = account.session->access_token_locked();
  }
  if (token.empty()) throw MicrosoftGraphMailError("Not authenticated");

  std::string url;
  if (path_or_link.rfind("https://", 0) == 0 || path_or_link.rfind("http://", 0) == 0) {
    // The token goes only where Graph lives.
    if (!link_within_graph_base(path_or_link)) throw MicrosoftGraphMailError("Link outside the Graph base address");
    url = path_or_link;
  } else {
    url = graph_base() + path_or_link;
  }
  if (!config::is_secure_or_loopback_url(url))
    throw MicrosoftGraphMailError("Graph address is neither https nor loopback");
  if (!query.empty()) {
    // A link may already carry a query of its own, in which case further fields are joined with
    // "&".
    url += url.find('?') == std::string::npos ? '?' : '&';
    url += form_encode(query);
  }

  GraphResponse response = send(method, url, token, json_body, timeouts().request_s, extra_headers);
  if (response.status != 401) return response;

  std::string retry_token;
  {
    std::lock_guard lock(account.session->mutex);
    // The session was removed during the call, so the 401 goes back to the caller without a
    // refresh.
    if (account.session->removed) return response;
    const std::string current = account.session->access_token_locked();
    // Another request may have refreshed while this one waited.
    if (current != token && !current.empty()) {
      // Example: two calls go out with token A and both get 401. The first refreshes to B; the
      // second then finds B instead of A and retries with it, without spending another refresh.
      retry_token = current;
    } else if (refresh_locked(*account.session) == Activation::Ok) {
      // refresh_locked is used above because this block already holds the mutex; refresh_tokens
      // would try to lock it a second time.
      retry_token = account.session->access_token_locked();
    }
  }
  // Without a new token the caller gets the first 401 answer, not an exception.
  if (retry_token.empty()) return response;
  return send(method, url, retry_token, json_body, timeouts().request_s, extra_headers);
}

namespace {

std::string authority_base() {
  std::string authority = config::current().microsoft_authority;
  while (!authority.empty() && authority.back() == '/') authority.pop_back();
  return authority;
}

bool has_confidential_client() {
  const auto& settings = config::current();
  return !settings.microsoft_client_id.empty() && !settings.microsoft_client_secret.empty();
}

}  // namespace

// Starts a sign-in: draws a PKCE verifier, keeps it under `state`, and puts only its hash into the
// address. authenticate_with_code later needs the same `state` to find the verifier.
std::string MicrosoftGraphMailService::get_auth_url(const std::string& state) {
  if (!is_configured()) throw MicrosoftGraphMailError("Microsoft OAuth is not configured");
  if (!has_confidential_client()) throw MicrosoftGraphMailError("Microsoft OAuth client secret is not configured");
  if (state.empty()) throw MicrosoftGraphMailError("OAuth state is required");
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) throw MicrosoftGraphMailError("random source unavailable");
  PendingFlow flow;
  // The token request must repeat the redirect address of the authorization request, so it is
  // stored with the flow rather than read from the configuration again.
  flow.redirect_uri = config::current().microsoft_redirect_uri;
  // 32 random bytes become 43 characters of unpadded Base64, the shortest verifier PKCE allows.
  flow.code_verifier = session_tokens::base64url_encode(std::string(reinterpret_cast<char*>(random), sizeof random));
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The S256 challenge is the hash of the encoded verifier text, not of the raw random bytes,
  // because the platform hashes the text it receives.
  SHA256(reinterpret_cast<const unsigned char*>(flow.code_verifier.data()), flow.code_verifier.size(), digest);
  const std::string challenge =
      session_tokens::base64url_encode(std::string(reinterpret_cast<char*>(digest), sizeof digest));
  const std::string url = authority_base() + "/oauth2/v2.0/authorize?" +
                          form_encode({{"client_id", config::current().microsoft_client_id},
                                       {"response_type", "code"},
                                       {"redirect_uri", flow.redirect_uri},
                                       {"scope", graph_scope_text()},
                                       {"state", state},
                                       {"prompt", "select_account"},
                                       {"code_challenge", challenge},
                                       {"code_challenge_method", "S256"}});
  std::lock_guard lock(flows_mutex_);
  pending_flows_[state] = std::move(flow);
  flow_order_.push_back(state);
  while (flow_order_.size() > kMaxPendingFlows) {
    // A state whose flow was already completed may still stand in the queue; erasing its missing
    // key does nothing.
    pending_flows_.erase(flow_order_.front());
    flow_order_.pop_front();
  }
  return url;
}

// Trades the code for tokens, then asks Graph whose account it is. Nothing is stored: the caller
// gets the raw token result to create a session from.
Json MicrosoftGraphMailService::authenticate_with_code(const std::string& code, const std::string& state) {
  if (!has_confidential_client() || state.empty()) throw MicrosoftGraphMailError("Invalid OAuth state");
  PendingFlow flow;
  {
    std::lock_guard lock(flows_mutex_);
    auto it = pending_flows_.find(state);
    if (it == pending_flows_.end()) throw MicrosoftGraphMailError("OAuth flow expired or unknown; try signing in again");
    // The flow is taken out under the lock before any network call, so one `state` serves one
    // attempt. If a later step fails, sign-in has to start again from get_auth_url.
    flow = std::move(it->second);
    pending_flows_.erase(it);
  }
  const auto& settings = config::current();
  const std::string token_url = authority_base() + "/oauth2/v2.0/token";
  if (!config::is_secure_or_loopback_url(token_url))
    throw MicrosoftGraphMailError("Microsoft sign-in failed");
  http::Request request;
  request.method = "POST";
  request.url = token_url;
  request.timeout_s = 60;
  request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  request.body = form_encode({{"client_id", settings.microsoft_client_id},
                              {"client_secret", settings.microsoft_client_secret},
                              {"grant_type", "authorization_code"},
                              {"code", code},
                              {"redirect_uri", flow.redirect_uri},
                              {"scope", graph_scope_text()},
                              {"code_verifier", flow.code_verifier}});
  http::Result result = http::perform(request);
  if (!result.ok()) throw MicrosoftGraphMailError(result.error);
  Json token_result = Json::parse(result.response.body, nullptr, false);
  if (text_of(token_result, "access_token").empty()) {
    // The most telling text wins: the platform's description, then its error code, then a fixed
    // sentence.
    std::string text = text_of(token_result, "error_description");
    if (text.empty()) text = text_of(token_result, "error");
    if (text.empty()) text = "Microsoft sign-in failed";
    throw MicrosoftGraphMailError(text);
  }
  // Calls send directly because graph_request needs a session, which does not exist yet. The query
  // is written already encoded, since send takes the URL as it is.
  GraphResponse me = send("GET", graph_base() + "/me?%24select=id%2CdisplayName%2Cmail%2CuserPrincipalName",
                          text_of(token_result, "access_token"), std::nullopt, 60);
  if (me.status < 200 || me.status > 299)
    throw MicrosoftGraphMailError("Microsoft profile request failed (" + std::to_string(me.status) + ")");
  Json profile = Json::parse(me.body, nullptr, false);
  std::string address = text_of(profile, "mail");
  // Some accounts have no mail value, so the sign-in name stands in for it.
  if (address.empty()) address = text_of(profile, "userPrincipalName");
  const auto first = address.find_first_not_of(" \t\r\n");
  address = first == std::string::npos ? "" : address.substr(first, address.find_last_not_of(" \t\r\n") - first + 1);
  return {{"success", true},
          {"user_email", address},
          {"user_name", text_of(profile, "displayName")},
          {"token_result", token_result}};
}

}  // namespace postwarden::graph
