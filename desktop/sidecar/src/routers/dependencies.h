#pragma once
// Session resolution for routes: the token from the request, its session
// from the provider client, and the dependencies with which routes demand
// one. The auth routes' resolver reads a Bearer header, else the
// "session_token" cookie; the shared resolver reads the Bearer header only.
//
// Activation hands the route an account context: every later provider call
// of the request uses that account, whatever other requests activate.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "gmail_api_service/sessions.h"
#include "http/frame.h"
#include "imap_service/imap_service.h"
#include "microsoft_graph_mail_service/client.h"

namespace postwarden::routers {

struct ResolvedSession {
  std::string session_id;
  std::string user_email;  // from the token
  std::string provider;    // from the token; "gmail" when it names none
  // The provider client's in-memory session (one of them is set).
  std::shared_ptr<gmail::GmailSession> gmail_session;
  std::shared_ptr<graph::GraphSession> graph_session;
  std::shared_ptr<const ImapSession> imap_session;
  // Set by require_auth for Gmail and Graph sessions.
  std::optional<gmail::AccountContext> gmail;
  std::optional<graph::AccountContext> graph;
};

// The IMAP session lookup of the dispatch: the IMAP client's get_session
// (memory, else its row) unless a test installs another; {} restores it.
using ImapSessionLookup = std::function<std::optional<ImapSession>(const std::string& session_id)>;
void set_imap_session_lookup(ImapSessionLookup lookup);
// A presence-only stand-in (tests): any callable answering a pointer that is
// non-null for a session that exists; found sessions get an empty record.
template <class F>
  requires std::is_convertible_v<std::invoke_result_t<F, const std::string&>, std::shared_ptr<void>>
void set_imap_session_lookup(F presence) {
  set_imap_session_lookup(ImapSessionLookup([presence](const std::string& sid) -> std::optional<ImapSession> {
    if (presence(sid)) return ImapSession{};
    return std::nullopt;
  }));
}

// The credentials of an "Authorization: Bearer <token>" header (scheme in
// any case, credentials not empty), else nothing.
std::optional<std::string> bearer_credentials(const http::server::Request& request);

// Auth routes: Bearer header, else the session cookie. Nothing when no
// token, a refused token or no session; store failures propagate.
std::optional<ResolvedSession> get_current_session(const http::server::Request& request);
// Shared dependencies: Bearer header only.
std::optional<ResolvedSession> get_current_session_bearer(const http::server::Request& request);

// 401 "Authentication required" without a session; Gmail and Graph
// sessions activated (401 "Invalid session" when that fails).
ResolvedSession require_auth(const http::server::Request& request);

struct GmailAuth {
  gmail::GmailService* service = nullptr;
  gmail::AccountContext account;
  ResolvedSession session;
};
// Bearer only: 401 "Authentication required"; 400 "Gmail authentication
// required" for another provider; 401 "Invalid or expired session" when
// activation fails.
GmailAuth require_gmail_auth(const http::server::Request& request);
// The Gmail client (the Google API facilities are always built in).
gmail::GmailService& require_gmail();
// Bearer only, any provider, not activated: 401 "Authentication required".
ResolvedSession require_authenticated_session(const http::server::Request& request);

// The session cookie on a reply, and its removal.
void set_session_cookie(http::server::Response& response, const std::string& token);
void remove_session_cookie(http::server::Response& response);

// `text` without leading and trailing blanks (space, tab, CR, LF).
std::string trim_blanks(std::string_view text);
// An address as accounts are compared: trimmed and lower-cased.
std::string normalized_address(std::string_view text);

}  // namespace postwarden::routers
