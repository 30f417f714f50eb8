/*
 * Keeps the signed-in Gmail accounts, their OAuth tokens and the authorized calls to the Gmail
 * API. Sessions live in a map in memory and are restored on demand from a database row, with the
 * secret fields merged in from the credential store. A caller first gets an AccountContext from
 * authenticate_user; api_request then takes a token through access_token, which refreshes it when
 * due. sessions_mutex_ guards the map, each session's own mutex its credentials, client_mutex_ the
 * OAuth client and timeouts, and active_mutex_ the last activated account. Methods ending in
 * _locked expect the session's mutex to be held already.
 */
#include "gmail_api_service/sessions.h"

#include <openssl/rand.h>

#include <cstdio>

#include "admin_backend_client.h"
#include "config/config.h"
#include "credential_store/credential_store.h"
#include "db/store.h"
#include "http_client/http_client.h"
#include "logging/logging.h"
#include "session_map.h"

namespace postwarden::gmail {
namespace {

constexpr const char* kLogger = "gmail_api_service";
constexpr const char* kProvider = "gmail";
// access_token renews a token this long before its expiry, so that one handed out does not lapse
// while the request is on its way.
constexpr auto kRefreshMargin = std::chrono::seconds(60);

// The session's secret item, or an empty object when it has none.
// An unavailable store is raised, never taken as "no secrets".
Json read_secret_item(const std::string& session_id) {
  credential_store::Lookup lookup = credential_store::system().get(session_id);
  lookup.throw_if_unavailable();
  if (!lookup.found()) return Json::object();
  // With exceptions turned off, bad text parses to a discarded value. That is not an object, so it
  // takes the warning path instead of throwing.
  Json item = Json::parse(lookup.secret, nullptr, false);
  if (!item.is_object()) {
    log::warning(kLogger, "Ignoring unreadable credential store item sid=" + session_id);
    return Json::object();
  }
  return item;
}

// The credentials object of a row's session data, or null.
Json credentials_of_row(const Json& data) {
  // Accepts both forms that save_session_locked writes. The "credentials" object wins;
  // "credentials_json" is the fallback, as an object or as JSON text. Null means that neither was
  // usable.
  if (!data.is_object()) return nullptr;
  if (auto it = data.find("credentials"); it != data.end() && it->is_object()) return *it;
  if (auto it = data.find("credentials_json"); it != data.end()) {
    if (it->is_object()) return *it;
    if (it->is_string()) {
      Json parsed = Json::parse(it->get<std::string>(), nullptr, false);
      if (parsed.is_object()) return parsed;
      log::warning(kLogger, "Invalid serialized Gmail credentials payload");
    }
  }
  return nullptr;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [key, value] : fields) {
    if (!out.empty()) out += '&';
    out += admin_backend::percent_encode_all(key) + "=" + admin_backend::percent_encode_all(value);
  }
  return out;
}

std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Accepts a number or a string, so 3599 and "3599" both give 3599. Anything missing or unreadable
// gives 0, which the refresh code replaces with one hour.
long long seconds_of(const Json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (it->is_number()) return static_cast<long long>(it->get<double>());
  if (it->is_string()) {
    try {
      return std::stoll(it->get<std::string>());
    } catch (...) {
      return 0;
    }
  }
  return 0;
}

// Pairs the outcome for the caller with a reason meant only for the log.
struct RefreshFailure {
  Activation outcome;
  std::string reason;
};

}  // namespace

std::string new_session_id() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source unavailable");
  // These two lines set the version and variant bits of a random (version 4) UUID: 0xAB in byte 6
  // becomes 0x4B, and 0xFF in byte 8 becomes 0xBF. The other 122 bits stay random.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the closing NUL.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

GmailService::GmailService() {
  const auto& settings = config::current();
  client_ = {settings.gmail_client_id, settings.gmail_client_secret};
}

bool GmailService::is_configured() const {
  OAuthClient client = oauth_client();
  std::string admin = config::current().admin_backend_url;
  // An address made only of blanks counts as not set; refresh_locked applies the same test.
  bool admin_set = admin.find_first_not_of(" \t\r\n") != std::string::npos;
  // The client id is always needed. The secret may be missing if an admin backend is there to
  // refresh tokens instead.
  return !client.client_id.empty() && (!client.client_secret.empty() || admin_set);
}

void GmailService::set_oauth_credentials(const std::string& client_id, const std::string& client_secret) {
  std::lock_guard lock(client_mutex_);
  client_ = {client_id, client_secret};
}

OAuthClient GmailService::oauth_client() const {
  // Returns a copy, so callers can use the client without holding the lock while credentials are
  // being replaced.
  std::lock_guard lock(client_mutex_);
  return client_;
}

std::string GmailService::create_user_session(const std::string& user_email, const GoogleCredentials& credentials) {
  auto session = std::make_shared<GmailSession>();
  // The session is saved before it enters the map, so a failed save leaves nothing behind in
  // memory. Credentials with neither token are skipped by save_session_locked without an
  // exception, and such a session then lives in the map only.
  session->session_id = new_session_id();
  session->user_email = user_email;
  session->credentials = credentials;
  session->created_at = session->last_accessed = now();
  {
    std::lock_guard lock(session->mutex);
    save_session_locked(*session);  // throws before anything is kept
  }
  std::lock_guard lock(sessions_mutex_);
  user_sessions_[session->session_id] = session;
  log::info(kLogger, "Created Gmail session sid=" + session->session_id + " user=" + user_email + " " +
                         credentials_summary(credentials, now()));
  return session->session_id;
}

// The mutex is free again when this returns. Callers that go on to use the session must lock it
// themselves and look at `removed` once more, as authenticate_user does.
std::shared_ptr<GmailSession> GmailService::get_user_session(const std::string& session_id) {
  auto session = session_map::find_or_restore(sessions_mutex_, user_sessions_, session_id,
                                              [&] { return load_session_from_db(session_id); });
  if (!session) return nullptr;
  // Outside the map's lock: waiting on a refresh of this account holds up
  // no other account.
  std::lock_guard lock(session->mutex);
  session->last_accessed = now();
  return session;
}

std::shared_ptr<GmailSession> GmailService::load_session_from_db(const std::string& session_id) {
  try {
    return read_session_row(session_id);
  } catch (const std::exception& e) {
    log::warning(kLogger, "Failed to restore Gmail session " + session_id + ": " + e.what());
    // A store that cannot be read says nothing about the session: the caller
    // must not take it as missing (and drop its row).
    if (dynamic_cast<const db::Error*>(&e) || dynamic_cast<const credential_store::Unavailable*>(&e)) throw;
    // Other failures, such as a row whose content cannot be used, are reported as "no session".
    return nullptr;
  }
}

std::shared_ptr<GmailSession> GmailService::read_session_row(const std::string& session_id) {
  auto row = db::get_auth_session(session_id);
  if (!row) {
    log::warning(kLogger, "No persisted Gmail session record found sid=" + session_id);
    return nullptr;
  }
  if (row->provider != kProvider) {
    log::warning(kLogger, "Persisted session sid=" + session_id + " belongs to provider=" + row->provider +
                              ", not gmail");
    return nullptr;
  }
  // The row's fields form the base and the secret item is laid over them key by key, so a secret
  // replaces a row value of the same name. A row without credentials can still be restored if the
  // secret item has some.
  Json form = credentials_of_row(row->session_data);
  const Json secrets = read_secret_item(session_id);
  if (!secrets.empty()) {
    if (!form.is_object()) form = Json::object();
    for (auto it = secrets.begin(); it != secrets.end(); ++it) form[it.key()] = it.value();
  }
  if (!form.is_object()) {
    log::warning(kLogger, "Persisted Gmail session sid=" + session_id + " has no credential payload");
    return nullptr;
  }
  auto credentials = deserialize_credentials(form, oauth_client());
  if (!credentials) {
    log::warning(kLogger, "Persisted Gmail session sid=" + session_id + " could not deserialize credentials");
    return nullptr;
  }
  auto session = std::make_shared<GmailSession>();
  session->session_id = session_id;
  session->user_email = row->user_email;
  session->credentials = std::move(*credentials);
  const TimePoint t = now();
  // A missing or unreadable timestamp falls back to the time of the restore.
  session->created_at = parse_local_iso(text_of(row->session_data, "created_at")).value_or(t);
  session->last_accessed = parse_local_iso(text_of(row->session_data, "last_accessed")).value_or(t);
  log::info(kLogger, "Restored Gmail session sid=" + session_id + " user=" + session->user_email + " " +
                         credentials_summary(session->credentials, t));
  return session;
}

void GmailService::save_session_locked(const GmailSession& session) {
  if (!session.credentials.has_token() && !session.credentials.has_refresh_token()) {
    log::warning(kLogger, "Skipping Gmail session persistence sid=" + session.session_id + " user=" +
                              session.user_email + " because credentials are missing");
    return;
  }
  Json stored = Json::object();
  // What is already stored goes to serialize_credentials along with the session's current values.
  // If the credential store is unavailable, read_secret_item throws and the save stops before
  // anything is overwritten.
  if (auto row = db::get_auth_session(session.session_id); row && row->provider == kProvider) {
    Json from_row = credentials_of_row(row->session_data);
    if (from_row.is_object()) stored = from_row;
    const Json secrets = read_secret_item(session.session_id);
    for (auto it = secrets.begin(); it != secrets.end(); ++it) stored[it.key()] = it.value();
  }
  Json form = serialize_credentials(session.credentials, stored, oauth_client());
  if (text_of(form, "refresh_token").empty())
    log::warning(kLogger, "Persisting Gmail session " + session.session_id + " for " + session.user_email +
                              " without a refresh token; restore will work only until the current access token "
                              "expires.");
  // The secret fields leave `form` here and travel to save_auth_session as a separate argument, so
  // the row data built below holds only the open part.
  auto [open, secret] = split_secrets(form);
  Json data = {{"credentials", open},
               {"credentials_json", open.dump(-1, ' ', false, Json::error_handler_t::replace)},
               {"created_at", format_local_iso(session.created_at)},
               {"last_accessed", format_local_iso(session.last_accessed)}};
  db::save_auth_session(session.session_id, kProvider, session.user_email, data, &secret);
}

// Needs the session's mutex and a refresh token, which is dereferenced without a check; both
// callers test for it first. With a client secret the token endpoint is asked directly, otherwise
// the admin backend is. Refused means that the grant is gone or the session was removed, while
// Unavailable covers everything else and leaves room for a retry.
Activation GmailService::refresh_locked(GmailSession& session) {
  GoogleCredentials& c = session.credentials;
  const OAuthClient client = oauth_client();
  const std::string admin_base = config::current().admin_backend_url;
  const bool admin_set = admin_base.find_first_not_of(" \t\r\n") != std::string::npos;
  // The reply is written into a copy, so a failed refresh leaves the session's credentials as they
  // were. Fields the reply does not mention, often the refresh token, keep their old values.
  GoogleCredentials next = c;
  std::optional<RefreshFailure> failure;

  if (!client.client_secret.empty()) {
    const std::string uri = c.token_uri.empty() ? config::current().google_token_uri : c.token_uri;
    // The request carries the refresh token and the client secret, so it is not sent over plain
    // http to another host.
    if (!config::is_secure_or_loopback_url(uri)) {
      failure = RefreshFailure{Activation::Unavailable, "token endpoint is neither https nor loopback"};
    } else {
      http::Request request;
      request.method = "POST";
      request.url = uri;
      {
        // client_mutex_ is held just long enough to copy the limit. The session's mutex, in
        // contrast, stays held during the request, so one account is never refreshed twice at the
        // same time.
        std::lock_guard lock(client_mutex_);
        request.timeout_s = timeouts_.refresh_s;
      }
      request.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
      request.body = form_encode({{"grant_type", "refresh_token"},
                                  {"refresh_token", *c.refresh_token},
                                  {"client_id", c.client_id.value_or(client.client_id)},
                                  {"client_secret", c.client_secret.value_or(client.client_secret)}});
      http::Result result = http::perform(request);
      // A failed parse gives a discarded value, for which text_of returns an empty string. A 200
      // reply that is not JSON thus ends in the "without access_token" case.
      Json reply = result.ok() ? Json::parse(result.response.body, nullptr, false) : Json();
      if (!result.ok()) {
        failure = RefreshFailure{Activation::Unavailable, result.error};
      } else if (result.response.status < 200 || result.response.status > 299) {
        const std::string error = text_of(reply, "error");
        // Only invalid_grant means that the user has to sign in again. A 400 with invalid_client
        // or a 503 counts as Unavailable, so a temporary fault does not sign the account out.
        failure = RefreshFailure{error == "invalid_grant" ? Activation::Refused : Activation::Unavailable,
                                 "token endpoint answered " + std::to_string(result.response.status) +
                                     (error.empty() ? "" : " " + error)};
      } else if (text_of(reply, "access_token").empty()) {
        failure = RefreshFailure{Activation::Unavailable, "token endpoint reply without access_token"};
      } else {
        next.token = text_of(reply, "access_token");
        const long long expires_in = seconds_of(reply, "expires_in");
        // A missing, zero or negative lifetime counts as 3600 seconds. Without this, the new token
        // would be expired on arrival.
        next.expiry = now() + std::chrono::seconds(expires_in > 0 ? expires_in : 3600);
        if (auto r = text_of(reply, "refresh_token"); !r.empty()) next.refresh_token = r;
        if (auto id = text_of(reply, "id_token"); !id.empty()) next.id_token = id;
      }
    }
  } else if (admin_set) {
    try {
      Json reply = admin_backend::client().refresh_google_tokens_via_admin(*c.refresh_token, session.user_email);
      if (text_of(reply, "access_token").empty()) {
        failure = RefreshFailure{Activation::Unavailable, "admin refresh reply without access_token"};
      } else {
        next.token = text_of(reply, "access_token");
        const long long expires_in = seconds_of(reply, "expires_in");
        next.expiry = now() + std::chrono::seconds(expires_in > 0 ? expires_in : 3600);
        if (auto r = text_of(reply, "refresh_token"); !r.empty()) next.refresh_token = r;
      }
    } catch (const admin_backend::AdminBackendError& e) {
      // The backend's error is judged by status and text together: a 400 whose body contains
      // invalid_grant is Refused, a 502 with the same text is Unavailable.
      const bool revoked = e.status() >= 400 && e.status() < 500 && e.body().find("invalid_grant") != std::string::npos;
      failure = RefreshFailure{revoked ? Activation::Refused : Activation::Unavailable, e.what()};
    }
  } else {
    log::warning(kLogger, "Cannot refresh Gmail credentials: no client secret and no admin backend URL");
    return Activation::Unavailable;
  }

  if (failure) {
    log::warning(kLogger, "Failed to refresh Gmail credentials for " + session.user_email + ": " + failure->reason);
    return failure->outcome;
  }
  // The request can take a while. Saving now would write back the row of a session that was
  // removed in the meantime.
  if (session.removed) {
    log::warning(kLogger, "Gmail session sid=" + session.session_id + " was removed during its refresh; not persisted");
    return Activation::Refused;
  }
  // The new token takes effect in memory before it is saved. If the save fails, authenticate_user
  // reports Unavailable, but access_token can still hand out the new token, because it looks at
  // the credentials and not at the outcome.
  c = std::move(next);
  try {
    save_session_locked(session);
  } catch (const std::exception& e) {
    log::warning(kLogger, "Failed to refresh Gmail credentials for " + session.user_email + ": " + e.what());
    return Activation::Unavailable;
  }
  log::info(kLogger, "Refreshed Gmail credentials sid=" + session.session_id + " user=" + session.user_email + " " +
                         credentials_summary(c, now()));
  return Activation::Ok;
}

ActivationResult GmailService::authenticate_user(const std::string& session_id) {
  ActivationResult result;
  std::shared_ptr<GmailSession> session = get_user_session(session_id);
  if (!session) {
    log::warning(kLogger, "Cannot authenticate missing Gmail session sid=" + session_id);
    result.outcome = Activation::Refused;
    return result;
  }
  {
    // get_user_session has released the mutex by now, so the session may have been removed in
    // between and is checked again.
    std::lock_guard lock(session->mutex);
    if (session->removed) {
      result.outcome = Activation::Refused;
      return result;
    }
    GoogleCredentials& c = session->credentials;
    // Only a token that has already expired is refreshed here. One that is merely close to expiry
    // is left to access_token.
    if (c.expired(now())) {
      if (!c.has_refresh_token()) {
        log::warning(kLogger, "Persisted Gmail credentials for " + session->user_email +
                                  " expired without a refresh token");
        result.outcome = Activation::Refused;
        return result;
      }
      Activation refreshed = refresh_locked(*session);
      if (refreshed != Activation::Ok) {
        result.outcome = refreshed;
        return result;
      }
    }
  }
  {
    // Taken after the session's mutex is released, so the two are never held together. The three
    // fields change under one lock, so no single read falls in the middle of the update.
    std::lock_guard lock(active_mutex_);
    active_session_id_ = session->session_id;
    active_user_email_ = session->user_email;
    ready_ = true;
  }
  result.outcome = Activation::Ok;
  // The context shares ownership of the session, which keeps it alive for requests under way even
  // after it leaves the map.
  result.context = AccountContext{session->session_id, session->user_email, session};
  return result;
}

void GmailService::remove_user_session(const std::string& session_id) {
  session_map::remove(sessions_mutex_, user_sessions_, session_id);
  db::delete_auth_session(session_id);
}

void GmailService::update_credentials(const std::shared_ptr<GmailSession>& session,
                                      const std::function<void(GoogleCredentials&)>& change) {
  if (!session) throw GmailServiceError("Gmail session not found");
  std::lock_guard lock(session->mutex);
  if (session->removed) throw GmailServiceError("Gmail session not found");
  GoogleCredentials next = session->credentials;
  // Runs on a copy with the session's mutex held. If it throws, the session is unchanged. It must
  // not call credentials() or access_token() for the same session, since both lock that mutex
  // themselves.
  change(next);
  const GoogleCredentials previous = session->credentials;
  session->credentials = std::move(next);
  try {
    save_session_locked(*session);
  } catch (...) {
    // Puts the old values back, so memory does not run ahead of what is stored, and passes the
    // error on.
    session->credentials = previous;
    throw;
  }
}

std::string GmailService::access_token(const AccountContext& account) {
  if (!account.session) throw GmailServiceError("Not authenticated");
  GmailSession& session = *account.session;
  std::lock_guard lock(session.mutex);
  GoogleCredentials& c = session.credentials;
  if (session.removed) throw GmailServiceError("Not authenticated");
  // Due when there is no token or at most 60 seconds are left: 45 seconds is due, five minutes is
  // not. Callers that waited for the mutex during a refresh test this afresh, find the new token
  // and send no second request.
  const bool due = !c.has_token() || (c.expiry && *c.expiry - now() <= kRefreshMargin);
  // The outcome is ignored on purpose of the check that follows: if a refresh fails with 45
  // seconds left, the old token is still returned as long as it has not expired.
  if (due && c.has_refresh_token()) refresh_locked(session);
  if (!c.has_token() || c.expired(now())) throw GmailServiceError("Not authenticated");
  return *c.token;
}

GoogleCredentials GmailService::credentials(const AccountContext& account) const {
  if (!account.session) throw GmailServiceError("Not authenticated");
  std::lock_guard lock(account.session->mutex);
  // A copy, so the caller can read it without the lock; later refreshes do not show in it.
  return account.session->credentials;
}

ApiResponse GmailService::api_request(const AccountContext& account, const std::string& method,
                                      const std::string& path, const std::string& json_body) {
  // The session's mutex is held only while the token is fetched, so several requests of one
  // account can run side by side.
  const std::string token = access_token(account);
  const std::string base = config::current().gmail_api_base;
  // Checked before the request is built, as the bearer token must not travel unencrypted to
  // another host.
  if (!config::is_secure_or_loopback_url(base))
    throw GmailServiceError("Gmail API address is neither https nor loopback");
  http::Request request;
  request.method = method;
  request.url = base + path;
  request.timeout_s = 60;
  request.headers.emplace_back("Authorization", "Bearer " + token);
  if (!json_body.empty()) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = json_body;
  }
  http::Result result = http::perform(request);
  // Only a failed transfer throws. An HTTP error such as 404 is returned with its status and body
  // for the caller to judge.
  if (!result.ok()) throw GmailServiceError(result.error);
  return {result.response.status, std::move(result.response.body)};
}

std::optional<std::string> GmailService::active_session_id() const {
  std::lock_guard lock(active_mutex_);
  return active_session_id_;
}

std::string GmailService::active_user_email() const {
  std::lock_guard lock(active_mutex_);
  return active_user_email_;
}

bool GmailService::ready() const {
  std::lock_guard lock(active_mutex_);
  return ready_;
}

void GmailService::reset_for_tests() {
  {
    std::lock_guard lock(sessions_mutex_);
    user_sessions_.clear();
  }
  std::lock_guard lock(active_mutex_);
  active_session_id_.reset();
  active_user_email_.clear();
  ready_ = false;
  const auto& settings = config::current();
  // Goes back to the configured client. This locks client_mutex_ while active_mutex_ is still
  // held, so code holding client_mutex_ must not wait for active_mutex_.
  set_oauth_credentials(settings.gmail_client_id, settings.gmail_client_secret);
}

void GmailService::set_timeouts_for_tests(Timeouts limits) {
  std::lock_guard lock(client_mutex_);
  timeouts_ = limits;
}

GmailService& get_gmail_service() {
  // Built on the first call, in a way that is safe across threads. The constructor reads the
  // configuration, so that should be loaded by then; later changes to the client go through
  // set_oauth_credentials.
  static GmailService service;
  return service;
}

}  // namespace postwarden::gmail
