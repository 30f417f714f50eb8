// Session keeping of the Graph client: creation, restore, removal and
// activation.

#include "microsoft_graph_mail_service/sessions.h"

#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "gmail_api_service/credentials.h"
#include "gmail_api_service/sessions.h"
#include "logging/logging.h"
#include "microsoft_graph_mail_service/client.h"
#include "session_map.h"

namespace postwarden::graph {
namespace {

constexpr const char* kLogger = "microsoft_graph_mail_service";
// The keys that are kept apart from the rest of a token result. split_token_secrets takes them out
// before a save, and load_session_from_db merges the credential store item back over the row.
constexpr const char* kSecretKeys[] = {"access_token", "refresh_token", "id_token"};

// A non-object, a missing key and a non-string value all give an empty string, so callers test for
// a usable token with empty() alone.
std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts a value stored either as an object or as its JSON text. Parsing runs without exceptions,
// so broken text gives null like any other non-object: "{\"a\":1}" yields the object, "[1]" yields
// null.
Json object_or_parsed(const Json& value) {
  if (value.is_object()) return value;
  if (value.is_string()) {
    Json parsed = Json::parse(value.get<std::string>(), nullptr, false);
    if (parsed.is_object()) return parsed;
  }
  return nullptr;
}

Json read_secret_item(const std::string& session_id) {
  credential_store::Lookup lookup = credential_store::system().get(session_id);
  // Throws when the store cannot be reached, so that an outage is not mistaken for a session
  // without stored secrets, which gives an empty object below.
  lookup.throw_if_unavailable();
  if (!lookup.found()) return Json::object();
  Json item = Json::parse(lookup.secret, nullptr, false);
  return item.is_object() ? item : Json::object();
}

}  // namespace

// The caller holds the session's mutex, since a refresh can change token_result.
std::string GraphSession::access_token_locked() const { return text_of(token_result, "access_token"); }
std::string GraphSession::refresh_token_locked() const { return text_of(token_result, "refresh_token"); }

// Each key lands in exactly one half: {"access_token":"a","expires_in":3600} gives
// {"expires_in":3600} and {"access_token":"a"}. A non-object gives two empty objects.
std::pair<Json, Json> split_token_secrets(const Json& token_result) {
  Json open = Json::object();
  Json secret = Json::object();
  if (!token_result.is_object()) return {open, secret};
  for (auto it = token_result.begin(); it != token_result.end(); ++it) {
    bool is_secret = false;
    for (const char* key : kSecretKeys)
      if (it.key() == key) is_secret = true;
    (is_secret ? secret : open)[it.key()] = it.value();
  }
  return {open, secret};
}

bool MicrosoftGraphMailService::is_configured() const {
  const auto& settings = config::current();
  // A URL of blanks alone counts as unset, so a client id with an empty secret and the URL "  " is
  // not configured.
  const bool admin_set = settings.admin_backend_url.find_first_not_of(" \t\r\n") != std::string::npos;
  return !settings.microsoft_client_id.empty() && (!settings.microsoft_client_secret.empty() || admin_set);
}

std::string MicrosoftGraphMailService::create_user_session(const std::string& user_email, const Json& token_result) {
  auto session = std::make_shared<GraphSession>();
  session->session_id = gmail::new_session_id();
  session->user_email = user_email;
  session->token_result = token_result.is_object() ? token_result : Json::object();
  session->created_at = session->last_accessed = std::chrono::system_clock::now();
  {
    // The save comes before the map entry, so a save that throws leaves no session in memory. The
    // session lock ends with this block, before the map lock is taken.
    std::lock_guard lock(session->mutex);
    save_session_locked(*session);
  }
  std::lock_guard lock(sessions_mutex_);
  user_sessions_[session->session_id] = session;
  log::info(kLogger, "Created Graph session sid=" + session->session_id + " user=" + user_email);
  return session->session_id;
}

void MicrosoftGraphMailService::save_session_locked(const GraphSession& session) {
  auto [open, secret] = split_token_secrets(session.token_result);
  Json data = {{"token_result", open},
               {"token_json", open.dump(-1, ' ', false, Json::error_handler_t::replace)},
               {"created_at", gmail::format_local_iso(session.created_at)},
               {"last_accessed", gmail::format_local_iso(session.last_accessed)}};
  db::save_auth_session(session.session_id, kProvider, session.user_email, data, &secret);
}

// The lock is released on return, so callers must lock the session again before they read its
// tokens. The new access time is set in memory only.
std::shared_ptr<GraphSession> MicrosoftGraphMailService::get_user_session(const std::string& session_id) {
  auto session = session_map::find_or_restore(sessions_mutex_, user_sessions_, session_id,
                                              [&] { return load_session_from_db(session_id); });
  if (!session) return nullptr;
  // Outside the map's lock: waiting on a refresh of this account holds up
  // no other account.
  std::lock_guard lock(session->mutex);
  session->last_accessed = std::chrono::system_clock::now();
  return session;
}

std::shared_ptr<GraphSession> MicrosoftGraphMailService::load_session_from_db(const std::string& session_id) {
  auto row = db::get_auth_session(session_id);
  if (!row || row->provider != kProvider) return nullptr;
  const Json& data = row->session_data;
  Json token_result = nullptr;
  if (data.is_object()) {
    if (auto it = data.find("token_result"); it != data.end()) token_result = object_or_parsed(*it);
    if (!token_result.is_object())
      if (auto it = data.find("token_json"); it != data.end()) token_result = object_or_parsed(*it);
  }
  const Json secrets = read_secret_item(session_id);
  if (!secrets.empty()) {
    if (!token_result.is_object()) token_result = Json::object();
    // The stored secret wins over a key of the same name in the row: "old" in the row and "new" in
    // the item load as "new".
    for (auto it = secrets.begin(); it != secrets.end(); ++it) token_result[it.key()] = it.value();
  }
  // A refresh token alone does not restore a session.
  if (!token_result.is_object() || text_of(token_result, "access_token").empty()) {
    log::warning(kLogger, "Persisted Graph session sid=" + session_id + " has no access token");
    return nullptr;
  }
  auto session = std::make_shared<GraphSession>();
  session->session_id = session_id;
  session->user_email = row->user_email;
  session->token_result = std::move(token_result);
  const auto now = std::chrono::system_clock::now();
  // A missing or unparsable time falls back to the moment of the restore.
  session->created_at = gmail::parse_local_iso(text_of(data, "created_at")).value_or(now);
  session->last_accessed = gmail::parse_local_iso(text_of(data, "last_accessed")).value_or(now);
  log::info(kLogger, "Restored Graph session sid=" + session_id + " user=" + session->user_email);
  return session;
}

void MicrosoftGraphMailService::remove_user_session(const std::string& session_id) {
  session_map::remove(sessions_mutex_, user_sessions_, session_id);
  db::delete_auth_session(session_id);
}

ActivationResult MicrosoftGraphMailService::authenticate_user(const std::string& session_id) {
  ActivationResult result;
  auto session = get_user_session(session_id);
  if (!session) {
    result.outcome = Activation::Refused;
    return result;
  }
  {
    std::lock_guard lock(session->mutex);
    // The session was unlocked between the lookup and this lock, so it may have been removed
    // meanwhile.
    if (session->removed) {
      result.outcome = Activation::Refused;
      return result;
    }
    // Refreshes only when the access token is empty; expiry is not checked here. A failed refresh
    // passes its own outcome to the caller.
    if (session->access_token_locked().empty() && !session->refresh_token_locked().empty()) {
      Activation refreshed = refresh_locked(*session);
      if (refreshed != Activation::Ok) {
        result.outcome = refreshed;
        return result;
      }
    }
    // Catches a session with neither token, and a refresh that reported Ok but left no access
    // token.
    if (session->access_token_locked().empty()) {
      result.outcome = Activation::Refused;
      return result;
    }
  }
  {
    // Taken after the session lock is released, so the two are not held together here. With
    // concurrent activations the last one sets the active id, while each result's context keeps
    // its own session.
    std::lock_guard lock(active_mutex_);
    active_session_id_ = session_id;
  }
  result.outcome = Activation::Ok;
  result.context = AccountContext{session->session_id, session->user_email, session};
  return result;
}

std::optional<std::string> MicrosoftGraphMailService::active_session_id() const {
  std::lock_guard lock(active_mutex_);
  return active_session_id_;
}

// Clears memory only; saved rows and secrets stay and can be restored.
void MicrosoftGraphMailService::reset_for_tests() {
  {
    std::lock_guard lock(sessions_mutex_);
    user_sessions_.clear();
  }
  std::lock_guard lock(active_mutex_);
  active_session_id_.reset();
}

MicrosoftGraphMailService& get_microsoft_graph_mail_service() {
  // Built on the first call, with initialization that is thread-safe by the language, and shared
  // by all callers.
  static MicrosoftGraphMailService service;
  return service;
}

}  // namespace postwarden::graph
