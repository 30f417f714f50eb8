// Connected accounts: list, switch, remove, purge, restore, logout, the
// caller's session and token refresh, and any account's mailbox and pages.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <sstream>

#include "config/config.h"
#include "gmail_api_service/credentials.h"
#include "logging/logging.h"
#include "microsoft_graph_mail_service/client.h"
#include "models/records.h"
#include "persisted_sessions.h"
#include "routers/auth_common.h"
#include "session_tokens.h"

namespace postwarden::routers::auth {
namespace {

using http::Request;
using http::Response;
using Json = nlohmann::json;
namespace ps = persisted_sessions;
constexpr const char* kLogger = "auth";


// The named session, validated; 404 when there is none, 503 when its
// account cannot be reached right now.
ps::ValidatedSession named_session(const std::string& session_id) {
  // The lookup result goes to the validator unchecked, so an unknown id and a record that fails
  // validation both end in the same 404.
  auto validated = ps::validate_persisted_session_record(db::get_auth_session(session_id));
  if (!validated) throw http::HttpError(404, "Inbox session not found");
  if (validated->unavailable) throw http::HttpError(503, *validated->unavailable);
  // The explicit move is needed because the optional and the return type differ; a plain return of
  // the dereferenced value would copy it.
  return std::move(*validated);
}

// A local time `minutes` after `t`, counted in whole seconds: the lifetime
// may reach centuries, beyond what a nanosecond time point holds.
std::string format_local_after(std::chrono::system_clock::time_point t, long long minutes) {
  // Microseconds are split by hand into whole seconds and a remainder, so the minutes are added to
  // plain integers and not to the time point.
  const auto since_epoch = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  long long seconds = since_epoch / 1000000;
  long long micros = since_epoch % 1000000;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1
  // microsecond, seconds 0 and micros -1 become -1 and 999999.
  if (micros < 0) {
    micros += 1000000;
    seconds -= 1;
  }
  // The minutes are added before the conversion to local time, so the result uses the UTC offset
  // in force at the later moment, for example across a daylight saving change.
  const std::time_t at = static_cast<std::time_t>(seconds + minutes * 60);
  std::tm local{};
  localtime_r(&at, &local);
  std::ostringstream out;
  out << std::put_time(&local, "%Y-%m-%dT%H:%M:%S");
  // The fraction is left out when it is zero and otherwise padded to six digits: 4200 microseconds
  // print as ".004200".
  if (micros > 0) out << '.' << std::setw(6) << std::setfill('0') << micros;
  return out.str();
}

// Takes the creation time from whichever provider session is set. With none set it returns the
// current time, so an expiry computed from it moves forward with each request.
std::chrono::system_clock::time_point session_created_at(const ResolvedSession& s) {
  if (s.gmail_session) return s.gmail_session->created_at;
  if (s.graph_session) return s.graph_session->created_at;
  if (s.imap_session) return s.imap_session->created_at;
  return std::chrono::system_clock::now();
}

// Lists one entry per mailbox although several sessions may exist for it. A caller without a
// session still gets the list, with no entry marked active.
Response accounts(const Request& req) {
  auto caller = get_current_session(req);
  auto sessions = ps::list_valid_persisted_sessions(50, true);
  models::ConnectedAccountsResponse out;
  if (caller) out.active_session_id = caller->session_id;
  // Keys are kept in the order first seen, because the map would sort them by provider and
  // address.
  std::vector<std::string> order;
  std::map<std::string, models::ConnectedAccountSummary> kept;
  for (const auto& s : sessions) {
    models::ConnectedAccountSummary summary;
    summary.session_id = s.session_id;
    summary.user_email = s.user_email;
    summary.provider = s.provider;
    summary.updated_at = s.updated_at;
    summary.is_active = caller && s.session_id == caller->session_id;
    // The provider is part of the key, so the same address connected through two providers stays
    // as two accounts.
    const std::string key = s.provider + ":" + normalized_address(s.user_email);
    auto it = kept.find(key);
    if (it == kept.end()) {
      order.push_back(key);
      kept.emplace(key, std::move(summary));
    } else if (summary.is_active) {
      // The caller's own session replaces an earlier duplicate but keeps its place in the list.
      // Without this the active session id could point to an entry that is not listed.
      it->second = std::move(summary);
    }
  }
  for (const auto& key : order) out.accounts.push_back(kept.at(key));
  return Response::json(out.to_json());
}

// The caller's session only opens the door here; the token, the cookie and the mailbox all belong
// to the target session.
Response switch_account(const Request& req) {
  require_auth(req);
  http::Params q = http::Params::query(req);
  const bool include_mailbox = q.flag("include_mailbox", true);
  mail_dispatch::InitialMailboxRequest mailbox = initial_mailbox_params(q, true, true, true);
  q.finish();
  ps::ValidatedSession target = named_session(req.path_param("session_id"));
  models::AuthResponse reply;
  reply.success = true;
  reply.message = "Switched inbox";
  reply.session_id = target.session_id;
  reply.user_email = target.user_email;
  reply.provider = target.provider;
  reply.token = session_tokens::create_token(target.session_id, target.user_email, target.provider);
  // Loaded before the response is built, so if this throws, no cookie is sent and the browser
  // stays on its previous session.
  if (include_mailbox) reply.mailbox = mail_dispatch::load_initial_mailbox(target.handle(), mailbox);
  Response response = Response::json(reply.to_json());
  // The cookie and the reply body carry the same token; the dereference relies on the assignment
  // above.
  set_session_cookie(response, *reply.token);
  return response;
}

Response remove_account(const Request& req) {
  ResolvedSession caller = require_auth(req);
  http::Params q = http::Params::query(req);
  const bool log_out = q.flag("log_out", false);
  q.finish();
  const std::string session_id = req.path_param("session_id");
  // Reads the stored row without validating it, so an account whose provider is unreachable can
  // still be removed. The row is read before the disconnect, which needs its provider.
  auto row = db::get_auth_session(session_id);
  if (!row) throw http::HttpError(404, "Inbox session not found");
  ps::disconnect_session(session_id, row->provider);
  const bool was_active = session_id == caller.session_id;
  if (log_out) ps::set_auto_restore_blocked(true);
  Response response = Response::json(
      {{"success", true}, {"removed_session_id", session_id}, {"was_active", was_active}, {"logged_out", log_out}});
  // Removing another inbox leaves the caller's cookie in place, so the caller's session goes on.
  if (was_active) remove_session_cookie(response);
  return response;
}

Response purge(const Request&) {
  ps::purge_all_local_mail_state();
  Response response = Response::json(
      {{"success", true}, {"message", "Cleared all persisted local mailbox sessions and cache data."}});
  remove_session_cookie(response);
  return response;
}

// Restoring needs a usable stored session, else the answer is 404. On success it hands out a fresh
// token in both body and cookie, as switch_account does.
Response restore(const Request&) {
  auto restored = ps::restore_persisted_session();
  if (!restored) throw http::HttpError(404, "No persisted auth session available");
  models::AuthResponse reply;
  reply.success = true;
  reply.message = "Restored persisted session";
  reply.session_id = restored->session_id;
  reply.user_email = restored->user_email;
  reply.provider = restored->provider;
  reply.token = session_tokens::create_token(restored->session_id, restored->user_email, restored->provider);
  Response response = Response::json(reply.to_json());
  set_session_cookie(response, *reply.token);
  return response;
}

// Succeeds without a current session too: the disconnect is skipped, but automatic restore is
// still blocked and the cookie removed.
Response logout(const Request& req) {
  if (auto caller = get_current_session(req)) ps::disconnect_session(caller->session_id, caller->provider);
  ps::set_auto_restore_blocked(true);
  Response response = Response::json({{"success", true}, {"message", "Logged out"}});
  remove_session_cookie(response);
  return response;
}

Response session_info(const Request& req) {
  auto caller = get_current_session(req);
  if (!caller) throw http::HttpError(401, "Not authenticated");
  models::SessionInfo info;
  info.user_email = caller->user_email;
  info.session_id = caller->session_id;
  info.authenticated = true;
  // The expiry is computed, not read: creation time plus the configured minutes. Created at 10:00
  // with 90 minutes gives 11:30 local time, without an offset in the text.
  info.expires_at = format_local_after(session_created_at(*caller), config::current().session_expire_minutes);
  return Response::json(info.to_json());
}

// Issues a new token for the same session id, address and provider, and returns it in the body and
// the cookie.
Response refresh(const Request& req) {
  auto caller = get_current_session(req);
  if (!caller) throw http::HttpError(401, "Not authenticated");
  const std::string token = session_tokens::create_token(caller->session_id, caller->user_email, caller->provider);
  Response response = Response::json({{"success", true}, {"message", "Session refreshed"}, {"token", token}});
  set_session_cookie(response, token);
  return response;
}

// Reads another account's mailbox without switching to it: no token is made and no cookie set.
// Profile, labels and folder previews are off by default here, while switch_account turns them on.
Response account_mailbox(const Request& req) {
  require_auth(req);
  http::Params q = http::Params::query(req);
  mail_dispatch::InitialMailboxRequest mailbox = initial_mailbox_params(q, false, false, false);
  q.finish();
  ps::ValidatedSession target = named_session(req.path_param("session_id"));
  return Response::json({{"session_id", target.session_id},
                         {"user_email", target.user_email},
                         {"provider", target.provider},
                         {"mailbox", mail_dispatch::load_initial_mailbox(target.handle(), mailbox)}});
}

// Returns one page of messages from the named account, again leaving the caller's active session
// as it is.
Response account_messages(const Request& req) {
  require_auth(req);
  http::Params q = http::Params::query(req);
  const std::string context_type = q.text("context_type", "folder");
  const std::string folder = q.text("folder", "inbox");
  const std::string query = q.text("query", "");
  const int max_results = max_results_param(q);
  const std::optional<std::string> page_token = q.text("page_token");
  q.finish();
  ps::ValidatedSession target = named_session(req.path_param("session_id"));
  const std::string context = mail_dispatch::normalize_context_type(context_type);
  Json page = mail_dispatch::load_session_messages(target.handle(), context, folder, query, max_results, page_token);
  // These keys are written into the loaded page itself, so the page must be a JSON object, and
  // fields of the same names would be overwritten.
  page["session_id"] = target.session_id;
  page["user_email"] = target.user_email;
  page["provider"] = target.provider;
  return Response::json(page);
}

}  // namespace

// The placeholder must stay spelled session_id, since the handlers ask for the path parameter by
// that name.
void mount_account_routes(http::RouteGroup& api) {
  api.get("/auth/accounts", accounts);
  api.post("/auth/switch/{session_id}", switch_account);
  api.get("/auth/accounts/{session_id}/mailbox", account_mailbox);
  api.get("/auth/accounts/{session_id}/messages", account_messages);
  api.del("/auth/accounts/{session_id}", remove_account);
  api.post("/auth/purge-local-data", purge);
  api.post("/auth/restore", restore);
  api.post("/auth/logout", logout);
  api.get("/auth/session", session_info);
  api.post("/auth/refresh", refresh);
}

}  // namespace postwarden::routers::auth
