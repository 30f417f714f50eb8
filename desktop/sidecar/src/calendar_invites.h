// Finds the calendar invitations of a message: calendar MIME parts and .ics
// attachments, never the body text. One entry point per shape in which a
// provider hands over a message; all share the same tests and de-duplication.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <gmime/gmime.h>
#include <nlohmann/json.hpp>

#include "mail_records.h"

namespace postwarden {

// Gmail API full-format payload. `fetch_attachment` returns the decoded bytes
// of an attachment id and may throw; a failure skips that part only.
std::vector<CalendarInvite> extract_gmail_calendar_invites(
    const std::string& message_id, const nlohmann::json& payload,
    const std::function<std::string(const std::string& attachment_id)>& fetch_attachment);

// Graph message with expanded `attachments`.
std::vector<CalendarInvite> extract_graph_calendar_invites(const nlohmann::json& message);

// A message (or any part) parsed by GMime. Reads types, parameters, file
// names and content only: never touches boundaries or re-encodes parameters
// of parsed input.
std::vector<CalendarInvite> extract_calendar_invites_from_mime(GMimeObject* object);

// The event's SUMMARY for display: unfolded, unescaped, at most 500 characters.
std::string summary_hint_from_ics(std::string_view ics_text);

// Shared pieces, exposed for the providers and tests.
bool is_calendar_mime(std::string_view mime_type, std::string_view filename);
// First 32 lower-case hex digits of the SHA-256 of the text.
std::string ics_fingerprint(std::string_view text);
// The `method` parameter found in a Content-Type text, upper-cased; empty when none.
std::string method_from_content_type(std::string_view content_type);

}  // namespace postwarden
