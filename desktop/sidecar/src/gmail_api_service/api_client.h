#pragma once
// Blocking calls of Google's REST APIs (Gmail, Calendar) for one account,
// on the caller's thread. Connections are kept alive and reused per account.

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "gmail_api_service/sessions.h"

namespace postwarden::gmail {

// An error answer of a Google API. The text holds the status, Google's
// error message and its reasons, e.g.
// "Google API error 403 (GET /gmail/v1/users/me/messages): Request had
//  insufficient authentication scopes. [reason: insufficientPermissions]".
class GoogleApiError : public GmailServiceError {
 public:
  GoogleApiError(long status, std::string message, std::vector<std::string> reasons, const std::string& what);
  long status() const { return status_; }
  const std::string& message() const { return message_; }
  const std::vector<std::string>& reasons() const { return reasons_; }

 private:
  long status_;
  std::string message_;
  std::vector<std::string> reasons_;
};

// Several failures reported as one (e.g. the chunks of a batch).
class GroupedErrors : public std::runtime_error {
 public:
  GroupedErrors(const std::string& what, std::vector<std::exception_ptr> errors)
      : std::runtime_error(what), errors_(std::move(errors)) {}
  const std::vector<std::exception_ptr>& errors() const { return errors_; }

 private:
  std::vector<std::exception_ptr> errors_;
};

struct ApiReply {
  long status = 0;
  std::string content_type;
  std::string body;
  bool ok() const { return status >= 200 && status < 300; }
};

struct ApiCall {
  std::string method = "GET";
  std::string url;  // absolute
  std::string body;
  std::string content_type;  // of the body
  double timeout_s = 60;
};

// One call with a bearer token. `pool` names the connection pool (the
// account's session id). Network failures throw GmailServiceError.
ApiReply call_with_token(const std::string& pool, const std::string& token, const ApiCall& call);

// Closes every idle kept-alive connection (test seam: lets a fake server
// stop without waiting for them).
void close_idle_connections();

// The error of a failed reply (status, message and reasons from its body).
GoogleApiError error_of(const ApiReply& reply, std::string_view method, std::string_view path);

// Gmail API base (+ "/gmail/v1/...") and Calendar API base (+ "/calendar/v3/...").
std::string gmail_api_base();
std::string calendar_api_base();

// A call of the Gmail API for the account (path below the API base, query
// included). Non-2xx answers throw GoogleApiError; the reply's JSON ({} for
// an empty body) is returned.
nlohmann::json gmail_json(GmailService& service, const AccountContext& account, const std::string& method,
                          const std::string& path_and_query, const nlohmann::json* body = nullptr);

// Raw Gmail call (batch): any status is returned.
ApiReply gmail_raw(GmailService& service, const AccountContext& account, ApiCall call);

// Percent-encodes every character outside A-Z a-z 0-9 - . _ ~ (query values,
// page tokens, ids as one path segment).
std::string url_encode(std::string_view text);

// Base64url (or standard base64), padding optional; nothing when the text
// is not valid.
std::optional<std::string> base64url_decode_padded(std::string_view text);

}  // namespace postwarden::gmail
