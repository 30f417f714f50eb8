#pragma once
// Loopback stand-in for the remote administration service: the mail
// sign-in status, desktop sign-in start, consent page and one-time pickup,
// attachment analysis, and Google and Microsoft refreshes (which check the
// HS256 refresh credential and then refresh through the fake providers).

#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/fake_google.h"
#include "fakes/fake_microsoft.h"
#include "fakes/fake_server.h"

namespace postwarden::testing {

class FakeAdminBackend : public FakeServer {
 public:
  struct Options {
    std::string secret_key = "test-secret-key";
    std::string bridge_token = "test-bridge-token";
    FakeGoogle* google = nullptr;
    FakeMicrosoft* microsoft = nullptr;
    std::optional<TlsFiles> tls;
  };

  explicit FakeAdminBackend(Options options);
  ~FakeAdminBackend() override;

  // Status booleans.
  void set_status(bool gmail, bool microsoft);
  // Leave expires_in out of refresh answers.
  void set_omit_expires_in(bool omit);
  // The account the consent page signs in for a provider ("gmail" or
  // "microsoft").
  void set_consent_account(const std::string& provider, const std::string& email);

  // The exchange id of the last started sign-in.
  std::string last_exchange_id() const;

 private:
  struct Exchange {
    std::string pending_token;
    std::string provider;
    std::string sidecar_origin;
    bool consented = false;
    Json result;
  };
  bool bridge_ok(const httplib::Request& req) const;
  // The refresh credential's address, or nothing when it does not verify.
  std::optional<std::string> refresh_caller(const httplib::Request& req) const;

  Options options_;
  mutable std::mutex mutex_;
  bool gmail_ = true;
  bool microsoft_ = true;
  bool omit_expires_in_ = false;
  std::map<std::string, std::string> consent_accounts_;
  std::map<std::string, Exchange> exchanges_;
  std::string last_exchange_;
  int counter_ = 0;
};

}  // namespace postwarden::testing
