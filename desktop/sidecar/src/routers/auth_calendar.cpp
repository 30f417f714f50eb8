// Google Calendar permission for a Gmail session: the consent start and
// Google's callback page, which exchanges the code, checks the new
// credentials against the session's own mailbox and merges them.
#include <algorithm>
#include <cctype>

#include "auth_pages.h"
#include "gmail_api_service/api_client.h"
#include "gmail_api_service/calendar.h"
#include "logging/logging.h"
#include "models/records.h"
#include "oauth_pending.h"
#include "routers/auth_common.h"

namespace postwarden::routers::auth {
namespace {

using http::Request;
using http::Response;
using Json = nlohmann::json;
constexpr const char* kLogger = "auth";


// Registers a pending calendar flow for the caller's session and returns Google's consent URL with
// the flow's token. The same token comes back to the callback as state and ties the consent to
// this session.
Response start(const Request& req) {
  ResolvedSession caller = require_auth(req);
  if (caller.provider != "gmail") throw http::HttpError(400, "Google Calendar connection is only for Gmail accounts.");
  gmail::GmailService& service = require_gmail();
  // Checked before the pending flow is created, so an unconfigured installation leaves no flow
  // behind.
  if (!service.is_configured())
    throw http::HttpError(400, "Google sign-in is not configured in sidecar. Set GMAIL_OAUTH_CLIENT_ID and "
                               "GMAIL_OAUTH_CLIENT_SECRET.");
  signin::PendingSignins& pending = signin::pending_signins();
  const std::string token = pending.create_calendar(caller.session_id);
  std::string auth_url = gmail::get_calendar_addon_auth_url(service, token);
  // Preselect the account being upgraded on Google's page.
  auth_url += (auth_url.find('?') == std::string::npos ? "?" : "&");
  // The address is encoded because a raw "+" or "&" in it would change the meaning of the query
  // string.
  auth_url += "login_hint=" + gmail::url_encode(caller.user_email);
  models::AuthResponse reply;
  reply.success = true;
  reply.message = "Open Google to allow calendar access for this account";
  reply.auth_url = auth_url;
  reply.pending_token = token;
  reply.provider = "gmail";
  return Response::json(reply.to_json());
}

// The new credentials must read the session's own mailbox; otherwise the
// consent was given for another account.
void check_same_account(const std::string& session_id, const std::string& token) {
  // The session is looked up again by id, since the user may have removed the account while
  // Google's page was open.
  auto session = gmail::get_gmail_service().get_user_session(session_id);
  if (!session) throw gmail::GmailServiceError("Gmail session not found");
  gmail::ApiCall call;
  call.url = gmail::gmail_api_base() + "/gmail/v1/users/me/profile";
  call.timeout_s = 30;
  // The call uses the newly granted token and not the session's stored one, so the profile
  // returned is that of the account that gave consent.
  gmail::ApiReply reply = gmail::call_with_token("calendar-check", token, call);
  if (!reply.ok())
    throw gmail::GmailServiceError("Google Calendar was allowed for an account that cannot read " +
                                   session->user_email + ". Connect Google Calendar with that same account.");
  // Parsing without exceptions yields a discarded value for a malformed body; it is not an object,
  // so the granted address stays empty and the error below speaks of "another account".
  Json profile = Json::parse(reply.body, nullptr, false);
  const std::string granted = profile.is_object() && profile.contains("emailAddress") &&
                                      profile["emailAddress"].is_string()
                                  ? profile["emailAddress"].get<std::string>()
                                  : std::string();
  // Both sides are normalized the same way, so differences in spelling that normalized_address
  // removes do not count as another account.
  if (normalized_address(granted) != normalized_address(session->user_email))
    throw gmail::GmailServiceError("Google Calendar was allowed for " + (granted.empty() ? "another account" : granted) +
                                   ", not for " + session->user_email +
                                   ". Connect Google Calendar with that same account.");
}

// Ends the consent in two places: an HTML page for the browser tab, and a result stored under the
// state token. Query parsing stands outside the try block, so an error there produces neither.
Response callback(const Request& req) {
  http::Params q = http::Params::query(req);
  const std::string code = q.required_text("code");
  const std::string state = q.text("state", "");
  q.finish();

  signin::PendingSignins& pending = signin::pending_signins();
  signin::PendingSignins::CalendarFlow flow;
  // Without a state the flow keeps its default values and is left to the kind check below.
  if (!state.empty()) flow = pending.take_calendar_flow(state);
  try {
    if (flow.kind != signin::kCalendarFlowKind)
      throw std::runtime_error(
          "This URL is only used for Google Calendar re-authorization. Primary Gmail and Microsoft sign-in run on "
          "the admin backend \u2014 close this tab and sign in from Ostrafen.");
    static_assert(gmail::GmailService::is_available(), "the Google API facilities are built in");
    // The check also protects the dereferences of session_id further down.
    if (!flow.session_id) throw std::runtime_error("Calendar connection expired. Start again from Settings.");
    gmail::GmailService& service = require_gmail();
    gmail::GoogleCredentials credentials = gmail::exchange_calendar_addon_code(service, code, state);
    gmail::validate_google_calendar_access(credentials);
    // Access and account are both checked before the merge, so credentials granted for a different
    // mailbox do not reach the session. A missing token is passed as an empty string.
    check_same_account(*flow.session_id, credentials.token.value_or(""));
    gmail::apply_calendar_credentials_to_session(service, *flow.session_id, std::move(credentials));
    // Stored only after the merge has returned, so a success result means the session already has
    // the new credentials.
    pending.store_result(state, {{"success", true}, {"flow_kind", signin::kCalendarFlowKind}});
    return Response::bytes(signin::calendar_connected_page(), "text/html; charset=utf-8", 200);
  } catch (...) {
    // The exception is kept as a pointer because it is examined twice, once for its text and once
    // for a missing Google scope.
    std::exception_ptr failure = std::current_exception();
    const std::string text = failure_text(failure);
    log::warning(kLogger, "Google Calendar callback failed: " + text);
    // A failure is recorded only for a state that belongs to a calendar flow; for an unknown or
    // empty state the page and the log are the only traces.
    if (!state.empty() && flow.kind == signin::kCalendarFlowKind)
      pending.store_result(state, {{"success", false}, {"error", text}});
    const bool scope = gmail::find_google_insufficient_scope_error(failure) != nullptr;
    // Failure pages are sent with status 200 as well, so the outcome has to be read from the page
    // or the stored result, not from the HTTP status.
    return Response::bytes(signin::calendar_failure_page(text, signin::calendar_help_for(text, scope)),
                           "text/html; charset=utf-8", 200);
  }
}

}  // namespace

void mount_calendar_routes(http::RouteGroup& api) {
  api.post("/auth/google-calendar/start", start);
  api.get("/auth/callback", callback);
}

}  // namespace postwarden::routers::auth
