#pragma once
// One dispatch from a session's provider id to its mail client: "gmail" to
// the Gmail client, "outlook_graph" to the Graph client, every other id to
// the IMAP client. Gmail and Graph work always runs on the request's own
// account handle, so parallel requests for different accounts never read
// each other's mail.

#include <exception>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "gmail_api_service/sessions.h"
#include "imap_service/imap_service.h"
#include "mail_records.h"
#include "microsoft_graph_mail_service/sessions.h"

namespace postwarden::mail_dispatch {

using Json = nlohmann::json;

// Provider id of a Gmail mailbox that signs in with an app password: an
// IMAP session with Gmail's servers and folder names.
inline constexpr const char* kGmailAppPasswordProvider = "gmail_imap";

// A session a route works on: the token's (resolved) or a validated row.
struct SessionHandle {
  std::string session_id;
  std::string user_email;
  std::string provider;  // "gmail" when empty
  std::optional<gmail::AccountContext> gmail;  // activated handle, when there is one
  std::optional<graph::AccountContext> graph;
  Json session_data = Json::object();  // a persisted row's data, when known
};

// "folder" or "query" (lower-cased, empty = folder); else 400.
std::string normalize_context_type(const std::string& context_type);

// Activates a Gmail or Graph handle when it has none yet; 401 "Invalid
// session" when the client cannot.
void activate(SessionHandle& session);

MessagePage load_session_messages(SessionHandle session, const std::string& context_type, const std::string& folder,
                                  const std::string& query, int max_results,
                                  const std::optional<std::string>& page_token);

// The same page as a shared, never-changed object: for an IMAP session the
// list cache's own entry (no copy, and its JSON text is written once).
SharedPagePtr load_session_page(SessionHandle session, const std::string& context_type, const std::string& folder,
                                const std::string& query, int max_results,
                                const std::optional<std::string>& page_token);

struct InitialMailboxRequest {
  std::string folder = "inbox";
  int max_results = DEFAULT_MAILBOX_PAGE_SIZE;
  bool force_imap = false;
  bool include_profile = false;
  bool include_labels = false;
  bool include_folder_previews = true;
};
// The first load of a mailbox with `folder` and `max_results` added; the
// empty fallback when anything fails. Never throws.
Json load_initial_mailbox(SessionHandle session, const InitialMailboxRequest& request);
Json empty_initial_mailbox(const InitialMailboxRequest& request);

// One full message; 404 "Message not found" for a Gmail or Graph message the
// provider does not find.
MailMessage load_message(SessionHandle session, const std::string& message_id,
                         const std::optional<std::string>& folder);

// The JSON text of a page, written directly (the record tree of a large page
// costs more than the rest of the request); nothing when a text is not valid
// UTF-8, which the record writer repairs instead.
std::optional<std::string> page_json_text(const MessagePage& page);

// The HTTP status a Gmail or Graph failure carries (its own, or that of the
// failure nested in it), else nothing.
std::optional<long> failure_http_status(std::exception_ptr failure);

}  // namespace postwarden::mail_dispatch
