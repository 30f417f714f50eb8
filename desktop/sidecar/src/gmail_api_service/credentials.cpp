/*
 * Converts Google OAuth credentials between the in-memory record and the JSON form, and handles
 * the scopes and timestamps they carry. Reading fills gaps from the client settings; writing lays
 * live values over the form stored earlier, and split_secrets then divides such a form by key. The
 * UTC and local time parsers share parse_iso and differ in what a missing offset means.
 */
#include "gmail_api_service/credentials.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "config/config.h"
#include "logging/logging.h"

namespace postwarden::gmail {
namespace {

constexpr const char* kLogger = "gmail_api_service";

std::vector<std::string> full_scopes(std::initializer_list<const char*> names) {
  std::vector<std::string> out;
  for (const char* name : names) out.push_back(full_scope(name));
  return out;
}

// A null, a number or another non-text value reads as absent instead of throwing.
std::optional<std::string> text_field(const Json& form, const char* key) {
  auto it = form.find(key);
  if (it == form.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Turns an empty string into an absent value, so the callers' fallbacks apply to both alike.
std::optional<std::string> non_empty(std::optional<std::string> value) {
  if (value && value->empty()) return std::nullopt;
  return value;
}

// Accepts the space-separated string used by OAuth as well as an array: "openid email" gives two
// scopes. Array items that are empty or not text are skipped, and other JSON types give an empty
// list.
std::vector<std::string> read_scopes(const Json& value) {
  std::vector<std::string> out;
  if (value.is_string()) {
    std::istringstream in(value.get<std::string>());
    std::string item;
    while (in >> item) out.push_back(item);
  } else if (value.is_array()) {
    for (const auto& item : value)
      if (item.is_string() && !item.get_ref<const std::string&>().empty()) out.push_back(item.get<std::string>());
  }
  return out;
}

// Reads exactly count decimal digits from pos. The bounds are checked before reading, and out is
// written only on success, so a caller's default survives a failed read.
bool digits(std::string_view text, std::size_t pos, std::size_t count, int* out) {
  if (pos + count > text.size()) return false;
  int value = 0;
  for (std::size_t i = 0; i < count; ++i) {
    char c = text[pos + i];
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  *out = value;
  return true;
}

// The date and time as written in the text; the offset is kept beside them, not applied. An unset
// offset means the text named no zone, which the two public parsers interpret differently.
struct ParsedIso {
  std::tm tm{};
  long micros = 0;
  std::optional<int> offset_seconds;  // east of UTC
};

// Accepts a date alone, or a date followed by "T" or a space and HH:MM, with optional seconds,
// fraction and zone. Text left over at the end makes the whole value invalid.
std::optional<ParsedIso> parse_iso(std::string_view text) {
  ParsedIso p;
  int year, month, day;
  // The length test has to come before text[4] and text[7] are read.
  if (!digits(text, 0, 4, &year) || text.size() < 10 || text[4] != '-' || !digits(text, 5, 2, &month) ||
      text[7] != '-' || !digits(text, 8, 2, &day))
    return std::nullopt;
  if (month < 1 || month > 12 || day < 1 || day > 31) return std::nullopt;
  p.tm.tm_year = year - 1900;
  p.tm.tm_mon = month - 1;
  p.tm.tm_mday = day;
  std::size_t pos = 10;
  // A bare date keeps the zeroed time fields, meaning midnight, and has no offset.
  if (pos < text.size()) {
    if (text[pos] != 'T' && text[pos] != ' ') return std::nullopt;
    int hour, minute, second = 0;
    if (!digits(text, pos + 1, 2, &hour) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !digits(text, pos + 4, 2, &minute))
      return std::nullopt;
    // Moves past the separator and HH:MM, from position 10 to 16, where seconds, a zone or the end
    // may follow.
    pos += 6;
    if (pos < text.size() && text[pos] == ':') {
      if (!digits(text, pos + 1, 2, &second)) return std::nullopt;
      pos += 3;
      if (pos < text.size() && (text[pos] == '.' || text[pos] == ',')) {
        ++pos;
        std::size_t start = pos;
        long micros = 0;
        int used = 0;
        while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9') {
          // Digits after the sixth are consumed but dropped, so ".1234567" gives 123456
          // microseconds.
          if (used < 6) {
            micros = micros * 10 + (text[pos] - '0');
            ++used;
          }
          ++pos;
        }
        // A decimal mark must be followed by at least one digit.
        if (pos == start) return std::nullopt;
        // Scales a short fraction up to microseconds: ".5" becomes 500000.
        while (used < 6) {
          micros *= 10;
          ++used;
        }
        p.micros = micros;
      }
    }
    if (hour > 23 || minute > 59 || second > 59) return std::nullopt;
    p.tm.tm_hour = hour;
    p.tm.tm_min = minute;
    p.tm.tm_sec = second;
    if (pos < text.size()) {
      if (text[pos] == 'Z' && pos + 1 == text.size()) {
        p.offset_seconds = 0;
      } else if (text[pos] == '+' || text[pos] == '-') {
        int oh, om = 0;
        const int sign = text[pos] == '-' ? -1 : 1;
        if (!digits(text, pos + 1, 2, &oh)) return std::nullopt;
        std::size_t after = pos + 3;
        // The minutes are optional and so is their colon: "+05", "+0530" and "+05:30" are all
        // accepted. The last gives 5 * 3600 + 30 * 60 = 19800 seconds, and "-05:30" gives -19800.
        if (after < text.size()) {
          if (text[after] == ':') ++after;
          if (!digits(text, after, 2, &om) || after + 2 != text.size()) return std::nullopt;
        }
        p.offset_seconds = sign * (oh * 3600 + om * 60);
      } else {
        return std::nullopt;
      }
    }
  }
  return p;
}

// timegm reads the fields as UTC whatever the process time zone is. It may normalise the
// structure, hence the parameter by value.
TimePoint from_utc_tm(std::tm tm, long micros) {
  const time_t seconds = timegm(&tm);
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(micros);
}

// Leaves the fraction out when it is zero, otherwise pads it to six digits: 42 microseconds become
// ".000042".
std::string format_tm(const std::tm& tm, long micros) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buffer;
  if (micros) {
    std::snprintf(buffer, sizeof buffer, ".%06ld", micros);
    out += buffer;
  }
  return out;
}

// The remainder takes the sign of the dividend, so times before 1970 need the correction: -1
// microsecond gives 999999, counted forward from the second before the epoch.
long micros_of(TimePoint time) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count() % 1000000;
  return us < 0 ? us + 1000000 : us;
}

}  // namespace

std::string full_scope(std::string_view short_name) {
  if (short_name == "openid") return "openid";
  return "https://www.googleapis.com/auth/" + std::string(short_name);
}

std::string normalize_scope(std::string_view scope) {
  if (!scope.empty() && scope.back() == '/') scope.remove_suffix(1);
  return std::string(scope);
}

bool has_scope(const std::vector<std::string>& scopes, std::string_view scope) {
  const std::string wanted = normalize_scope(scope);
  for (const auto& item : scopes)
    if (normalize_scope(item) == wanted) return true;
  return false;
}

// Candidates are checked against the output rather than against base, so duplicates within either
// list collapse too. The result holds the normalised spelling.
std::vector<std::string> merge_scopes(const std::vector<std::string>& base, const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (const auto& scope : base)
    if (!has_scope(out, scope)) out.push_back(normalize_scope(scope));
  for (const auto& scope : extra)
    if (!has_scope(out, scope)) out.push_back(normalize_scope(scope));
  return out;
}

const std::vector<std::string>& gmail_signin_scopes() {
  // Built once on the first call; the returned reference stays valid because the list is static.
  static const auto scopes = full_scopes(
      {"openid", "gmail.readonly", "gmail.send", "gmail.modify", "userinfo.email", "userinfo.profile"});
  return scopes;
}

const std::vector<std::string>& google_calendar_addon_scopes() {
  static const auto scopes = full_scopes({"calendar.events", "calendar.calendarlist.readonly"});
  return scopes;
}

const std::vector<std::string>& recognised_calendar_scopes() {
  static const auto scopes = full_scopes(
      {"calendar", "calendar.readonly", "calendar.calendarlist", "calendar.calendarlist.readonly", "calendar.events"});
  return scopes;
}

Json serialize_credentials(const GoogleCredentials& live, const Json& stored_in, const OAuthClient& client) {
  // A stored value that is not an object counts as having no stored fields.
  const Json stored = stored_in.is_object() ? stored_in : Json::object();
  Json out = Json::object();
  // Writes the first non-empty value of live, stored and configured, and omits the key when there
  // is none. A refresh that brings no new refresh token therefore keeps the stored one.
  auto pick = [&](const char* key, const std::optional<std::string>& value, const std::string& configured) {
    if (value && !value->empty()) {
      out[key] = *value;
    } else if (auto old = non_empty(text_field(stored, key))) {
      out[key] = *old;
    } else if (!configured.empty()) {
      out[key] = configured;
    }
  };
  // The access token and the expiry below come from the live credentials alone; a stored token is
  // not carried over.
  if (live.has_token()) out["token"] = *live.token;
  pick("refresh_token", live.refresh_token, "");
  // token_uri and account are plain strings in the record, so an empty one is turned into an
  // absent value for pick.
  pick("token_uri", live.token_uri.empty() ? std::nullopt : std::optional(live.token_uri),
       config::current().google_token_uri);
  pick("client_id", live.client_id, client.client_id);
  pick("client_secret", live.client_secret, client.client_secret);
  if (!live.scopes.empty()) {
    // Stored scopes pass through read_scopes, so a space-separated string is written back as an
    // array.
    out["scopes"] = live.scopes;
  } else if (auto it = stored.find("scopes"); it != stored.end() && !read_scopes(*it).empty()) {
    out["scopes"] = read_scopes(*it);
  } else {
    out["scopes"] = gmail_signin_scopes();
  }
  if (live.expiry) out["expiry"] = format_iso8601_utc(*live.expiry);
  pick("id_token", live.id_token, "");
  pick("rapt_token", live.rapt_token, "");
  pick("universe_domain", live.universe_domain, "");
  pick("account", live.account.empty() ? std::nullopt : std::optional(live.account), "");
  return out;
}

std::optional<GoogleCredentials> deserialize_credentials(const Json& form, const OAuthClient& client) {
  if (!form.is_object() || form.empty()) {
    log::warning(kLogger, "Cannot deserialize empty Gmail credentials payload");
    return std::nullopt;
  }
  GoogleCredentials c;
  auto scopes = form.find("scopes");
  // Missing or null scopes mean the sign-in defaults, but a list that is present and empty stays
  // empty.
  c.scopes = scopes == form.end() || scopes->is_null() ? gmail_signin_scopes() : read_scopes(*scopes);
  c.token = non_empty(text_field(form, "token"));
  c.refresh_token = non_empty(text_field(form, "refresh_token"));
  // Either token is enough: an access token can be used directly, and a refresh token can obtain a
  // new one.
  if (!c.token && !c.refresh_token) {
    log::warning(kLogger, "Persisted Gmail credentials are missing both access and refresh tokens");
    return std::nullopt;
  }
  c.token_uri = non_empty(text_field(form, "token_uri")).value_or(config::current().google_token_uri);
  c.client_id = non_empty(text_field(form, "client_id"));
  // The client named in the form wins, since tokens belong to the client that issued them; the
  // settings fill in when the form names none.
  if (!c.client_id && !client.client_id.empty()) c.client_id = client.client_id;
  c.client_secret = non_empty(text_field(form, "client_secret"));
  if (!c.client_secret && !client.client_secret.empty()) c.client_secret = client.client_secret;
  // Text without an offset is taken as UTC, matching what serialize_credentials writes.
  if (auto expiry = text_field(form, "expiry")) c.expiry = parse_iso8601_utc(*expiry);
  c.id_token = non_empty(text_field(form, "id_token"));
  c.rapt_token = non_empty(text_field(form, "rapt_token"));
  c.universe_domain = non_empty(text_field(form, "universe_domain"));
  c.account = text_field(form, "account").value_or("");
  return c;
}

// Sorts top-level keys by kSecretFields. A key not listed there lands in the open part, so a new
// secret field must be added to that list. Both parts are objects even when empty.
std::pair<Json, Json> split_secrets(const Json& form) {
  Json open = Json::object();
  Json secret = Json::object();
  if (!form.is_object()) return {open, secret};
  for (auto it = form.begin(); it != form.end(); ++it) {
    bool is_secret = false;
    for (const char* key : kSecretFields)
      if (it.key() == key) is_secret = true;
    (is_secret ? secret : open)[it.key()] = it.value();
  }
  return {open, secret};
}

std::optional<TimePoint> parse_iso8601_utc(std::string_view text) {
  auto parsed = parse_iso(text);
  if (!parsed) return std::nullopt;
  TimePoint time = from_utc_tm(parsed->tm, parsed->micros);
  // The offset is east of UTC, so it is subtracted: 10:00+02:00 becomes 08:00 UTC.
  if (parsed->offset_seconds) time -= std::chrono::seconds(*parsed->offset_seconds);
  return time;
}

std::string format_iso8601_utc(TimePoint time) {
  // Taking the microseconds off first leaves a whole second, so the conversion has nothing to
  // round, even before 1970.
  const time_t seconds = std::chrono::system_clock::to_time_t(time - std::chrono::microseconds(micros_of(time)));
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  return format_tm(tm, micros_of(time));
}

// Uses the process time zone and writes no offset, so the text can be read back correctly only
// under the same zone rules.
std::string format_local_iso(TimePoint time) {
  const time_t seconds = std::chrono::system_clock::to_time_t(time - std::chrono::microseconds(micros_of(time)));
  std::tm tm{};
  localtime_r(&seconds, &tm);
  return format_tm(tm, micros_of(time));
}

std::optional<TimePoint> parse_local_iso(std::string_view text) {
  auto parsed = parse_iso(text);
  if (!parsed) return std::nullopt;
  // An explicit zone fixes the instant, so the local time zone plays no part here.
  if (parsed->offset_seconds) {
    return from_utc_tm(parsed->tm, parsed->micros) - std::chrono::seconds(*parsed->offset_seconds);
  }
  std::tm tm = parsed->tm;
  // Lets mktime decide whether daylight saving applies on that date; a fixed 0 would shift summer
  // times in zones that observe it.
  tm.tm_isdst = -1;
  const time_t seconds = mktime(&tm);
  if (seconds == static_cast<time_t>(-1)) return std::nullopt;
  return std::chrono::system_clock::from_time_t(seconds) + std::chrono::microseconds(parsed->micros);
}

std::string credentials_summary(const GoogleCredentials& c, TimePoint now) {
  return std::string("has_access_token=") + log::boolean(c.has_token()) +
         " has_refresh_token=" + log::boolean(c.has_refresh_token()) + " expired=" + log::boolean(c.expired(now)) +
         " expiry=" + (c.expiry ? format_iso8601_utc(*c.expiry) : "None") +
         " scopes=" + std::to_string(c.scopes.size());
}

}  // namespace postwarden::gmail
