#pragma once
// Loopback stand-in for the Microsoft identity platform's token endpoint
// (authority "<base>/common") and Graph v1.0 ("<base>/v1.0").

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/fake_server.h"

namespace postwarden::testing {

class FakeMicrosoft : public FakeServer {
 public:
  explicit FakeMicrosoft(std::string client_id = "ms-test-client", std::string client_secret = "ms-test-secret");
  ~FakeMicrosoft() override;

  std::string authority() const { return base() + "/common"; }
  std::string graph_base() const { return base() + "/v1.0"; }
  const std::string& client_id() const { return client_id_; }
  const std::string& client_secret() const { return client_secret_; }

  // A token response {access_token, refresh_token, expires_in, ...} of a
  // new sign-in of the account.
  Json sign_in(const std::string& email);
  void expire_access_token(const std::string& access_token);
  // Makes every access token of the account answer 401.
  void expire_all_access_tokens(const std::string& email);
  void revoke(const std::string& refresh_token);
  // The refresh token then answers 400 interaction_required.
  void require_interaction(const std::string& refresh_token);
  // A one-time authorization code of a new sign-in of the account.
  std::string add_code(const std::string& email);
  // Send no new refresh token with refreshes.
  void set_rotate_refresh_tokens(bool rotate);

  // The refresh grant: a token response, or an error response.
  Json refresh(const std::string& refresh_token, int* status);
  std::optional<std::string> account_of(const std::string& access_token) const;

 private:
  std::string issue_access_locked(const std::string& email);

  std::string client_id_;
  std::string client_secret_;
  mutable std::mutex mutex_;
  std::map<std::string, std::string> refresh_tokens_;  // -> email
  std::map<std::string, std::string> interaction_;
  std::map<std::string, std::string> codes_;  // -> email     // refresh tokens needing interaction
  std::map<std::string, std::pair<std::string, bool>> access_tokens_;  // -> email, valid
  bool rotate_ = true;
  int counter_ = 0;
};

}  // namespace postwarden::testing
