/*
 * Serves the Gmail part of the API under /gmail, turning each request into a call on the Gmail
 * service, a mailbox or a calendar. A route that needs a signed-in caller starts with
 * require_gmail_auth, then reads its query or body, and passes the service and account context it
 * was given to the call, so the work stays with that account. The status, auth-url, oauth-callback
 * and authenticate routes ask for no session, as sign-in has to work before one exists. Refusals
 * travel as exceptions, and the calendar routes also turn failures of their work into 403 or 400.
 */
#include "routers/gmail.h"

#include "app/route_groups.h"
#include "gmail_api_service/api_client.h"
#include "gmail_api_service/calendar.h"
#include "gmail_api_service/mailbox.h"
#include "http/validation.h"
#include "logging/logging.h"
#include "models/attachments.h"
#include "models/records.h"
#include "routers/dependencies.h"

namespace postwarden::routers {
namespace {

using Json = nlohmann::json;
using http::Request;
using http::Response;
constexpr const char* kLogger = "gmail";

// Rethrows the held exception to reach its text, so the pointer must not be null. Something thrown
// that is not a std::exception carries no text and gets the fixed phrase.
std::string failure_text(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown failure";
  }
}

struct PageQuery {
  int max_results = DEFAULT_MAILBOX_PAGE_SIZE;
  std::string page_token;
};

// Parsed as 64 bits and clamped before the cast, so a large value cannot wrap: 3000000000 becomes
// 2147483647. The clamp guards only the width of int; zero and small negative numbers pass through
// it unchanged.
int max_results_of(http::Params& q) {
  const std::int64_t value = q.integer("max_results", DEFAULT_MAILBOX_PAGE_SIZE);
  return static_cast<int>(std::clamp<std::int64_t>(value, INT32_MIN, INT32_MAX));
}

// Reads both paging values and then calls finish. The routes here keep that order: all reads,
// finish, and only then any use of the values.
PageQuery page_query(const Request& req) {
  http::Params q = http::Params::query(req);
  PageQuery out;
  out.max_results = max_results_of(q);
  out.page_token = q.text("page_token", "");
  q.finish();
  return out;
}

// The page already holds its JSON text, so it is sent as stored instead of being built again from
// records. The pointer is not checked, so callers must pass a page.
Response page_response(const std::shared_ptr<const gmail::CachedPage>& page) {
  return Response::bytes(page->json, "application/json");
}

// Authentication comes before the query is read, so a caller without a Gmail session gets that
// refusal even if the paging values are bad as well.
Response folder_route(const Request& req, const char* folder) {
  GmailAuth auth = require_gmail_auth(req);
  PageQuery q = page_query(req);
  gmail::Mailbox box(*auth.service, auth.account);
  return page_response(box.folder_page(folder, q.max_results, q.page_token));
}

using Change = bool (gmail::Mailbox::*)(const std::string&);

// Runs one message change chosen by member pointer, so the six change routes differ only in that
// argument. A change that answers false is reported as success false in the JSON, not as an HTTP
// error. Of the body, only message_id is used.
Response change_route(const Request& req, Change change) {
  GmailAuth auth = require_gmail_auth(req);
  auto action = http::read_body<models::MessageAction>(req);
  gmail::Mailbox box(*auth.service, auth.account);
  return Response::json({{"success", (box.*change)(action.message_id)}});
}

// Calendar failures: a 403 raised inside passes; a missing scope anywhere in
// the failure becomes the 403 code; anything else is 400 with its text.
template <class Work>
Response calendar_guarded(Work work, const char* scope_message, const char* log_line) {
  try {
    return work();
  } catch (const http::HttpError&) {
    throw;
  } catch (...) {
    std::exception_ptr failure = std::current_exception();
    // Tested before logging, so a missing permission becomes the 403 without an entry in the
    // failure log.
    if (gmail::find_google_insufficient_scope_error(failure))
      throw gmail::google_calendar_scope_http_exception(scope_message);
    log::exception(kLogger, log_line, failure);
    throw http::HttpError(400, failure_text(failure));
  }
}

// Builds the log line from the id, flags, sizes and labels, leaving the message text out. Sizes
// are in bytes, so a body of "é" in UTF-8 counts as 2, and has_body is true for any body that is
// not empty, even one of blanks.
std::string detail_summary(const MailMessage& m) {
  return "[gmail.message_detail] success message_id=" + m.id + " present=True is_preview=" +
         log::boolean(m.is_preview) + " body_text_len=" + std::to_string(m.body_text.size()) +
         " body_html_len=" + std::to_string(m.body_html.size()) +
         " has_body=" + log::boolean(!m.body_text.empty() || !m.body_html.empty()) +
         " snippet_len=" + std::to_string(m.snippet.size()) +
         " attachments=" + std::to_string(m.attachments.size()) + " labels=" + log::repr_list(m.labels);
}

bool recognise_scope_error(std::exception_ptr failure) {
  return gmail::find_google_insufficient_scope_error(failure) != nullptr;
}

}  // namespace

// The handlers capture nothing: what they need comes from the request, the session behind it or
// the shared service.
void mount_gmail_routes(http::RouteGroup& api) {
  http::RouteGroup g = api.group("/gmail");

  g.get("/status", [](const Request&) {
    gmail::GmailService& service = gmail::get_gmail_service();
    // An empty address means no active user and is sent as null, so clients need not treat "" as a
    // case of its own.
    const std::string email = service.active_user_email();
    return Response::json({{"available", gmail::GmailService::is_available()},
                           {"authenticated", service.ready()},
                           {"user_email", email.empty() ? Json(nullptr) : Json(email)}});
  });

  // Replaces the process-wide client secret: only for a signed-in Gmail caller.
  g.post("/configure-oauth", [](const Request& req) {
    GmailAuth auth = require_gmail_auth(req);
    auto config = http::read_body<models::OAuthConfig>(req);
    auth.service->set_oauth_credentials(config.client_id, config.client_secret);
    return Response::json({{"success", true}, {"message", "OAuth2 credentials configured"}});
  });

  g.get("/auth-url", [](const Request&) {
    // Asks for the client only, not for a session, because this URL is where a sign-in begins.
    gmail::GmailService& service = require_gmail();
    return Response::json({{"auth_url", gmail::get_auth_url(service)}});
  });

  g.get("/oauth-callback", [](const Request& req) {
    http::Params q = http::Params::query(req);
    const std::string code = q.required_text("code");
    // Read without a default, so an absent state stays absent and is left out of the redirect
    // instead of being sent empty.
    const std::optional<std::string> state = q.text("state");
    q.finish();
    // The values were decoded when the query was read and must be encoded again: a code of "a&b"
    // put in raw would end at the "&" and start a second parameter, while "a%26b" arrives whole.
    std::string location = "/api/auth/callback?code=" + gmail::url_encode(code);
    if (state) location += "&state=" + gmail::url_encode(*state);
    // Only forwards the code to the auth callback and does not use it up here. A 307 makes the
    // browser repeat the request with the same method.
    Response res = Response::empty(307);
    res.set_header("Location", location);
    return res;
  });

  g.post("/authenticate", [](const Request& req) {
    http::Params q = http::Params::query(req);
    const std::string code = q.required_text("code");
    q.finish();
    // Unlike the callback route, this one hands the code to the service itself and answers with
    // the result as JSON.
    gmail::GmailService& service = require_gmail();
    return Response::json(gmail::authenticate_with_code(service, code, std::nullopt));
  });

  g.get("/profile", [](const Request& req) {
    GmailAuth auth = require_gmail_auth(req);
    return Response::json(gmail::Mailbox(*auth.service, auth.account).get_profile());
  });

  g.get("/calendar/list", [](const Request& req) {
    GmailAuth auth = require_gmail_auth(req);
    return calendar_guarded(
        [&] {
          // Checked up front, so an account that never granted the permission is told to connect,
          // while a scope failure raised by the listing itself gets the reconnect message passed
          // below.
          if (!gmail::calendar_list_scope_granted(*auth.service, auth.account))
            throw gmail::google_calendar_scope_http_exception(
                "Connect Google Calendar in Settings to list calendars for this account.");
          return Response::json({{"calendars", gmail::list_google_calendars(*auth.service, auth.account)}});
        },
        "Reconnect Google Calendar in Settings to refresh calendar permissions for this account.",
        "Gmail/Google calendar list failed");
  });

  g.post("/calendar/import", [](const Request& req) {
    GmailAuth auth = require_gmail_auth(req);
    // Read outside the guard, so a malformed body keeps its own error and is not logged as a
    // failed import.
    auto body = http::read_body<models::CalendarImportBody>(req);
    return calendar_guarded(
        [&] {
          if (!gmail::calendar_events_scope_granted(*auth.service, auth.account))
            throw gmail::google_calendar_scope_http_exception(
                "Connect Google Calendar in Settings before adding invites.");
          CalendarImportResult result;
          result.event = gmail::import_google_calendar_event(*auth.service, auth.account, body.calendar_id,
                                                             body.ics_text);
          return Response::json(result);
        },
        "Reconnect Google Calendar in Settings before adding invites.", "Gmail/Google calendar import failed");
  });

  g.get("/bootstrap", [](const Request& req) {
    GmailAuth auth = require_gmail_auth(req);
    http::Params q = http::Params::query(req);
    const std::string folder = q.text("folder", "inbox");
    const int max_results = max_results_of(q);
    // Profile and labels are left out unless asked for, while folder previews are included unless
    // turned off.
    const bool include_profile = q.flag("include_profile", false);
    const bool include_labels = q.flag("include_labels", false);
    const bool include_previews = q.flag("include_folder_previews", true);
    q.finish();
    gmail::Mailbox box(*auth.service, auth.account);
    return Response::json(box.get_bootstrap(folder, max_results, include_profile, include_labels, include_previews));
  });

  g.get("/messages", [](const Request& req) {
    GmailAuth auth = require_gmail_auth(req);
    http::Params q = http::Params::query(req);
    const std::string query = q.text("query", "");
    const std::string folder = q.text("folder", "");
    const int max_results = max_results_of(q);
    const std::string page_token = q.text("page_token", "");
    q.finish();
    gmail::Mailbox box(*auth.service, auth.account);
    // With a folder the query is applied inside it; without one it goes to the general listing. So
    // folder=sent&query=invoice searches sent mail, and query=invoice alone names no folder.
    if (!folder.empty()) return page_response(box.search_page(folder, query, max_results, page_token));
    return page_response(box.list_page(query, max_results, page_token, {}, false));
  });

  g.get("/messages/{message_id}", [](const Request& req) {
    GmailAuth auth = require_gmail_auth(req);
    const std::string id = req.path_param("message_id");
    log::info(kLogger, "[gmail.message_detail] start message_id=" + id);
    try {
      MailMessage message = gmail::Mailbox(*auth.service, auth.account).get_message(id);
      log::info(kLogger, detail_summary(message));
      return Response::json(message);
    } catch (...) {
      log::exception(kLogger, "[gmail.message_detail] failure message_id=" + id, std::current_exception());
      // Rethrows the same exception after logging, so the caller gets the status it would have had
      // without the log.
      throw;
    }
  });

  g.del("/messages/{message_id}", [](const Request& req) {
    GmailAuth auth = require_gmail_auth(req);
    http::Params q = http::Params::query(req);
    // The folder is optional and passed on as read, so the mailbox can tell an absent folder from
    // a named one.
    const std::optional<std::string> folder = q.text("folder");
    q.finish();
    gmail::Mailbox box(*auth.service, auth.account);
    return Response::json({{"success", box.delete_message(req.path_param("message_id"), folder)}});
  });

  g.post("/send", [](const Request& req) {
    GmailAuth auth = require_gmail_auth(req);
    auto body = http::read_body<models::SendEmailRequest>(req);
    // Decoded before the mailbox is called, so a failure here leaves nothing sent.
    auto attachments = models::decode_outgoing_attachments(body.attachments);
    gmail::Mailbox box(*auth.service, auth.account);
    // The mailbox takes plain values, so an absent cc or bcc becomes an empty string and absent
    // attachments an empty list.
    SendResult result = box.send_message(body.to, body.subject, body.body, body.cc.value_or(""), body.bcc.value_or(""),
                                         attachments.value_or(std::vector<models::OutgoingAttachment>{}), body.is_html);
    return Response::json(result);
  });

  // Each method given to change_route must match the Change signature: one message id in, a bool
  // out.
  g.post("/messages/mark-read", [](const Request& req) { return change_route(req, &gmail::Mailbox::mark_as_read); });
  g.post("/messages/mark-unread", [](const Request& req) { return change_route(req, &gmail::Mailbox::mark_as_unread); });
  g.post("/messages/star", [](const Request& req) { return change_route(req, &gmail::Mailbox::star_message); });
  g.post("/messages/unstar", [](const Request& req) { return change_route(req, &gmail::Mailbox::unstar_message); });
  g.post("/messages/spam", [](const Request& req) { return change_route(req, &gmail::Mailbox::mark_as_spam); });
  g.post("/messages/archive", [](const Request& req) { return change_route(req, &gmail::Mailbox::archive_message); });

  g.get("/labels", [](const Request& req) {
    GmailAuth auth = require_gmail_auth(req);
    return Response::json({{"labels", gmail::Mailbox(*auth.service, auth.account).get_labels()}});
  });

  // The path name and the folder key are the same word here, but only the key reaches the mailbox.
  g.get("/inbox", [](const Request& req) { return folder_route(req, "inbox"); });
  g.get("/sent", [](const Request& req) { return folder_route(req, "sent"); });
  g.get("/drafts", [](const Request& req) { return folder_route(req, "drafts"); });
  g.get("/starred", [](const Request& req) { return folder_route(req, "starred"); });
  g.get("/unread", [](const Request& req) { return folder_route(req, "unread"); });
  g.get("/spam", [](const Request& req) { return folder_route(req, "spam"); });
}

POSTWARDEN_ROUTE_GROUP(Gmail, mount_gmail_routes);
POSTWARDEN_SCOPE_ERROR_RECOGNIZER(recognise_scope_error);

}  // namespace postwarden::routers
