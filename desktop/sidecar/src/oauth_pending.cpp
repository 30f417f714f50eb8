/*
 * Keeps the sign-ins that wait for a result and starts desktop OAuth through the admin backend. A
 * token from create stays in an in-memory table until store_result fills its entry and take hands
 * the result over once; calendar flows add two side maps under the same token, and one mutex
 * guards all of it. mail_oauth_readiness_detail turns the backend's status, or the failure to get
 * it, into a ready flag, a reason and a retry hint. start_desktop_oauth_with_warmup polls that
 * until ready, then tries the start call, both against a single deadline.
 */
#include "oauth_pending.h"

#include <algorithm>
#include <cctype>
#include <thread>

#include "admin_backend_client.h"
#include "config/config.h"
#include "http/frame.h"
#include "logging/logging.h"
#include "mail_records.h"

namespace postwarden::signin {
namespace {

constexpr const char* kLogger = "auth";

// The lambda takes unsigned char because tolower is undefined for negative char values, which
// bytes above 127 can be.
std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

bool contains_any(const std::string& text, std::initializer_list<const char*> needles) {
  return std::any_of(needles.begin(), needles.end(),
                     [&](const char* needle) { return text.find(needle) != std::string::npos; });
}

std::string host_of(const std::string& url) {
  std::size_t start = url.find("://");
  start = start == std::string::npos ? 0 : start + 3;
  std::size_t end = url.find_first_of(":/?#", start);
  return url.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

std::mutex g_clock_mutex;
WarmupClock g_clock;

// Returns a copy with real time functions put in where none are set. Callers wait on the copy, so
// g_clock_mutex isn't held during a sleep and a start keeps one clock throughout.
WarmupClock current_clock() {
  std::lock_guard lock(g_clock_mutex);
  WarmupClock clock = g_clock;
  if (!clock.now) clock.now = [] { return std::chrono::steady_clock::now(); };
  if (!clock.sleep) clock.sleep = [](std::chrono::duration<double> d) { std::this_thread::sleep_for(d); };
  return clock;
}

// A missing key, null, 1 or the string "true" all count as false; only a JSON true passes.
bool flag_of(const Json& status, const char* key) {
  auto it = status.find(key);
  return it != status.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

// --- Pending table -------------------------------------------------------------

std::string PendingSignins::create() {
  std::string token = new_uuid4();
  std::lock_guard lock(mutex_);
  // Room is made before the insert, so the table never holds more than kMaxPending entries
  // afterwards.
  make_room();
  // The counter gives each entry a higher number than those before it; make_room finds the oldest
  // by that and not by a clock.
  pending_.emplace(token, Entry{++created_, std::nullopt});
  return token;
}

// Like create, but also notes the flow kind and the session under the token. All three maps are
// written under one lock, so no other thread sees a calendar token without its session.
std::string PendingSignins::create_calendar(const std::string& session_id) {
  std::string token = new_uuid4();
  std::lock_guard lock(mutex_);
  make_room();
  pending_.emplace(token, Entry{++created_, std::nullopt});
  route_kind_[token] = kCalendarFlowKind;
  calendar_sid_[token] = session_id;
  return token;
}

// The caller must hold mutex_. If kMaxPending were 3 and 3 entries waited, the one with the lowest
// number would go, leaving 2 and space for the new one. A dropped token is afterwards unknown to
// store_result and take.
void PendingSignins::make_room() {
  while (pending_.size() >= kMaxPending) {
    auto oldest = std::min_element(pending_.begin(), pending_.end(),
                                   [](const auto& a, const auto& b) { return a.second.created < b.second.created; });
    // The side maps go first: oldest->first lives in the pending_ entry and is gone once that is
    // erased.
    route_kind_.erase(oldest->first);
    calendar_sid_.erase(oldest->first);
    pending_.erase(oldest);
    log::warning(kLogger, "Dropped the oldest pending sign-in: more than " + std::to_string(kMaxPending - 1) +
                              " were waiting");
  }
}

// The answer can be outdated as soon as the lock is released; to deliver a result, rely on the
// return value of store_result.
bool PendingSignins::contains(const std::string& token) const {
  std::lock_guard lock(mutex_);
  return pending_.count(token) > 0;
}

void PendingSignins::remove(const std::string& token) {
  std::lock_guard lock(mutex_);
  pending_.erase(token);
  route_kind_.erase(token);
  calendar_sid_.erase(token);
}

// Returns false and discards the result when the token is unknown, for instance removed, dropped
// for space or already taken. A second result stored before the take replaces the first.
bool PendingSignins::store_result(const std::string& token, Json result) {
  std::lock_guard lock(mutex_);
  auto it = pending_.find(token);
  if (it == pending_.end()) return false;
  it->second.result = std::move(result);
  return true;
}

// An unknown token gives a default Poll and a waiting one gives Pending and stays in the table.
// Done is given once: the entry is erased with it, so a later poll finds the token unknown.
PendingSignins::Poll PendingSignins::take(const std::string& token) {
  std::lock_guard lock(mutex_);
  Poll poll;
  auto it = pending_.find(token);
  if (it == pending_.end()) return poll;
  if (!it->second.result) {
    poll.state = PollState::Pending;
    return poll;
  }
  poll.state = PollState::Done;
  // The result is moved out before the erase, which destroys the entry that holds it.
  poll.result = std::move(*it->second.result);
  pending_.erase(it);
  return poll;
}

// state is the token from create_calendar. Kind and session are consumed, so a second call with it
// returns an empty flow. The pending_ entry stays, so the flow's result can still be stored and
// polled.
PendingSignins::CalendarFlow PendingSignins::take_calendar_flow(const std::string& state) {
  std::lock_guard lock(mutex_);
  CalendarFlow flow;
  if (auto it = route_kind_.find(state); it != route_kind_.end()) {
    flow.kind = it->second;
    route_kind_.erase(it);
  }
  if (flow.kind == kCalendarFlowKind) {
    if (auto it = calendar_sid_.find(state); it != calendar_sid_.end()) {
      flow.session_id = it->second;
      calendar_sid_.erase(it);
    }
  }
  return flow;
}

std::size_t PendingSignins::pending_count() const {
  std::lock_guard lock(mutex_);
  return pending_.size();
}

// created_ is not reset; the numbers only need to rise.
void PendingSignins::clear_for_tests() {
  std::lock_guard lock(mutex_);
  pending_.clear();
  route_kind_.clear();
  calendar_sid_.clear();
}

// One table for the whole process, built on first use; C++ makes that initialisation thread-safe.
PendingSignins& pending_signins() {
  static PendingSignins table;
  return table;
}

// --- Readiness -----------------------------------------------------------------

Readiness mail_oauth_readiness_detail(const std::string& provider) {
  auto& client = admin_backend::client();
  const config::Settings& settings = config::current();
  std::optional<Json> status = client.fetch_mail_oauth_status();
  // Read after the fetch, because the branches below use it to explain why that fetch gave no
  // status.
  admin_backend::MailOAuthDiagnostics diag = client.get_mail_oauth_status_diagnostics();
  // A reply that isn't a JSON object is treated like no reply. The later uses of *status rely on
  // this test.
  const bool has_status = status && status->is_object();
  const std::string base = settings.admin_backend_url;
  const bool bridge_set = !settings.mail_oauth_bridge_token.empty();

  // Logs whether the bridge token is set, not the token itself.
  Json summary = {{"provider", provider},
                  {"status_received", has_status},
                  {"gmail", has_status && flag_of(*status, "gmail")},
                  {"microsoft", has_status && flag_of(*status, "microsoft")},
                  {"bridge_configured", has_status && flag_of(*status, "bridge_configured")},
                  {"admin_backend_url", base},
                  {"bridge_token_present", bridge_set}};
  log::info(kLogger, "[OAuth Readiness Check] " + summary.dump());
  log::info(kLogger, "[OAuth Readiness Diagnostics] " + diag.to_json().dump());

  Readiness out;
  if (has_status) {
    // The provider name doubles as the key in the status object, so it must be spelled as the
    // backend spells it ("gmail", "microsoft").
    const bool provider_ok = flag_of(*status, provider.c_str());
    const bool bridge_ok = flag_of(*status, "bridge_configured");
    if (provider_ok && bridge_ok) {
      out.ready = true;
      return out;
    }
    // An answer that says no is final for this call: this branch doesn't set retryable, so the
    // warmup loop has no reason from here to wait on.
    if (!provider_ok && !bridge_ok)
      out.reason = "Admin backend reports " + provider + "=false and bridge_configured=false. The running backend "
                   "is missing both the " + provider + " OAuth credentials and MAIL_OAUTH_BRIDGE_TOKEN, or it has "
                   "not restarted with production env yet.";
    else if (!provider_ok)
      out.reason = "Admin backend reports " + provider + "=false. The running backend does not have " + provider +
                   " OAuth credentials loaded, or it has not restarted with backend/.env.production.";
    else
      out.reason = "Admin backend reports bridge_configured=false. The running backend is missing "
                   "MAIL_OAUTH_BRIDGE_TOKEN, or it has not restarted with backend/.env.production.";
    return out;
  }

  const std::string status_url = base + "/api/mail-oauth/status";
  const std::string health_url = base + "/health";
  const std::string failure_error = diag.error.value_or("");
  const std::string status_code = diag.status_code ? std::to_string(*diag.status_code) : "None";
  const std::string& kind = diag.kind;
  // Only failures to reach the backend that may pass by themselves are retryable. A TLS error or
  // an HTTP status is not, so the warmup loop gives up on those at once.
  out.retryable = kind == "timeout" || kind == "dns_error" || kind == "network_error" || kind == "connection_refused";
  // The order matters: a missing base URL is reported before any network kind, and the missing
  // bridge token only when no kind above matched.
  if (base.empty()) {
    out.reason = "The sidecar is missing OSTRAFEN_ADMIN_BACKEND_URL, so it has nowhere to ask for desktop OAuth status.";
  } else if (kind == "dns_error") {
    out.reason = "The sidecar could not resolve the admin backend host for " + status_url +
                 ". DNS lookup failed from this machine. Verify that " + host_of(config::kDefaultAdminBackendUrl) +
                 " exists, your network/DNS settings are working, and the sidecar host can resolve that name. "
                 "Underlying error: " + failure_error + ".";
  } else if (kind == "tls_error") {
    out.reason = "The sidecar reached " + status_url +
                 " but TLS/SSL validation failed. Check the certificate chain served by the admin backend and "
                 "confirm the host name matches. Underlying error: " + failure_error + ".";
  } else if (kind == "connection_refused") {
    out.reason = "The sidecar resolved " + status_url +
                 " but the connection was refused. Check that the admin backend is actually listening behind the "
                 "reverse proxy and that " + health_url + " is reachable from the sidecar host.";
  } else if (kind == "timeout") {
    out.reason = "The sidecar timed out while contacting " + status_url +
                 ". Check reverse proxy reachability, firewall rules, and whether " + health_url +
                 " is slow or unavailable from the sidecar host.";
  } else if (kind == "http_status") {
    out.reason = "The admin backend status endpoint at " + status_url + " responded with HTTP " + status_code +
                 ". That usually means the reverse proxy is routing /api to the wrong upstream or the backend is "
                 "running the wrong service/version.";
  } else if (!bridge_set) {
    out.reason = "The sidecar cannot verify desktop OAuth readiness because MAIL_OAUTH_BRIDGE_TOKEN is missing "
                 "locally. It also could not reach " + status_url +
                 ". Add the same bridge token to the sidecar and admin backend, then restart both services.";
  } else {
    out.reason = "Ostrafen could not reach the admin backend status endpoint at " + status_url +
                 ". This usually means OSTRAFEN_ADMIN_BACKEND_URL points at the wrong host/port, the reverse proxy "
                 "is routing /api to the wrong upstream, TLS is failing, or the running backend restarted on the "
                 "wrong port. Check that " + health_url +
                 " responds from the sidecar host. If the backend env changed, restart the running backend so "
                 "/api/mail-oauth/status reflects the latest config.";
  }
  return out;
}

// Asks the backend anew on each call. The reason goes to the log only; callers who need it use
// mail_oauth_readiness_detail.
bool gmail_oauth_ready() {
  Readiness r = mail_oauth_readiness_detail("gmail");
  if (!r.ready) log::info(kLogger, "[OAuth Readiness Summary] gmail not ready: " + r.reason);
  return r.ready;
}

bool microsoft_oauth_ready() {
  Readiness r = mail_oauth_readiness_detail("microsoft");
  if (!r.ready) log::info(kLogger, "[OAuth Readiness Summary] microsoft not ready: " + r.reason);
  return r.ready;
}

// Judges by message text, since the caller has only the what() of an exception. The text is
// lower-cased first, so new needles must be lower case or they will never match.
bool is_retryable_admin_start_error(const std::string& text) {
  return contains_any(lower(text), {"nodename nor servname provided", "name or service not known",
                                    "getaddrinfo failed", "connection refused", "timed out",
                                    "temporarily unavailable", "temporary failure",
                                    "all connection attempts failed"});
}

// Affects starts that begin later; one already running keeps its copy. Passing a clock with empty
// functions brings back real time.
void set_warmup_clock_for_tests(WarmupClock clock) {
  std::lock_guard lock(g_clock_mutex);
  g_clock = std::move(clock);
}

// Blocks the calling thread for up to about the startup wait. Throws HttpError 400 when readiness
// fails for good, and 503 when time runs out or the start call fails for another reason.
std::string start_desktop_oauth_with_warmup(const std::string& pending_token, const std::string& provider,
                                            const std::string& label) {
  const WarmupClock clock = current_clock();
  const auto pause = std::chrono::duration<double>(kMailOAuthStartupPollIntervalSeconds);
  // The cast is needed because adding seconds held as double would give a time point of another
  // type than the clock's own.
  const auto deadline = clock.now() + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                          std::chrono::duration<double>(kMailOAuthStartupWaitSeconds));
  std::string last_reason;
  for (;;) {
    Readiness r = mail_oauth_readiness_detail(provider);
    if (r.ready) break;
    last_reason = r.reason;
    if (!r.retryable) throw http::HttpError(400, label + " sign-in is not ready. " + r.reason);
    // Checked after the attempt and before the sleep, so at least one attempt is made even with no
    // wait. With a wait of 10 s and a pause of 1 s, a check at 9.5 s still sleeps and tries again
    // at 10.5 s.
    if (clock.now() >= deadline) throw http::HttpError(503, label + " sign-in is still starting. " + r.reason);
    clock.sleep(pause);
  }
  // Ready status doesn't ensure that the start call gets through, so it has retries of its own.
  // They use what is left of the same deadline, and readiness isn't asked again.
  for (;;) {
    try {
      return admin_backend::client().start_desktop_mail_oauth(pending_token, provider);
    } catch (const std::exception& e) {
      const std::string text = e.what();
      log::warning(kLogger, "[OAuth] " + provider + " start attempt failed during warmup window: " + text);
      if (!is_retryable_admin_start_error(text)) throw http::HttpError(503, text);
      // last_reason is empty when the first readiness check passed; the message then falls back to
      // the error of the start call.
      if (clock.now() >= deadline)
        throw http::HttpError(503, label + " sign-in is still starting. " + (last_reason.empty() ? text : last_reason));
      clock.sleep(pause);
    }
  }
}

}  // namespace postwarden::signin
