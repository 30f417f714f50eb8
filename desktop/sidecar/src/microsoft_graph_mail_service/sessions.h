#pragma once
// Sessions of Microsoft accounts: the token response as received, kept in
// memory and in auth_sessions (its tokens in the system credential store).

#include <chrono>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace postwarden::graph {

using Json = nlohmann::json;
using TimePoint = std::chrono::system_clock::time_point;

inline constexpr const char* kProvider = "outlook_graph";

struct GraphSession {
  std::string session_id;
  std::string user_email;
  TimePoint created_at;

  // Guards last_accessed, token_result and removed; held across a refresh.
  mutable std::mutex mutex;
  TimePoint last_accessed;
  Json token_result = Json::object();  // at least access_token; usually refresh_token, expires_in
  bool removed = false;                 // set on removal; a late refresh then writes nothing

  std::string access_token_locked() const;
  std::string refresh_token_locked() const;
};

// The account one request works on.
struct AccountContext {
  std::string session_id;
  std::string user_email;
  std::shared_ptr<GraphSession> session;
};

// ok / refused (no session or token, grant revoked, interaction required) /
// unavailable (network, remote failure, client misconfigured, store).
enum class Activation { Ok, Refused, Unavailable };

struct ActivationResult {
  Activation outcome = Activation::Refused;
  std::optional<AccountContext> context;
  explicit operator bool() const { return outcome == Activation::Ok; }
};

// {non-secret part, secret part (access_token, refresh_token, id_token)}.
std::pair<Json, Json> split_token_secrets(const Json& token_result);

}  // namespace postwarden::graph
