#pragma once
// Google calendars of a Gmail account: the calendar scopes, the add-on
// consent (local OAuth with PKCE), the code exchange, validation and merge
// into the session, the calendar list and the import of an invitation.

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "gmail_api_service/sessions.h"
#include "http/frame.h"
#include "mail_records.h"

namespace postwarden::gmail {

inline constexpr const char* kCalendarScopeCode = "google_calendar_scope_required";

bool credentials_include_calendar_list(const GoogleCredentials& credentials);
bool credentials_include_calendar_events(const GoogleCredentials& credentials);
// The two tests on the request's account (false without credentials).
bool calendar_list_scope_granted(GmailService& service, const AccountContext& account);
bool calendar_events_scope_granted(GmailService& service, const AccountContext& account);

// 403 {"detail": {"code": "google_calendar_scope_required", "message": message}}.
http::HttpError google_calendar_scope_http_exception(const std::string& message);

bool is_google_insufficient_scope_error(const std::exception& error);
// The first insufficient-scope error, depth first: the error, the errors
// grouped in it, then its nested cause. Null when none.
std::exception_ptr find_google_insufficient_scope_error(std::exception_ptr error);

std::vector<CalendarSummary> list_google_calendars(GmailService& service, const AccountContext& account,
                                                   std::optional<int> max_entries = std::nullopt);
nlohmann::json import_google_calendar_event(GmailService& service, const AccountContext& account,
                                            const std::string& calendar_id, const std::string& ics_text);

// The invitation's first VEVENT as a Calendar API event for import.
nlohmann::json ics_to_google_event(const std::string& ics_text);

// Consent for the calendar add-on; the flow is kept under `state`.
std::string get_calendar_addon_auth_url(GmailService& service, const std::string& state);
// Legacy mail consent URL; a flow is kept only when a state is given.
std::string get_auth_url(GmailService& service, const std::optional<std::string>& state = std::nullopt);
// Legacy code exchange: finds a flow only under the state it was kept under.
nlohmann::json authenticate_with_code(GmailService& service, const std::string& code,
                                      const std::optional<std::string>& state);

GoogleCredentials exchange_calendar_addon_code(GmailService& service, const std::string& code,
                                               const std::string& state);
void validate_google_calendar_access(const GoogleCredentials& credentials);
void apply_calendar_credentials_to_session(GmailService& service, const std::string& session_id,
                                           GoogleCredentials credentials);

// Test seam: forget every pending consent flow.
void clear_pending_flows_for_tests();

}  // namespace postwarden::gmail
