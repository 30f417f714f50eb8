/*
 * Decides which stored mail accounts can still be used, and signs accounts out again. Rows from
 * the database pass through validate_persisted_session_record(), which asks the matching provider
 * service for the account's data and, for Gmail and Graph, activates it.
 * restore_persisted_session() takes the first row that survives, unless the block flag in the app
 * state forbids it. Purging disconnects the accounts, clears the local state and sets that flag,
 * so a later restore finds nothing until the flag is removed.
 */
#include "persisted_sessions.h"

#include "imap_service/imap_service.h"
#include "logging/logging.h"
#include "microsoft_graph_mail_service/client.h"

namespace postwarden::persisted_sessions {
namespace {

constexpr const char* kLogger = "auth";

// Failures are only logged. If one escaped into the validator's catch block, an account the
// provider had refused would be returned as merely unavailable.
void delete_row(const std::string& session_id) {
  try {
    db::delete_auth_session(session_id);
  } catch (const std::exception& e) {
    log::warning(kLogger, "Could not delete persisted session sid=" + session_id + ": " + e.what());
  }
}

std::string describe(const db::PersistedSession& row) {
  return "sid=" + row.session_id + " provider=" + row.provider + " user=" + row.user_email;
}

// Reads any JSON value as a flag: null, false, 0, "", [] and {} are false, the rest true. The
// string "false" is therefore true.
bool truthy(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number()) return value.get<double>() != 0;
  if (value.is_string()) return !value.get<std::string>().empty();
  if (value.is_array() || value.is_object()) return !value.empty();
  return false;
}

}  // namespace

// Copies what mail dispatch needs. `unavailable` is not carried over, so check it first: an
// unavailable account gives a handle with both contexts empty, just as an IMAP account does.
mail_dispatch::SessionHandle ValidatedSession::handle() const {
  mail_dispatch::SessionHandle h;
  h.session_id = session_id;
  h.user_email = user_email;
  h.provider = provider;
  h.gmail = gmail;
  h.graph = graph;
  h.session_data = session_data;
  return h;
}

// Has side effects: it may delete the row it is given, and for Gmail and Graph it activates the
// account.
std::optional<ValidatedSession> validate_persisted_session_record(const std::optional<db::PersistedSession>& row) {
  if (!row) return std::nullopt;
  if (row->session_id.empty() || row->user_email.empty()) {
    log::warning(kLogger, "Skipping malformed persisted session candidate: " + describe(*row));
    // Without an id there is no key to delete by, so such a row is only skipped.
    if (!row->session_id.empty()) delete_row(row->session_id);
    return std::nullopt;
  }
  ValidatedSession v;
  v.session_id = row->session_id;
  v.user_email = row->user_email;
  // An empty provider means Gmail here and in disconnect_session(); the two must agree, or a
  // session would be checked with one service and removed from another.
  v.provider = row->provider.empty() ? "gmail" : row->provider;
  v.created_at = row->created_at;
  v.updated_at = row->updated_at;
  // Anything but a JSON object is replaced by {}, so users of session_data can rely on an object.
  v.session_data = row->session_data.is_object() ? row->session_data : Json::object();
  const std::string& sid = v.session_id;
  try {
    if (v.provider == "gmail") {
      auto& gmail_service = gmail::get_gmail_service();
      // The stored data is checked before activation, so a row with nothing behind it is dropped
      // without trying to sign in.
      if (!gmail_service.get_user_session(sid)) {
        log::warning(kLogger, "Persisted Gmail session sid=" + sid + " missing backing data");
        delete_row(sid);
        return std::nullopt;
      }
      // Three ways out: Refused deletes the row, Unavailable keeps it with a message and no
      // context, and any other outcome hands over the context.
      auto activation = gmail_service.authenticate_user(sid);
      if (activation.outcome == gmail::Activation::Refused) {
        log::warning(kLogger, "Persisted Gmail session sid=" + sid + " failed authentication");
        delete_row(sid);
        return std::nullopt;
      }
      if (activation.outcome == gmail::Activation::Unavailable)
        v.unavailable = "Could not reach Google to refresh this account's sign-in. Try again later.";
      else
        v.gmail = std::move(activation.context);
    } else if (v.provider == graph::kProvider) {
      auto& graph_service = graph::get_microsoft_graph_mail_service();
      if (!graph_service.get_user_session(sid)) {
        log::warning(kLogger, "Persisted Graph session sid=" + sid + " missing backing data");
        delete_row(sid);
        return std::nullopt;
      }
      // Follows the Gmail outcomes, with the context going to `graph` instead.
      auto activation = graph_service.authenticate_user(sid);
      if (activation.outcome == graph::Activation::Refused) {
        log::warning(kLogger, "Persisted Graph session sid=" + sid + " failed authentication");
        delete_row(sid);
        return std::nullopt;
      }
      if (activation.outcome == graph::Activation::Unavailable)
        v.unavailable = "Could not reach Microsoft to refresh this account's sign-in. Try again later.";
      else
        v.graph = std::move(activation.context);
    } else {
      // Every other provider name is treated as IMAP. Only the stored session is looked up; no
      // activation follows, so a wrong password does not show here.
      if (!get_imap_service().get_session(sid)) {
        log::warning(kLogger, "Persisted IMAP session sid=" + sid + " missing backing data");
        delete_row(sid);
        return std::nullopt;
      }
    }
  } catch (const std::exception& e) {
    // Store and credential-store failures say nothing about the account: keep the row.
    log::warning(kLogger, "Failed to validate persisted session " + sid + ": " + e.what());
    // Any standard exception from the steps above ends here, and the session is returned with the
    // exception text as its reason.
    v.unavailable = e.what();
  }
  if (v.unavailable) log::warning(kLogger, "Persisted session sid=" + sid + " kept but unavailable: " + *v.unavailable);
  return v;
}

// The limit counts rows read, not sessions returned: with a limit of 20 and three rows rejected,
// at most 17 come back.
std::vector<ValidatedSession> list_valid_persisted_sessions(int limit, bool include_unavailable) {
  std::vector<ValidatedSession> out;
  for (const db::PersistedSession& row : db::list_auth_sessions(limit)) {
    auto v = validate_persisted_session_record(row);
    if (v && (include_unavailable || !v->unavailable)) out.push_back(std::move(*v));
  }
  return out;
}

// A missing key means not blocked.
bool is_auto_restore_blocked() {
  auto value = db::get_app_state(AUTO_RESTORE_BLOCK_KEY);
  return value && truthy(*value);
}

void set_auto_restore_blocked(bool blocked) {
  if (blocked) {
    db::set_app_state(AUTO_RESTORE_BLOCK_KEY, true);
    log::info(kLogger, "Marked persisted auth restore as blocked until next login");
  } else {
    // Removing the key reads the same as a stored false, since is_auto_restore_blocked() treats
    // both as not blocked.
    db::delete_app_state(AUTO_RESTORE_BLOCK_KEY);
    log::info(kLogger, "Cleared persisted auth restore block");
  }
}

std::optional<RestoredSession> restore_persisted_session() {
  // Checked before any validation, so a blocked restore neither contacts a provider nor deletes
  // rows.
  if (is_auto_restore_blocked()) {
    log::info(kLogger, "Skipping persisted session restore because explicit logout is set");
    return std::nullopt;
  }
  // Unavailable sessions are left out by default, so an account that cannot be reached now gives
  // way to the next usable one. All the rows read are validated, not just those up to the first
  // match.
  auto sessions = list_valid_persisted_sessions(20);
  if (sessions.empty()) {
    log::info(kLogger, "No persisted auth session could be restored");
    return std::nullopt;
  }
  const ValidatedSession& first = sessions.front();
  return RestoredSession{first.session_id, first.user_email, first.provider};
}

// Any name other than Gmail's or Graph's goes to the IMAP service, matching the validator.
// Exceptions pass to the caller.
void disconnect_session(const std::string& session_id, const std::string& provider) {
  const std::string p = provider.empty() ? "gmail" : provider;
  if (p == "gmail")
    gmail::get_gmail_service().remove_user_session(session_id);
  else if (p == graph::kProvider)
    graph::get_microsoft_graph_mail_service().remove_user_session(session_id);
  else
    get_imap_service().remove_session(session_id);
}

void purge_all_local_mail_state() {
  for (const db::PersistedSession& row : db::list_auth_sessions(500)) {
    // Caught per row, so one account that fails to disconnect does not keep the others, or the
    // clearing below, from being handled.
    try {
      disconnect_session(row.session_id, row.provider);
    } catch (const std::exception& e) {
      log::warning(kLogger, "Failed to disconnect local session during purge sid=" + row.session_id +
                                " provider=" + row.provider + " error=" + e.what());
    }
  }
  db::clear_local_mail_state();
  // Set after the clearing, so the block remains whatever the clearing removes.
  set_auto_restore_blocked(true);
}

}  // namespace postwarden::persisted_sessions
