#pragma once
// iCloud calendars over CalDAV for accounts that signed in with an
// app-specific password: list the calendars, and store an invitation as an
// event resource. Credentials go only to the service root's host and to the
// hosts that discovery named; an import must target a calendar below the
// discovered calendar home.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mail_records.h"

namespace postwarden::icloud {

class CaldavError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The configured service root (https, or http on a loopback host).
std::string caldav_root();

std::vector<CalendarSummary> list_icloud_calendars(const std::string& address, const std::string& password);
CalendarImportResult import_ics_to_icloud_calendar(const std::string& address, const std::string& password,
                                                   const std::string& calendar_url, const std::string& ics_text);

// --- Pieces, exposed for tests ---------------------------------------------

// `href` resolved against `base`; nothing when either cannot be read.
std::optional<std::string> resolve_href(const std::string& base, const std::string& href);
// The first href inside <prop><name><href> of a multistatus (local names only).
std::optional<std::string> find_property_href(const std::string& multistatus, const std::string& property);
// Calendar collections (typed calendar, components including VEVENT) of a
// Depth 1 listing, resolved against `base`, in the server's order.
std::vector<CalendarSummary> parse_calendar_collections(const std::string& multistatus, const std::string& base);
// Trimmed display name, else the URL's last segment; at most 120 characters.
std::string calendar_summary_text(const std::string& display_name, const std::string& url);
// The ICS text without its METHOD line(s), everything else unchanged.
std::string without_method_line(const std::string& ics_text);
// "<32 hex of SHA-256(UID)>.ics", or a random name when the text has no UID.
std::string event_resource_name(const std::string& ics_text);

}  // namespace postwarden::icloud
