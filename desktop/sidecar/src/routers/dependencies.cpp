/*
 * Turns the credentials of a request into a session, or into an HTTP error for routes that need
 * one. A token from the Authorization header or the session cookie is verified, and its claims
 * choose the mail provider whose client must still hold the session. The lookup functions return
 * an empty result on failure, while the require functions throw 401, or 400 for the wrong
 * provider. The only mutable state of its own is the replaceable IMAP lookup, guarded by a mutex.
 */
#include "routers/dependencies.h"

#include <algorithm>
#include <cctype>
#include <mutex>

#include "logging/logging.h"
#include "session_tokens.h"

namespace postwarden::routers {
namespace {

constexpr const char* kLogger = "dependencies";

std::mutex g_imap_mutex;
ImapSessionLookup g_imap_lookup;

// ASCII case folding through unsigned char, because std::tolower is undefined for negative values
// other than EOF.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// Verifies the token and finds its session through the provider's client.
std::optional<ResolvedSession> resolve(const std::string& token, const char* source, const http::server::Request& request) {
  // A valid token is not enough: the provider's client must still know the session id, otherwise
  // the result is empty as for a bad token. On success exactly one of the three session pointers
  // is set.
  auto claims = session_tokens::verify_token(token);
  if (!claims) {
    log::warning(kLogger, std::string("Rejected auth token from ") + source + " for path=" + request.path);
    return std::nullopt;
  }
  ResolvedSession resolved;
  resolved.session_id = claims->session_id;
  resolved.user_email = claims->user_email;
  // A token without a provider claim is treated as a Gmail one. Any name other than Gmail's or the
  // Graph provider's falls through to the IMAP branch.
  resolved.provider = claims->provider.value_or("gmail");
  bool found = false;
  if (resolved.provider == "gmail") {
    resolved.gmail_session = gmail::get_gmail_service().get_user_session(resolved.session_id);
    found = resolved.gmail_session != nullptr;
  } else if (resolved.provider == graph::kProvider) {
    resolved.graph_session = graph::get_microsoft_graph_mail_service().get_user_session(resolved.session_id);
    found = resolved.graph_session != nullptr;
  } else {
    ImapSessionLookup lookup;
    {
      // The function is copied under the lock and called after its release. A slow lookup
      // therefore does not block other requests, and one that replaces the lookup does not
      // deadlock.
      std::lock_guard lock(g_imap_mutex);
      lookup = g_imap_lookup;
    }
    std::optional<ImapSession> session =
        lookup ? lookup(resolved.session_id) : get_imap_service().get_session(resolved.session_id);
    if (session) resolved.imap_session = std::make_shared<const ImapSession>(std::move(*session));
    found = resolved.imap_session != nullptr;
  }
  if (!found) {
    log::warning(kLogger, "No session found for sid=" + resolved.session_id + " provider=" + resolved.provider +
                              " user=" + resolved.user_email + " source=" + source + " path=" + request.path);
    return std::nullopt;
  }
  log::info(kLogger, "Resolved session sid=" + resolved.session_id + " provider=" + resolved.provider +
                         " source=" + source);
  return resolved;
}

}  // namespace

// Returns an owned string, unlike strip_blanks, and does not treat form feed or vertical tab as
// blanks.
std::string trim_blanks(std::string_view text) {
  const char* blanks = " \t\r\n";
  std::size_t start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return std::string(text.substr(start, text.find_last_not_of(blanks) - start + 1));
}

std::string normalized_address(std::string_view text) {
  std::string out = trim_blanks(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// Passing an empty function restores the default, since resolve then asks the IMAP service itself.
void set_imap_session_lookup(ImapSessionLookup lookup) {
  std::lock_guard lock(g_imap_mutex);
  g_imap_lookup = std::move(lookup);
}

std::optional<std::string> bearer_credentials(const http::server::Request& request) {
  const std::string header = trim_blanks(request.header("Authorization"));
  // The scheme ends at the first blank and the rest is trimmed again, so "Bearer   abc" yields
  // "abc". A header holding only the scheme has no blank left after trimming and gives no
  // credentials.
  const std::size_t space = header.find_first_of(" \t");
  if (space == std::string::npos) return std::nullopt;
  if (!iequals(std::string_view(header).substr(0, space), "bearer")) return std::nullopt;
  std::string credentials = trim_blanks(std::string_view(header).substr(space + 1));
  if (credentials.empty()) return std::nullopt;
  return credentials;
}

std::optional<ResolvedSession> get_current_session(const http::server::Request& request) {
  // The header wins over the cookie, and a bearer token that fails to resolve is final: the cookie
  // is not tried after it. The cookie counts only when no usable bearer credentials were sent.
  if (auto token = bearer_credentials(request)) return resolve(*token, "authorization_header", request);
  auto cookie = request.cookie(session_tokens::kCookieName);
  if (!cookie || cookie->empty()) return std::nullopt;
  return resolve(*cookie, "session_cookie", request);
}

std::optional<ResolvedSession> get_current_session_bearer(const http::server::Request& request) {
  auto token = bearer_credentials(request);
  if (!token) {
    log::info(kLogger, "No bearer credentials for path=" + request.path +
                           " auth_header_present=" + log::boolean(request.has_header("Authorization")));
    return std::nullopt;
  }
  auto resolved = resolve(*token, "authorization_header", request);
  if (!resolved) log::warning(kLogger, "No session for bearer token on path=" + request.path);
  return resolved;
}

// Accepts header or cookie and also activates the account, so Gmail and Graph sessions come back
// with their context filled in. Other providers have no activation step here and return with the
// session alone.
ResolvedSession require_auth(const http::server::Request& request) {
  auto resolved = get_current_session(request);
  if (!resolved) throw http::server::HttpError(401, "Authentication required");
  if (resolved->provider == "gmail") {
    auto activation = gmail::get_gmail_service().authenticate_user(resolved->session_id);
    if (!activation) throw http::server::HttpError(401, "Invalid session");
    resolved->gmail = std::move(activation.context);
  } else if (resolved->provider == graph::kProvider) {
    auto activation = graph::get_microsoft_graph_mail_service().authenticate_user(resolved->session_id);
    if (!activation) throw http::server::HttpError(401, "Invalid session");
    resolved->graph = std::move(activation.context);
  }
  // The move is needed because *resolved is not a plain local name; without it the session would
  // be copied.
  return std::move(*resolved);
}

// Stricter than require_auth: the cookie is ignored. A valid session of another provider gets 400
// instead of 401, since signing in again with the same account would not help.
GmailAuth require_gmail_auth(const http::server::Request& request) {
  auto resolved = get_current_session_bearer(request);
  if (!resolved) throw http::server::HttpError(401, "Authentication required");
  if (resolved->provider != "gmail") throw http::server::HttpError(400, "Gmail authentication required");
  gmail::GmailService& service = require_gmail();
  auto activation = service.authenticate_user(resolved->session_id);
  if (!activation) throw http::server::HttpError(401, "Invalid or expired session");
  GmailAuth auth;
  auth.service = &service;
  // The order matters. The account is read from the context before the context moves into the
  // session, and the session moves into the result last, once it is complete.
  auth.account = *activation.context;
  resolved->gmail = std::move(activation.context);
  auth.session = std::move(*resolved);
  return auth;
}

gmail::GmailService& require_gmail() {
  // Checked while building, so a build without the Google API facilities fails to compile and
  // callers need no test at run time.
  static_assert(gmail::GmailService::is_available(), "the Google API facilities are built in");
  return gmail::get_gmail_service();
}

// Bearer only and without activation. A handler that calls the mail provider must activate the
// account itself, as the Gmail Sent scan does through authenticate_user.
ResolvedSession require_authenticated_session(const http::server::Request& request) {
  auto resolved = get_current_session_bearer(request);
  if (!resolved) throw http::server::HttpError(401, "Authentication required");
  return std::move(*resolved);
}

void set_session_cookie(http::server::Response& response, const std::string& token) {
  response.add_header("Set-Cookie", session_tokens::session_cookie_value(token));
}

// Changes only the response. The session held by the provider's client is not ended here.
void remove_session_cookie(http::server::Response& response) {
  response.add_header("Set-Cookie", session_tokens::expired_session_cookie_value());
}

}  // namespace postwarden::routers
