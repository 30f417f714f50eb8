#pragma once
// When an invitation's event starts and ends, in the forms calendar
// services accept: a date for an all-day event, else the instant in UTC and,
// where the event's zone is one the zone database knows, its IANA name.
// Invitations name zones by IANA name, by Windows name (Exchange-style
// senders, often with a VTIMEZONE of that name) or by a name of their own
// backed by a VTIMEZONE; some give a floating time with no zone at all.

#include <libical/ical.h>

#include <optional>
#include <string>
#include <string_view>

namespace postwarden::event_times {

struct EventTime {
  bool is_date = false;
  icaltimetype value{};             // the date, or the instant in UTC; null when unreadable
  std::optional<std::string> zone;  // IANA name of the event's zone, when known
};

// The event's DTSTART or DTEND (nothing when it has none). A date-time is
// read in the document's VTIMEZONE of its TZID, else in the zone its TZID
// names (IANA or Windows), else, with no TZID (floating), in this machine's
// local zone; a TZID that nothing defines is taken as UTC.
std::optional<EventTime> event_time(icalcomponent* event, icalproperty_kind kind);

// `t` moved by a duration (a date-time stays in UTC).
EventTime shifted(const EventTime& t, icaldurationtype by);
inline constexpr icaldurationtype kOneDay = {.is_neg = 0, .days = 1, .weeks = 0, .hours = 0, .minutes = 0, .seconds = 0};
inline constexpr icaldurationtype kOneHour = {.is_neg = 0, .days = 0, .weeks = 0, .hours = 1, .minutes = 0, .seconds = 0};

// The IANA name for a TZID: the TZID itself when the zone database knows it,
// the zone of a Windows zone name; nothing otherwise.
std::optional<std::string> iana_zone(std::string_view tzid);

}  // namespace postwarden::event_times
