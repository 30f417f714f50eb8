#pragma once
// The Microsoft Graph client: sessions, token refresh (own confidential
// client, else the remote administration service), the request operation
// with one refresh and retry on 401, and page tokens.

#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "microsoft_graph_mail_service/sessions.h"

namespace postwarden::graph {

inline constexpr const char* kGraphScopes[] = {"offline_access", "User.Read", "Mail.ReadWrite", "Mail.Send",
                                               "Calendars.ReadWrite"};
inline constexpr int kDefaultMailboxPageSize = 25;
inline constexpr const char* kBootstrapPreviewFolders[] = {"inbox", "sent", "drafts", "starred", "unread", "spam"};
inline constexpr double kRequestTimeoutSeconds = 120;

// Time limits of the client's own HTTP calls.
struct Timeouts {
  double refresh_s = 30;                      // a refresh grant at the identity platform
  double request_s = kRequestTimeoutSeconds;  // every Graph call of the mailbox operations
};

class MicrosoftGraphMailError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct GraphResponse {
  long status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// GRAPH_BASE: the configured Graph v1.0 base address.
std::string graph_base();
// "offline_access User.Read ..." as sent with a refresh grant.
std::string graph_scope_text();

// Page tokens: the next link as unpadded URL-safe Base64. decode gives
// nothing for an empty or broken token, and for a link whose scheme, host
// and port differ from GRAPH_BASE or whose path is not below its path.
std::optional<std::string> encode_page(const std::optional<std::string>& link);
std::optional<std::string> decode_page(const std::string& token);
// Whether a link lies below GRAPH_BASE (the check decode_page makes).
bool link_within_graph_base(const std::string& link);

class MicrosoftGraphMailService {
 public:
  static constexpr bool is_available() { return true; }
  bool is_configured() const;

  // A new session (UUID4 id), persisted at once. Throws
  // credential_store::Unavailable (nothing written).
  std::string create_user_session(const std::string& user_email, const Json& token_result);
  // From memory, else restored from its row; store failures propagate.
  std::shared_ptr<GraphSession> get_user_session(const std::string& session_id);
  void remove_user_session(const std::string& session_id);
  ActivationResult authenticate_user(const std::string& session_id);

  // A new access token for the account's session (single-flight per session).
  Activation refresh_tokens(const AccountContext& account);

  // One Graph call with the account's token: `path_or_link` is a path below
  // GRAPH_BASE or an absolute link already checked by decode_page. A 401 is
  // followed by one refresh and one retry; the second answer is returned
  // whatever its status. Throws MicrosoftGraphMailError ("Not authenticated",
  // transport failures).
  GraphResponse graph_request(const AccountContext& account, const std::string& method,
                              const std::string& path_or_link,
                              const std::vector<std::pair<std::string, std::string>>& query = {},
                              const std::optional<Json>& json_body = std::nullopt,
                              const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

  // Local sign-in (no route starts it; accounts sign in through the remote
  // service): the consent address of an authorization-code flow with PKCE,
  // kept under `state`, and its completion. Both throw
  // MicrosoftGraphMailError with the user-facing text.
  std::string get_auth_url(const std::string& state);
  // {success, user_email, user_name, token_result}; no session is created.
  Json authenticate_with_code(const std::string& code, const std::string& state);

  // The account activated last.
  std::optional<std::string> active_session_id() const;

  // Test seam: forget the in-memory sessions, as after a restart.
  void reset_for_tests();
  // Test seam: shorter limits, read when each request is built.
  void set_timeouts_for_tests(Timeouts limits);

 private:
  Activation refresh_locked(GraphSession& session);
  void save_session_locked(const GraphSession& session);
  std::shared_ptr<GraphSession> load_session_from_db(const std::string& session_id);
  GraphResponse send(const std::string& method, const std::string& url, const std::string& token,
                     const std::optional<Json>& json_body, double timeout_s = kRequestTimeoutSeconds,
                     const std::vector<std::pair<std::string, std::string>>& extra_headers = {});

  struct PendingFlow {
    std::string redirect_uri;
    std::string code_verifier;
  };
  std::mutex flows_mutex_;
  std::map<std::string, PendingFlow> pending_flows_;
  // States in the order their flows began: only the newest flows are kept,
  // so consents nobody finishes do not pile up.
  static constexpr std::size_t kMaxPendingFlows = 100;
  std::deque<std::string> flow_order_;

  mutable std::mutex sessions_mutex_;
  std::unordered_map<std::string, std::shared_ptr<GraphSession>> user_sessions_;

  mutable std::mutex active_mutex_;
  std::optional<std::string> active_session_id_;

  mutable std::mutex timeouts_mutex_;
  Timeouts timeouts_;
  Timeouts timeouts() const;
};

MicrosoftGraphMailService& get_microsoft_graph_mail_service();

}  // namespace postwarden::graph
