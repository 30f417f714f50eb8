#pragma once
// The Gmail client's sessions: created from OAuth credentials, persisted
// (secrets in the system credential store, the rest in auth_sessions),
// restored on first use, refreshed and activated per request.
//
// Every request works on its own account: authenticate_user hands back an
// AccountContext, and each later call reads that session's current token
// (refreshing it first when it is about to expire). A per-session mutex
// makes refreshes single-flight; other accounts never wait on it. The client
// still records the account activated last, for the status route.

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>

#include "gmail_api_service/credentials.h"

namespace postwarden::gmail {

class GmailServiceError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GmailSession {
  std::string session_id;
  std::string user_email;
  TimePoint created_at;

  // Guards last_accessed, credentials and removed; held across a refresh.
  mutable std::mutex mutex;
  TimePoint last_accessed;
  GoogleCredentials credentials;
  bool removed = false;  // set by remove_user_session; a late refresh then writes nothing
};

// The account one request works on.
struct AccountContext {
  std::string session_id;
  std::string user_email;
  std::shared_ptr<GmailSession> session;
};

// ok / refused (the account cannot be used: no session, no credentials,
// expired without refresh token, grant revoked) / unavailable (could not be
// decided now: network, remote failure, credential store). Both are answered
// 401 by the routes; only a refused account may be dropped.
enum class Activation { Ok, Refused, Unavailable };

struct ActivationResult {
  Activation outcome = Activation::Refused;
  std::optional<AccountContext> context;
  explicit operator bool() const { return outcome == Activation::Ok; }
};

// Time limits of the client's own HTTP calls.
struct Timeouts {
  double refresh_s = 30;  // a refresh grant at the token endpoint
};

struct ApiResponse {
  long status = 0;
  std::string body;
};

class GmailService {
 public:
  GmailService();

  // The Google API facilities are part of every build.
  static constexpr bool is_available() { return true; }
  bool is_configured() const;
  // Replaces the Google client id and secret until the process ends.
  void set_oauth_credentials(const std::string& client_id, const std::string& client_secret);
  OAuthClient oauth_client() const;

  // A new session (UUID4 id), persisted at once; not made active. Throws
  // credential_store::Unavailable (nothing written) when the secrets cannot
  // be stored.
  std::string create_user_session(const std::string& user_email, const GoogleCredentials& credentials);

  // From memory, else restored from its row. Store failures (SQLite, an
  // unavailable credential store) propagate; they are never "no session".
  std::shared_ptr<GmailSession> get_user_session(const std::string& session_id);

  // Makes the session the request's account, refreshing expired credentials.
  ActivationResult authenticate_user(const std::string& session_id);

  // Forgets the session, deletes its row and its credential-store item.
  void remove_user_session(const std::string& session_id);

  // Changes a session's credentials under its lock and persists them
  // (calendar permission upgrade). Throws GmailServiceError for a removed session.
  void update_credentials(const std::shared_ptr<GmailSession>& session,
                          const std::function<void(GoogleCredentials&)>& change);

  // The account's current access token, refreshed first when it expires
  // within a minute. Throws GmailServiceError "Not authenticated".
  std::string access_token(const AccountContext& account);
  // A copy of the account's credentials.
  GoogleCredentials credentials(const AccountContext& account) const;

  // One call of the Gmail REST API (path below the API base, e.g.
  // "/gmail/v1/users/me/profile") with the account's token.
  ApiResponse api_request(const AccountContext& account, const std::string& method, const std::string& path,
                          const std::string& json_body = {});

  // The account activated last (status route).
  std::optional<std::string> active_session_id() const;
  std::string active_user_email() const;
  bool ready() const;

  // Test seam: forget every in-memory session and the last active account,
  // as after a restart.
  void reset_for_tests();
  // Test seam: shorter limits, read when each request is built.
  void set_timeouts_for_tests(Timeouts limits);

 private:
  Activation refresh_locked(GmailSession& session);
  void save_session_locked(const GmailSession& session);
  std::shared_ptr<GmailSession> load_session_from_db(const std::string& session_id);
  std::shared_ptr<GmailSession> read_session_row(const std::string& session_id);
  TimePoint now() const { return std::chrono::system_clock::now(); }

  mutable std::mutex client_mutex_;
  OAuthClient client_;
  Timeouts timeouts_;  // under client_mutex_

  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::string, std::shared_ptr<GmailSession>> user_sessions_;

  mutable std::mutex active_mutex_;
  std::optional<std::string> active_session_id_;
  std::string active_user_email_;
  bool ready_ = false;
};

// The process-wide client.
GmailService& get_gmail_service();

// A new random UUID4 text.
std::string new_session_id();

}  // namespace postwarden::gmail
