/*
 * Turns the start or end of an iCalendar event into a UTC time plus, where one can be found, the
 * IANA name of the zone it was written in. event_time reads the property through libical, sorts
 * the value into unreadable, all-day, UTC, zoned or floating, and converts the last two. Zone
 * names go through iana_zone, which asks libical's zone database first and the Windows table
 * second. The code keeps no state of its own between calls, but floating times depend on the local
 * zone of the process.
 */
#include "event_times.h"

#include <algorithm>
#include <cctype>
#include <ctime>
#include <utility>

namespace postwarden::event_times {
namespace {

// Windows zone names and the IANA zone of each (the territory-neutral
// mapping), as Exchange and Outlook write them in TZID.
constexpr std::pair<const char*, const char*> kWindowsZones[] = {
    {"AUS Central Standard Time", "Australia/Darwin"},
    {"AUS Eastern Standard Time", "Australia/Sydney"},
    {"Afghanistan Standard Time", "Asia/Kabul"},
    {"Alaskan Standard Time", "America/Anchorage"},
    {"Aleutian Standard Time", "America/Adak"},
    {"Altai Standard Time", "Asia/Barnaul"},
    {"Arab Standard Time", "Asia/Riyadh"},
    {"Arabian Standard Time", "Asia/Dubai"},
    {"Arabic Standard Time", "Asia/Baghdad"},
    {"Argentina Standard Time", "America/Argentina/Buenos_Aires"},
    {"Astrakhan Standard Time", "Europe/Astrakhan"},
    {"Atlantic Standard Time", "America/Halifax"},
    {"Aus Central W. Standard Time", "Australia/Eucla"},
    {"Azerbaijan Standard Time", "Asia/Baku"},
    {"Azores Standard Time", "Atlantic/Azores"},
    {"Bahia Standard Time", "America/Bahia"},
    {"Bangladesh Standard Time", "Asia/Dhaka"},
    {"Belarus Standard Time", "Europe/Minsk"},
    {"Bougainville Standard Time", "Pacific/Bougainville"},
    {"Canada Central Standard Time", "America/Regina"},
    {"Cape Verde Standard Time", "Atlantic/Cape_Verde"},
    {"Caucasus Standard Time", "Asia/Yerevan"},
    {"Cen. Australia Standard Time", "Australia/Adelaide"},
    {"Central America Standard Time", "America/Guatemala"},
    {"Central Asia Standard Time", "Asia/Almaty"},
    {"Central Brazilian Standard Time", "America/Cuiaba"},
    {"Central Europe Standard Time", "Europe/Budapest"},
    {"Central European Standard Time", "Europe/Warsaw"},
    {"Central Pacific Standard Time", "Pacific/Guadalcanal"},
    {"Central Standard Time", "America/Chicago"},
    {"Central Standard Time (Mexico)", "America/Mexico_City"},
    {"Chatham Islands Standard Time", "Pacific/Chatham"},
    {"China Standard Time", "Asia/Shanghai"},
    {"Cuba Standard Time", "America/Havana"},
    {"Dateline Standard Time", "Etc/GMT+12"},
    {"E. Africa Standard Time", "Africa/Nairobi"},
    {"E. Australia Standard Time", "Australia/Brisbane"},
    {"E. Europe Standard Time", "Europe/Chisinau"},
    {"E. South America Standard Time", "America/Sao_Paulo"},
    {"Easter Island Standard Time", "Pacific/Easter"},
    {"Eastern Standard Time", "America/New_York"},
    {"Eastern Standard Time (Mexico)", "America/Cancun"},
    {"Egypt Standard Time", "Africa/Cairo"},
    {"Ekaterinburg Standard Time", "Asia/Yekaterinburg"},
    {"FLE Standard Time", "Europe/Kyiv"},
    {"Fiji Standard Time", "Pacific/Fiji"},
    {"GMT Standard Time", "Europe/London"},
    {"GTB Standard Time", "Europe/Bucharest"},
    {"Georgian Standard Time", "Asia/Tbilisi"},
    {"Greenland Standard Time", "America/Nuuk"},
    {"Greenwich Standard Time", "Atlantic/Reykjavik"},
    {"Haiti Standard Time", "America/Port-au-Prince"},
    {"Hawaiian Standard Time", "Pacific/Honolulu"},
    {"India Standard Time", "Asia/Kolkata"},
    {"Iran Standard Time", "Asia/Tehran"},
    {"Israel Standard Time", "Asia/Jerusalem"},
    {"Jordan Standard Time", "Asia/Amman"},
    {"Kaliningrad Standard Time", "Europe/Kaliningrad"},
    {"Korea Standard Time", "Asia/Seoul"},
    {"Libya Standard Time", "Africa/Tripoli"},
    {"Line Islands Standard Time", "Pacific/Kiritimati"},
    {"Lord Howe Standard Time", "Australia/Lord_Howe"},
    {"Magadan Standard Time", "Asia/Magadan"},
    {"Magallanes Standard Time", "America/Punta_Arenas"},
    {"Marquesas Standard Time", "Pacific/Marquesas"},
    {"Mauritius Standard Time", "Indian/Mauritius"},
    {"Middle East Standard Time", "Asia/Beirut"},
    {"Montevideo Standard Time", "America/Montevideo"},
    {"Morocco Standard Time", "Africa/Casablanca"},
    {"Mountain Standard Time", "America/Denver"},
    {"Mountain Standard Time (Mexico)", "America/Chihuahua"},
    {"Myanmar Standard Time", "Asia/Yangon"},
    {"N. Central Asia Standard Time", "Asia/Novosibirsk"},
    {"Namibia Standard Time", "Africa/Windhoek"},
    {"Nepal Standard Time", "Asia/Kathmandu"},
    {"New Zealand Standard Time", "Pacific/Auckland"},
    {"Newfoundland Standard Time", "America/St_Johns"},
    {"Norfolk Standard Time", "Pacific/Norfolk"},
    {"North Asia East Standard Time", "Asia/Irkutsk"},
    {"North Asia Standard Time", "Asia/Krasnoyarsk"},
    {"North Korea Standard Time", "Asia/Pyongyang"},
    {"Omsk Standard Time", "Asia/Omsk"},
    {"Pacific SA Standard Time", "America/Santiago"},
    {"Pacific Standard Time", "America/Los_Angeles"},
    {"Pacific Standard Time (Mexico)", "America/Tijuana"},
    {"Pakistan Standard Time", "Asia/Karachi"},
    {"Paraguay Standard Time", "America/Asuncion"},
    {"Qyzylorda Standard Time", "Asia/Qyzylorda"},
    {"Romance Standard Time", "Europe/Paris"},
    {"Russia Time Zone 10", "Asia/Srednekolymsk"},
    {"Russia Time Zone 11", "Asia/Kamchatka"},
    {"Russia Time Zone 3", "Europe/Samara"},
    {"Russian Standard Time", "Europe/Moscow"},
    {"SA Eastern Standard Time", "America/Cayenne"},
    {"SA Pacific Standard Time", "America/Bogota"},
    {"SA Western Standard Time", "America/La_Paz"},
    {"SE Asia Standard Time", "Asia/Bangkok"},
    {"Saint Pierre Standard Time", "America/Miquelon"},
    {"Sakhalin Standard Time", "Asia/Sakhalin"},
    {"Samoa Standard Time", "Pacific/Apia"},
    {"Sao Tome Standard Time", "Africa/Sao_Tome"},
    {"Saratov Standard Time", "Europe/Saratov"},
    {"Singapore Standard Time", "Asia/Singapore"},
    {"South Africa Standard Time", "Africa/Johannesburg"},
    {"South Sudan Standard Time", "Africa/Juba"},
    {"Sri Lanka Standard Time", "Asia/Colombo"},
    {"Sudan Standard Time", "Africa/Khartoum"},
    {"Syria Standard Time", "Asia/Damascus"},
    {"Taipei Standard Time", "Asia/Taipei"},
    {"Tasmania Standard Time", "Australia/Hobart"},
    {"Tocantins Standard Time", "America/Araguaina"},
    {"Tokyo Standard Time", "Asia/Tokyo"},
    {"Tomsk Standard Time", "Asia/Tomsk"},
    {"Tonga Standard Time", "Pacific/Tongatapu"},
    {"Transbaikal Standard Time", "Asia/Chita"},
    {"Turkey Standard Time", "Europe/Istanbul"},
    {"Turks And Caicos Standard Time", "America/Grand_Turk"},
    {"US Eastern Standard Time", "America/Indiana/Indianapolis"},
    {"US Mountain Standard Time", "America/Phoenix"},
    {"UTC", "Etc/UTC"},
    {"UTC+12", "Etc/GMT-12"},
    {"UTC+13", "Etc/GMT-13"},
    {"UTC-02", "Etc/GMT+2"},
    {"UTC-08", "Etc/GMT+8"},
    {"UTC-09", "Etc/GMT+9"},
    {"UTC-11", "Etc/GMT+11"},
    {"Ulaanbaatar Standard Time", "Asia/Ulaanbaatar"},
    {"Venezuela Standard Time", "America/Caracas"},
    {"Vladivostok Standard Time", "Asia/Vladivostok"},
    {"Volgograd Standard Time", "Europe/Volgograd"},
    {"W. Australia Standard Time", "Australia/Perth"},
    {"W. Central Africa Standard Time", "Africa/Lagos"},
    {"W. Europe Standard Time", "Europe/Berlin"},
    {"W. Mongolia Standard Time", "Asia/Hovd"},
    {"West Asia Standard Time", "Asia/Tashkent"},
    {"West Bank Standard Time", "Asia/Hebron"},
    {"West Pacific Standard Time", "Pacific/Port_Moresby"},
    {"Yakutsk Standard Time", "Asia/Yakutsk"},
    {"Yukon Standard Time", "America/Whitehorse"},
};

// Compares without regard to ASCII case. The sizes must be compared first, since std::equal is
// given no end for b and would read past a shorter one.
bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // The casts are needed because std::tolower is undefined for negative char values,
           // which bytes above 127 become where char is signed.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Only names shaped like zone names reach the zone database: a TZID comes
// from mail and becomes a path there.
bool plausible_zone_name(std::string_view name) {
  // A leading slash or ".." could point outside the zone directory, so both are refused along with
  // empty names and names over 64 characters.
  if (name.empty() || name.size() > 64 || name.front() == '/' || name.find("..") != std::string_view::npos)
    return false;
  // Blanks, dots and parentheses fail here, so "Eastern Standard Time" is turned down without a
  // lookup and is left to the Windows table.
  return std::all_of(name.begin(), name.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '/' || c == '_' || c == '-' || c == '+';
  });
}

// Null means the name was refused or libical does not have it. A zone that is returned belongs to
// libical and must not be freed.
icaltimezone* known_zone(const std::string& name) {
  return plausible_zone_name(name) ? icaltimezone_get_builtin_timezone(name.c_str()) : nullptr;
}

// A time with a zone is converted, so 09:00 in Europe/Berlin in July becomes 07:00. A time without
// one only gets the UTC label and stays 09:00.
icaltimetype in_utc(icaltimetype t) {
  icaltimezone* utc = icaltimezone_get_utc_timezone();
  if (t.zone == nullptr) {
    t.zone = utc;
    return t;
  }
  return icaltime_convert_to_zone(t, utc);
}

// A floating wall time read in this machine's local zone.
icaltimetype local_to_utc(const icaltimetype& t) {
  // struct tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  std::tm tm{};
  tm.tm_year = t.year - 1900;
  tm.tm_mon = t.month - 1;
  tm.tm_mday = t.day;
  tm.tm_hour = t.hour;
  tm.tm_min = t.minute;
  tm.tm_sec = t.second;
  // A negative value lets mktime work out whether daylight saving applies on that date. The 0 left
  // by the initializer would claim standard time and put summer times off by an hour in zones that
  // observe it.
  tm.tm_isdst = -1;
  const std::time_t at = std::mktime(&tm);
  return icaltime_from_timet_with_zone(at, 0, icaltimezone_get_utc_timezone());
}

}  // namespace

// Gives nullopt when neither source knows the name. A name from the table is not checked against
// libical, so known_zone may still return null for it.
std::optional<std::string> iana_zone(std::string_view tzid) {
  const std::string name(tzid);
  // A name libical accepts comes back exactly as it was written, and the table is not consulted.
  if (known_zone(name)) return name;
  for (const auto& [windows, iana] : kWindowsZones)
    if (same_name(tzid, windows)) return std::string(iana);
  return std::nullopt;
}

// nullopt means the property is absent; one that is present but unreadable gives an EventTime
// holding the null time, so callers must check both. Any kind other than DTSTART reads the end, so
// pass only DTSTART or DTEND.
std::optional<EventTime> event_time(icalcomponent* event, icalproperty_kind kind) {
  // This check also keeps out an end that libical would work out from DURATION when the event has
  // no DTEND.
  icalproperty* prop = icalcomponent_get_first_property(event, kind);
  if (!prop) return std::nullopt;
  // The component's getters resolve TZID against the document's VTIMEZONEs.
  icaltimetype t = kind == ICAL_DTSTART_PROPERTY ? icalcomponent_get_dtstart(event) : icalcomponent_get_dtend(event);
  EventTime out;
  if (icaltime_is_null_time(t) || !icaltime_is_valid_time(t)) {
    out.value = icaltime_null_time();
    return out;
  }
  // All-day values leave before any zone work: a date names a day, not an instant, and a
  // conversion could move it to the day before or after.
  if (t.is_date) {
    out.is_date = true;
    out.value = t;
    return out;
  }
  // The TZID text is fetched separately because t.zone alone cannot tell a floating time from one
  // whose TZID was not resolved.
  icalparameter* param = icalproperty_get_first_parameter(prop, ICAL_TZID_PARAMETER);
  const char* tzid = param ? icalparameter_get_tzid(param) : nullptr;
  // Already in UTC, so the value is kept as it is and out.zone stays unset.
  if (icaltime_is_utc(t)) {
    out.value = t;
    return out;
  }
  if (tzid) out.zone = iana_zone(tzid);
  // A zone found through the document wins; libical's own only fills the gap. With no VTIMEZONE,
  // 09:00 in January under "Romance Standard Time" gets Europe/Paris and ends as 08:00 UTC.
  if (!t.zone && out.zone) t.zone = known_zone(*out.zone);
  if (t.zone || tzid) {
    out.value = in_utc(t);  // a TZID nothing defines: taken as UTC
    return out;
  }
  // Neither zone nor TZID: the time is floating, and out.zone stays unset although the local zone
  // was applied.
  out.value = local_to_utc(t);
  return out;
}

// The copy keeps is_date and zone; only the value moves. Timed values from event_time are in UTC,
// so a day added is 24 hours: 09:00 in Berlin on the eve of the spring clock change becomes 10:00
// local time.
EventTime shifted(const EventTime& t, icaldurationtype by) {
  EventTime out = t;
  out.value = icaltime_add(t.value, by);
  return out;
}

}  // namespace postwarden::event_times
