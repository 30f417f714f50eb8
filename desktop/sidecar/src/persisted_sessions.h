#pragma once
// Persisted sessions: validation of stored rows before use, restore of the
// newest usable one, the restore block after a logout, disconnection through
// the provider's client and the purge of all local mail state.
//
// A row is deleted only when its account is definitely unusable (no data, no
// credentials or password, a refresh the provider refused). When the
// decision cannot be made now (network, remote failure, a locked credential
// store) the row is kept and reported as unavailable with the reason.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "db/store.h"
#include "mail_dispatch.h"

namespace postwarden::persisted_sessions {

using Json = nlohmann::json;

inline constexpr const char* AUTO_RESTORE_BLOCK_KEY = "auth.auto_restore_blocked";

struct ValidatedSession {
  std::string session_id;
  std::string user_email;
  std::string provider;
  std::string created_at;
  std::string updated_at;
  Json session_data = Json::object();
  std::optional<gmail::AccountContext> gmail;
  std::optional<graph::AccountContext> graph;
  // Set when the account could not be activated now; the row is kept.
  std::optional<std::string> unavailable;

  mail_dispatch::SessionHandle handle() const;
};

// Nothing for no row or a row that failed (deleted); an unavailable session
// is returned with `unavailable` set.
std::optional<ValidatedSession> validate_persisted_session_record(const std::optional<db::PersistedSession>& row);
// The newest `limit` rows validated in order; usable ones, plus unavailable
// ones when asked.
std::vector<ValidatedSession> list_valid_persisted_sessions(int limit = 20, bool include_unavailable = false);

struct RestoredSession {
  std::string session_id;
  std::string user_email;
  std::string provider;
};
std::optional<RestoredSession> restore_persisted_session();

bool is_auto_restore_blocked();
void set_auto_restore_blocked(bool blocked);

void disconnect_session(const std::string& session_id, const std::string& provider);
void purge_all_local_mail_state();

}  // namespace postwarden::persisted_sessions
