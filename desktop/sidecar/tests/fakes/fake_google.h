#pragma once
// Loopback stand-in for Google's token endpoint and the Gmail API: accounts
// with refresh tokens, access tokens with scopes and expiry, revocation.

#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fakes/fake_server.h"

namespace postwarden::testing {

class FakeGoogle : public FakeServer {
 public:
  struct Grant {
    std::string access_token;
    std::optional<std::string> refresh_token;  // when rotating
    long expires_in = 3599;
    std::string email;
    std::vector<std::string> scopes;
  };

  explicit FakeGoogle(std::string client_id = "google-test-client",
                      std::string client_secret = "google-test-secret");
  ~FakeGoogle() override;

  std::string token_uri() const { return base() + "/token"; }
  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }

  // A new account; returns its refresh token.
  std::string add_account(const std::string& email, std::vector<std::string> scopes = {});
  // A new access token of an account, living `ttl`.
  std::string issue_access_token(const std::string& email, std::chrono::seconds ttl = std::chrono::seconds(3600));
  void revoke(const std::string& refresh_token);
  void expire_access_token(const std::string& access_token);
  // A one-time authorization code of an account.
  std::string add_code(const std::string& email);
  // New refresh tokens with each refresh.
  void set_rotate_refresh_tokens(bool rotate);

  // The refresh grant as the token endpoint runs it ("invalid_grant" in
  // *error when the token is unknown or revoked).
  std::optional<Grant> refresh(const std::string& refresh_token, std::string* error);
  // The account of a known, unexpired access token.
  std::optional<std::string> account_of(const std::string& access_token) const;

 private:
  struct Token {
    std::string email;
    std::chrono::system_clock::time_point expiry;
    std::vector<std::string> scopes;
  };
  struct Account {
    std::vector<std::string> scopes;
  };

  std::string client_id_;
  std::string client_secret_;
  mutable std::mutex mutex_;
  std::map<std::string, Account> accounts_;
  std::map<std::string, std::string> refresh_tokens_;  // token -> email
  std::map<std::string, Token> access_tokens_;
  std::map<std::string, std::string> codes_;
  bool rotate_ = false;
  int counter_ = 0;
};

}  // namespace postwarden::testing
