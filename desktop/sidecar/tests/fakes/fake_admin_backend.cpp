/*
 * Plays the remote side of a desktop mail sign-in and of token refreshes. A sign-in runs in three
 * steps tied by an exchange id: start records the pending token and origin, the consent page
 * obtains tokens from a fake provider and redirects back to that origin, and pickup hands the
 * result over once. Start and pickup require the bridge token, while refreshes require a signed
 * credential naming the account. Exchanges, consent accounts and switches are shared between
 * server threads and the test under one mutex.
 */
#include "fakes/fake_admin_backend.h"

#include <algorithm>
#include <cctype>

namespace postwarden::testing {

// The base class is built first and reads options.tls, and only then are the options moved into
// the member.
FakeAdminBackend::FakeAdminBackend(Options options) : FakeServer(options.tls), options_(std::move(options)) {
  route("GET", "/health", [](const httplib::Request&, httplib::Response& res) { reply_json(res, 200, {{"status", "ok"}}); });

  route("GET", "/api/mail-oauth/status", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex_);
    // bridge_configured depends on the request: it is true only if this caller sent the right
    // bridge token.
    reply_json(res, 200, {{"gmail", gmail_}, {"microsoft", microsoft_}, {"bridge_configured", bridge_ok(req)}});
  });

  route("POST", "/api/mail-oauth/desktop/start", [this](const httplib::Request& req, httplib::Response& res) {
    if (!bridge_ok(req)) return reply_json(res, 401, {{"detail", "Invalid bridge token"}});
    Json body = Json::parse(req.body, nullptr, false);
    // A body that failed to parse is a discarded value, not an object, so it ends here with 422 as
    // well.
    if (!body.is_object() || !body.contains("pending_token") || !body.contains("sidecar_origin"))
      return reply_json(res, 422, {{"detail", "pending_token and sidecar_origin are required"}});
    std::lock_guard lock(mutex_);
    // The counter is raised before use, so the first sign-in is "exchange-1".
    const std::string id = "exchange-" + std::to_string(++counter_);
    exchanges_[id] = Exchange{body.value("pending_token", ""), body.value("provider", "gmail"),
                              body.value("sidecar_origin", ""), false, nullptr};
    last_exchange_ = id;
    reply_json(res, 200, {{"auth_url", base() + "/consent?flow=" + id}});
  });

  route("GET", "/consent", [this](const httplib::Request& req, httplib::Response& res) {
    const std::string id = req.get_param_value("flow");
    std::string provider, origin, email;
    {
      // Copies what is needed and unlocks before the provider calls below, so the lock is not held
      // while tokens are made.
      std::lock_guard lock(mutex_);
      auto it = exchanges_.find(id);
      if (it == exchanges_.end()) return reply_json(res, 404, {{"detail", "Unknown sign-in"}});
      provider = it->second.provider;
      origin = it->second.sidecar_origin;
      // Without a prior set_consent_account for this provider, the address is empty.
      email = consent_accounts_[provider];
    }
    Json result = {{"provider", provider}, {"user_email", email}};
    if (provider == "microsoft" && options_.microsoft) {
      result["token_result"] = options_.microsoft->sign_in(email);
    } else if (options_.google) {
      const std::string refresh = options_.google->add_account(email);
      result["credentials"] = {{"token", options_.google->issue_access_token(email)},
                               {"refresh_token", refresh},
                               {"token_uri", options_.google->token_uri()},
                               {"client_id", options_.google->client_id()},
                               {"scopes", Json::array({"openid", "https://www.googleapis.com/auth/gmail.readonly"})}};
    }
    {
      std::lock_guard lock(mutex_);
      auto& exchange = exchanges_[id];
      // The caller's own token goes back with the result, so that it can tie the pickup to the
      // sign-in it started.
      result["pending_token"] = exchange.pending_token;
      exchange.consented = true;
      // Result and consented flag change under one lock and before the redirect, so a pickup
      // triggered by the redirect finds the exchange complete.
      exchange.result = result;
    }
    res.set_redirect(origin + "/api/auth/oauth-complete?exchange_id=" + id);
  });

  route("POST", "/api/mail-oauth/pickup", [this](const httplib::Request& req, httplib::Response& res) {
    if (!bridge_ok(req)) return reply_json(res, 401, {{"detail", "Invalid bridge token"}});
    Json body = Json::parse(req.body, nullptr, false);
    // A malformed body gives an empty id, which is never stored and so ends in the same 404 as an
    // unknown one.
    const std::string id = body.is_object() ? body.value("exchange_id", "") : "";
    std::lock_guard lock(mutex_);
    auto it = exchanges_.find(id);
    // Unknown, not yet consented and already collected exchanges get the same answer.
    if (it == exchanges_.end() || !it->second.consented)
      return reply_json(res, 404, {{"detail", "Exchange not found or already used"}});
    // Copied first, because erasing the entry ends the life of the result it holds.
    Json result = it->second.result;
    exchanges_.erase(it);  // one pickup only
    reply_json(res, 200, result);
  });

  route("POST", "/api/attachment-ai/analyze", [](const httplib::Request& req, httplib::Response& res) {
    reply_json(res, 200,
               {{"description", "A fake description of " + req.get_header_value("X-File-Name")},
                {"summary", "fake summary"},
                {"transcript", ""},
                {"model_name", "fake-model"},
                {"bytes", req.body.size()}});
  });

  route("POST", "/api/mail-oauth/google/refresh", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = refresh_caller(req);
    if (!caller) return reply_json(res, 401, {{"detail", "Invalid refresh credential"}});
    Json body = Json::parse(req.body, nullptr, false);
    const std::string refresh_token = body.is_object() ? body.value("refresh_token", "") : "";
    if (!options_.google) return reply_json(res, 503, {{"detail", "Google is not configured"}});
    std::string error;
    auto grant = options_.google->refresh(refresh_token, &error);
    // The provider's error code is passed on by itself in "error", and again inside the readable
    // detail.
    if (!grant) return reply_json(res, 400, {{"error", error}, {"detail", "Google refused the refresh: " + error}});
    std::string owner = grant->email;
    std::transform(owner.begin(), owner.end(), owner.begin(), [](unsigned char c) { return std::tolower(c); });
    if (owner != *caller) return reply_json(res, 403, {{"detail", "Refresh token belongs to another account"}});
    Json out = {{"access_token", grant->access_token}, {"token_type", "Bearer"}};
    {
      std::lock_guard lock(mutex_);
      if (!omit_expires_in_) out["expires_in"] = grant->expires_in;
    }
    // Present only if the provider issued a new refresh token; otherwise the caller keeps the one
    // it has.
    if (grant->refresh_token) out["refresh_token"] = *grant->refresh_token;
    reply_json(res, 200, out);
  });

  route("POST", "/api/mail-oauth/microsoft/refresh", [this](const httplib::Request& req, httplib::Response& res) {
    auto caller = refresh_caller(req);
    if (!caller) return reply_json(res, 401, {{"detail", "Invalid refresh credential"}});
    Json body = Json::parse(req.body, nullptr, false);
    const std::string refresh_token = body.is_object() ? body.value("refresh_token", "") : "";
    if (!options_.microsoft) return reply_json(res, 503, {{"detail", "Microsoft is not configured"}});
    int status = 200;
    Json out = options_.microsoft->refresh(refresh_token, &status);
    // The remote service answers the identity platform's reply as it came.
    (void)status;
    reply_json(res, 200, out);
  });

  // Last, so that no request can arrive before its route exists.
  start();
}

// The handlers use the members of this class, so the server has to stop before those are
// destroyed.
FakeAdminBackend::~FakeAdminBackend() { stop(); }

// An empty configured token refuses everyone. Without that test, a request lacking the header
// would match, since a missing header reads as an empty string.
bool FakeAdminBackend::bridge_ok(const httplib::Request& req) const {
  return !options_.bridge_token.empty() && req.get_header_value("X-Mail-OAuth-Bridge") == options_.bridge_token;
}

// Takes the bearer token, checks its signature with the shared key and then its claims; each check
// that fails gives nothing, which the refresh routes turn into 401.
std::optional<std::string> FakeAdminBackend::refresh_caller(const httplib::Request& req) const {
  auto token = bearer_of(req);
  if (!token) return std::nullopt;
  auto claims = verify_hs256_independently(*token, options_.secret_key);
  if (!claims || !(*claims)["user_email"].is_string()) return std::nullopt;
  std::string email = (*claims)["user_email"].get<std::string>();
  std::string canonical = email;
  std::transform(canonical.begin(), canonical.end(), canonical.begin(), [](unsigned char c) { return std::tolower(c); });
  if (email != canonical || email.empty() || email.front() == ' ' || email.back() == ' ') return std::nullopt;
  // The lifetime must be exactly 300 seconds: with iat 1000, exp 1300 passes and 1301 does not.
  if (!(*claims)["iat"].is_number() || (*claims)["exp"].get<long long>() - (*claims)["iat"].get<long long>() != 300)
    return std::nullopt;
  return email;
}

// Both flags change under one lock, so a status request never sees half of the change.
void FakeAdminBackend::set_status(bool gmail, bool microsoft) {
  std::lock_guard lock(mutex_);
  gmail_ = gmail;
  microsoft_ = microsoft;
}

void FakeAdminBackend::set_omit_expires_in(bool omit) {
  std::lock_guard lock(mutex_);
  omit_expires_in_ = omit;
}

// Read when the consent page is opened, so it may also be called after a sign-in has started.
void FakeAdminBackend::set_consent_account(const std::string& provider, const std::string& email) {
  std::lock_guard lock(mutex_);
  consent_accounts_[provider] = email;
}

// Empty until a sign-in has been started; later starts replace the value, and a pickup does not
// clear it.
std::string FakeAdminBackend::last_exchange_id() const {
  std::lock_guard lock(mutex_);
  return last_exchange_;
}

}  // namespace postwarden::testing
