/*
 * Answers OAuth token requests and the Gmail profile call from in-memory maps that tests fill
 * through the public methods. A code or refresh token leads to an email, the email to its
 * account's scopes, and an issued access token carries both until it expires. Handlers run on
 * server threads while tests call the same methods, so mutex_ guards the maps, the counter and the
 * rotation flag. Methods that touch this state lock it themselves and it is not recursive, so
 * their callers must not hold it.
 */
#include "fakes/fake_google.h"

namespace postwarden::testing {
namespace {

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : " ") + item;
  return out;
}

}  // namespace

FakeGoogle::FakeGoogle(std::string client_id, std::string client_secret)
    : client_id_(std::move(client_id)), client_secret_(std::move(client_secret)) {
  route("POST", "/token", [this](const httplib::Request& req, httplib::Response& res) {
    if (req.get_param_value("client_id") != client_id_ || req.get_param_value("client_secret") != client_secret_) {
      reply_json(res, 401, {{"error", "invalid_client"}, {"error_description", "The OAuth client was not found."}});
      return;
    }
    const std::string grant_type = req.get_param_value("grant_type");
    std::optional<Grant> grant;
    std::string error = "unsupported_grant_type";
    if (grant_type == "refresh_token") {
      grant = refresh(req.get_param_value("refresh_token"), &error);
    } else if (grant_type == "authorization_code") {
      std::string email;
      {
        // The lock ends with this block because add_account and issue_access_token below take it
        // again. Erasing the code here makes a second exchange of it fail with invalid_grant.
        std::lock_guard lock(mutex_);
        auto it = codes_.find(req.get_param_value("code"));
        if (it != codes_.end()) {
          email = it->second;
          codes_.erase(it);
        }
      }
      if (email.empty()) {
        error = "invalid_grant";
      } else {
        Grant g;
        g.email = email;
        // Must precede issue_access_token, which copies the account's scopes into the token. It
        // also resets an existing account to the default scopes.
        g.refresh_token = add_account(email);
        g.access_token = issue_access_token(email);
        grant = g;
      }
    }
    if (!grant) {
      reply_json(res, 400, {{"error", error}, {"error_description", "Bad Request"}});
      return;
    }
    Json body = {{"access_token", grant->access_token},
                 {"expires_in", grant->expires_in},
                 {"scope", join(grant->scopes)},
                 {"token_type", "Bearer"}};
    // A refresh without rotation yields no new refresh token, and the field is then left out
    // rather than sent as null.
    if (grant->refresh_token) body["refresh_token"] = *grant->refresh_token;
    reply_json(res, 200, body);
  });
  route("GET", "/gmail/v1/users/me/profile", [this](const httplib::Request& req, httplib::Response& res) {
    auto token = bearer_of(req);
    auto email = token ? account_of(*token) : std::nullopt;
    if (!email) {
      reply_json(res, 401, {{"error", {{"code", 401}, {"message", "Request had invalid authentication credentials."},
                                       {"status", "UNAUTHENTICATED"}}}});
      return;
    }
    reply_json(res, 200, {{"emailAddress", *email}, {"messagesTotal", 0}, {"threadsTotal", 0}, {"historyId", "1"}});
  });
  start();
}

// Joins the server thread while the maps and mutex_ used by the handlers still exist; the base
// destructor would do so only after they are gone.
FakeGoogle::~FakeGoogle() { stop(); }

std::string FakeGoogle::add_account(const std::string& email, std::vector<std::string> scopes) {
  std::lock_guard lock(mutex_);
  if (scopes.empty())
    scopes = {"openid", "https://www.googleapis.com/auth/gmail.readonly", "https://www.googleapis.com/auth/gmail.send",
              "https://www.googleapis.com/auth/gmail.modify", "https://www.googleapis.com/auth/userinfo.email",
              "https://www.googleapis.com/auth/userinfo.profile"};
  // Replaces the scopes of an account that already exists, while access tokens issued earlier keep
  // their own copy.
  accounts_[email].scopes = scopes;
  const std::string token = "g-refresh-" + std::to_string(++counter_) + "-" + email;
  refresh_tokens_[token] = email;
  return token;
}

// The expiry is fixed at issue, so a ttl of zero or less gives a token that has already expired.
// An email without an account gets one with no scopes.
std::string FakeGoogle::issue_access_token(const std::string& email, std::chrono::seconds ttl) {
  std::lock_guard lock(mutex_);
  const std::string token = "g-access-" + std::to_string(++counter_) + "-" + email;
  access_tokens_[token] = Token{email, std::chrono::system_clock::now() + ttl, accounts_[email].scopes};
  return token;
}

// Access tokens obtained earlier through this refresh token stay valid until their own expiry.
void FakeGoogle::revoke(const std::string& refresh_token) {
  std::lock_guard lock(mutex_);
  refresh_tokens_.erase(refresh_token);
}

void FakeGoogle::expire_access_token(const std::string& access_token) {
  std::lock_guard lock(mutex_);
  if (auto it = access_tokens_.find(access_token); it != access_tokens_.end())
    it->second.expiry = std::chrono::system_clock::now() - std::chrono::seconds(1);
}

std::string FakeGoogle::add_code(const std::string& email) {
  std::lock_guard lock(mutex_);
  const std::string code = "g-code-" + std::to_string(++counter_);
  codes_[code] = email;
  return code;
}

void FakeGoogle::set_rotate_refresh_tokens(bool rotate) {
  std::lock_guard lock(mutex_);
  rotate_ = rotate;
}

// Locks in separate short steps because issue_access_token, add_account and revoke each take
// mutex_. The rotation flag is read together with the token, so a change during the call affects
// only later refreshes.
std::optional<FakeGoogle::Grant> FakeGoogle::refresh(const std::string& refresh_token, std::string* error) {
  std::string email;
  bool rotate;
  {
    std::lock_guard lock(mutex_);
    auto it = refresh_tokens_.find(refresh_token);
    if (it == refresh_tokens_.end()) {
      *error = "invalid_grant";
      return std::nullopt;
    }
    email = it->second;
    rotate = rotate_;
  }
  Grant grant;
  grant.email = email;
  grant.access_token = issue_access_token(email);
  {
    std::lock_guard lock(mutex_);
    grant.scopes = accounts_[email].scopes;
  }
  if (rotate) {
    // Passing the current scopes keeps them, but an empty list would make add_account substitute
    // its defaults. The old token is then revoked, so using it again gives invalid_grant.
    grant.refresh_token = add_account(email, grant.scopes);
    revoke(refresh_token);
  }
  return grant;
}

std::optional<std::string> FakeGoogle::account_of(const std::string& access_token) const {
  std::lock_guard lock(mutex_);
  auto it = access_tokens_.find(access_token);
  if (it == access_tokens_.end() || std::chrono::system_clock::now() >= it->second.expiry) return std::nullopt;
  return it->second.email;
}

}  // namespace postwarden::testing
