#pragma once
// Sign-ins waiting for the browser: the pending table (token -> result once
// the landing page or the calendar callback has one), the flow kind of each
// calendar consent and the Gmail session it upgrades. All three live under
// one mutex; every read-then-change is one call, so two requests on the
// worker pool can never both take the same entry.
//
// Also the warm-up of a desktop sign-in start: readiness checks and starts at
// the remote administration service, retried within one deadline. Its clock
// and pause are injected so tests run without waiting.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>

namespace postwarden::signin {

using Json = nlohmann::json;

inline constexpr const char* kCalendarFlowKind = "gmail_calendar";
inline constexpr double kMailOAuthStartupWaitSeconds = 75.0;
inline constexpr double kMailOAuthStartupPollIntervalSeconds = 1.0;

class PendingSignins {
 public:
  // Abandoned sign-ins are never polled: past this many waiting, the oldest
  // is dropped (its poll then answers as for an unknown token).
  static constexpr std::size_t kMaxPending = 100;

  // A new pending token (UUID4) without result.
  std::string create();
  // A new pending token for a calendar consent of `session_id`.
  std::string create_calendar(const std::string& session_id);

  bool contains(const std::string& token) const;
  void remove(const std::string& token);
  // Stores the result when the token is still pending; false otherwise.
  bool store_result(const std::string& token, Json result);

  enum class PollState { Unknown, Pending, Done };
  struct Poll {
    PollState state = PollState::Unknown;
    Json result;  // set for Done; the entry is gone by then
  };
  // Looks the token up and, when it has a result, removes it in the same step.
  Poll take(const std::string& token);

  struct CalendarFlow {
    std::optional<std::string> kind;        // taken out of the route table
    std::optional<std::string> session_id;  // taken out of the session table
  };
  // Takes the flow kind and linked session of `state` out in one step.
  CalendarFlow take_calendar_flow(const std::string& state);

  std::size_t pending_count() const;
  void clear_for_tests();

 private:
  struct Entry {
    std::uint64_t created = 0;  // order of creation
    std::optional<Json> result;
  };
  void make_room();  // mutex_ held

  mutable std::mutex mutex_;
  std::uint64_t created_ = 0;
  std::map<std::string, Entry> pending_;
  std::map<std::string, std::string> route_kind_;
  std::map<std::string, std::string> calendar_sid_;
};

PendingSignins& pending_signins();

// --- Readiness and warm-up ----------------------------------------------------

struct Readiness {
  bool ready = false;
  std::string reason;
  bool retryable = false;  // the probe failed in a way worth retrying
};

// One status probe for "gmail" or "microsoft" with the operator's reason.
Readiness mail_oauth_readiness_detail(const std::string& provider);
// The probe, logging the summary line when not ready.
bool gmail_oauth_ready();
bool microsoft_oauth_ready();

bool is_retryable_admin_start_error(const std::string& text);

struct WarmupClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::duration<double>)> sleep;
};
// Replaces the warm-up's clock and pause ({} restores the real ones).
void set_warmup_clock_for_tests(WarmupClock clock);

// The consent address, or throws http::HttpError (400 not ready, 503 still
// starting or start failure).
std::string start_desktop_oauth_with_warmup(const std::string& pending_token, const std::string& provider,
                                            const std::string& label);

}  // namespace postwarden::signin
