/*
 * Plays the Microsoft token endpoint and the Graph profile call, with tokens held in maps from
 * token to email. A sign-in or code exchange creates a refresh token and an access token, a
 * refresh trades the former for a new access token, and /v1.0/me resolves that token back to its
 * email. Access tokens carry a validity flag instead of a time, so they expire only when a test
 * says so. Requests and tests share this state under mutex_.
 */
#include "fakes/fake_microsoft.h"

namespace postwarden::testing {

FakeMicrosoft::FakeMicrosoft(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
  route("POST", "/common/oauth2/v2.0/token", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("client_id") != client_id_ || req.get_param_value("client_secret") != client_secret_) {
      reply_json(res, 401,
                 {{"error", "invalid_client"}, {"error_description", "AADSTS7000215: Invalid client secret provided."}});
      return;
    }
    if (req.get_param_value("grant_type") == "authorization_code") {
      std::string email;
      {
        // Released before sign_in below, which locks mutex_ itself.
        std::lock_guard lock(mutex_);
        auto it = codes_.find(req.get_param_value("code"));
        if (it != codes_.end()) {
          email = it->second;
          codes_.erase(it);
        }
      }
      // The verifier only has to be present; its value is not compared with anything. The code is
      // already erased at this point, so an exchange refused for a missing verifier still uses it
      // up.
      if (email.empty() || req.get_param_value("code_verifier").empty()) {
        reply_json(res, 400, {{"error", "invalid_grant"},
                              {"error_description", "AADSTS70008: The provided authorization code is invalid."}});
        return;
      }
      reply_json(res, 200, sign_in(email));
      return;
    }
    if (req.get_param_value("grant_type") != "refresh_token") {
      reply_json(res, 400, {{"error", "unsupported_grant_type"}, {"error_description", "unsupported"}});
      return;
    }
    int status = 200;
    Json body = refresh(req.get_param_value("refresh_token"), &status);
    // Echoes the requested scope, in error bodies as well; it is an empty string when the request
    // names none.
    body["scope"] = req.get_param_value("scope");
    reply_json(res, status, body);
  });
  route("GET", "/v1.0/me", [this](const httplib::Request& req, httplib::Response& res) {
    auto token = bearer_of(req);
    auto email = token ? account_of(*token) : std::nullopt;
    if (!email) {
      reply_json(res, 401, {{"error", {{"code", "InvalidAuthenticationToken"}, {"message", "Access token has expired."}}}});
      return;
    }
    reply_json(res, 200, {{"id", "id-" + *email}, {"displayName", "User " + *email}, {"mail", *email},
                          {"userPrincipalName", *email}});
  });
  start();
}

// Must happen here rather than in the base destructor, since running handlers still use this
// class's maps and mutex_.
FakeMicrosoft::~FakeMicrosoft() { stop(); }

// The caller must hold mutex_, as sign_in and refresh do; locking here would deadlock them.
std::string FakeMicrosoft::issue_access_locked(const std::string& email) {
  const std::string token = "ms-access-" + std::to_string(++counter_) + "-" + email;
  access_tokens_[token] = {email, true};
  return token;
}

// Braced lists evaluate left to right, so the access token advances the counter before id_token
// reads it. The first sign-in on a new fake gives ms-refresh-1-, ms-access-2- (each followed by
// the email) and ms-id-2.
Json FakeMicrosoft::sign_in(const std::string& email) {
  std::lock_guard lock(mutex_);
  const std::string refresh = "ms-refresh-" + std::to_string(++counter_) + "-" + email;
  refresh_tokens_[refresh] = email;
  return {{"token_type", "Bearer"},
          {"scope", "offline_access User.Read Mail.ReadWrite Mail.Send Calendars.ReadWrite"},
          {"expires_in", 3599},
          {"ext_expires_in", 3599},
          {"access_token", issue_access_locked(email)},
          {"refresh_token", refresh},
          {"id_token", "ms-id-" + std::to_string(counter_)}};
}

void FakeMicrosoft::expire_access_token(const std::string& access_token) {
  std::lock_guard lock(mutex_);
  if (auto it = access_tokens_.find(access_token); it != access_tokens_.end()) it->second.second = false;
}

// Only tokens issued so far are affected; a later refresh or sign-in yields a valid one again.
void FakeMicrosoft::expire_all_access_tokens(const std::string& email) {
  std::lock_guard lock(mutex_);
  for (auto& [token, entry] : access_tokens_)
    if (entry.first == email) entry.second = false;
}

void FakeMicrosoft::revoke(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  refresh_tokens_.erase(refresh_token);
}

// The map serves as a set, so the stored "1" is never read. No method takes a token out again, and
// it need not be a known refresh token.
void FakeMicrosoft::require_interaction(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  interaction_[refresh_token] = "1";
}

std::string FakeMicrosoft::add_code(const std::string& email) {
  std::lock_guard lock(mutex_);
  const std::string code = "ms-code-" + std::to_string(++counter_);
  codes_[code] = email;
  return code;
}

// Passing false leaves refresh_token out of refresh answers, so the client has to keep the one it
// used. Rotation is on by default.
void FakeMicrosoft::set_rotate_refresh_tokens(bool rotate) {
  std::lock_guard lock(mutex_);
  rotate_ = rotate;
}

// Holds the lock for the whole exchange, which works because the access token comes from the
// _locked helper. Each path sets *status.
Json FakeMicrosoft::refresh(const std::string& refresh_token, int* status) {
  std::lock_guard lock(mutex_);
  // Checked first, so a token that is both marked and revoked reports interaction_required, not
  // invalid_grant.
  if (interaction_.count(refresh_token)) {
    *status = 400;
    return {{"error", "interaction_required"}, {"error_description", "AADSTS50076: MFA required."}};
  }
  auto it = refresh_tokens_.find(refresh_token);
  if (it == refresh_tokens_.end()) {
    *status = 400;
    return {{"error", "invalid_grant"}, {"error_description", "AADSTS70000: The refresh token was revoked."}};
  }
  const std::string email = it->second;
  *status = 200;
  Json body = {{"token_type", "Bearer"}, {"expires_in", 3599}, {"access_token", issue_access_locked(email)}};
  // Rotation adds a token without removing the old one; both keep working until revoke is called
  // on them.
  if (rotate_) {
    const std::string next = "ms-refresh-" + std::to_string(++counter_) + "-" + email;
    refresh_tokens_[next] = email;
    body["refresh_token"] = next;
  }
  return body;
}

std::optional<std::string> FakeMicrosoft::account_of(const std::string& access_token) const {
  std::lock_guard lock(mutex_);
  auto it = access_tokens_.find(access_token);
  if (it == access_tokens_.end() || !it->second.second) return std::nullopt;
  return it->second.first;
}

}  // namespace postwarden::testing
