/*
 * Connects a Gmail account to Google Calendar and imports invitations into it. Building a consent
 * URL keeps a flow under its state, and the code exchange takes that flow out again to ask for
 * tokens. The resulting credentials can be tried with a calendar list call and merged into the
 * session. Listing and importing use the service's access token and turn Google's
 * missing-permission errors into a 403 with a fixed code. Import first rewrites the iCalendar text
 * as the API's JSON. Pending flows are shared by all requests under one mutex.
 */
#include "gmail_api_service/calendar.h"

#include <libical/ical.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <map>
#include <mutex>

#include "config/config.h"
#include "event_times.h"
#include "gmail_api_service/api_client.h"
#include "gmail_api_service/mime_build.h"
#include "http_client/http_client.h"
#include "logging/logging.h"

namespace postwarden::gmail {
namespace {

using Json = nlohmann::json;
constexpr const char* kLogger = "gmail_api_service";
// Validation has no session id to name its connection pool, so it uses this fixed name.
constexpr const char* kValidationPool = "calendar-validation";

// What the code exchange needs from the consent request. The redirect address must be the same in
// both requests, so the one used is kept here instead of being read from the settings again. The
// verifier stays in memory until the exchange; the consent URL carries only its hash.
struct PendingFlow {
  std::string client_id;
  std::string client_secret;
  std::vector<std::string> scopes;
  std::string redirect_uri;
  std::string token_uri;
  std::string code_verifier;
};

// Guards both pending_flows() and flow_order(). Those accessors take no lock themselves, so hold
// this one for as long as the returned reference is in use.
std::mutex& flows_mutex() {
  static std::mutex m;
  return m;
}
std::map<std::string, PendingFlow>& pending_flows() {
  static std::map<std::string, PendingFlow> flows;
  return flows;
}
// States in the order their flows began: only the newest flows are kept, so
// consents nobody finishes do not pile up.
constexpr std::size_t kMaxPendingFlows = 100;
std::deque<std::string>& flow_order() {
  static std::deque<std::string> order;
  return order;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool includes_any(const GoogleCredentials& c, std::initializer_list<const char*> names) {
  for (const char* name : names)
    if (has_scope(c.scopes, full_scope(name))) return true;
  return false;
}

// Base64url without the trailing "=" signs, the form PKCE requires. 32 bytes encode to 44
// characters with one "=", so the result has 43.
std::string b64url_nopad(std::string_view bytes) {
  std::string text = base64url_with_padding(bytes);
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

std::string join_scopes(const std::vector<std::string>& scopes) {
  std::string out;
  for (const auto& s : scopes) out += (out.empty() ? "" : " ") + s;
  return out;
}

// An authorization request with PKCE; the flow is kept under `state` when given.
std::string start_flow(const std::vector<std::string>& scopes, const std::string& prompt, bool incremental,
                       const std::optional<std::string>& state, const OAuthClient& client) {
  const auto& settings = config::current();
  unsigned char random[32];
  if (RAND_bytes(random, sizeof random) != 1) throw GmailServiceError("No randomness for the OAuth flow");
  // The values are matched to PendingFlow's fields by position. Most of them are strings, so
  // reordering the struct would still compile and put them in the wrong fields.
  PendingFlow flow{client.client_id, client.client_secret, scopes, settings.gmail_redirect_uri,
                   settings.google_token_uri, b64url_nopad(std::string_view(reinterpret_cast<char*>(random), 32))};
  unsigned char digest[SHA256_DIGEST_LENGTH];
  // The hash is taken over the verifier's text, not over the random bytes behind it, because
  // Google repeats this step on the text it receives in the exchange.
  SHA256(reinterpret_cast<const unsigned char*>(flow.code_verifier.data()), flow.code_verifier.size(), digest);
  const std::string challenge = b64url_nopad(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));

  // offline access asks for a refresh token as well. The challenge is appended without url_encode
  // further down because base64url without padding has no character that needs escaping.
  std::string url = settings.google_auth_uri + "?response_type=code&client_id=" + url_encode(client.client_id) +
                    "&redirect_uri=" + url_encode(flow.redirect_uri) + "&scope=" + url_encode(join_scopes(scopes)) +
                    "&access_type=offline&prompt=" + url_encode(prompt);
  // Asks Google to let the new grant also cover scopes the user gave this client earlier.
  if (incremental) url += "&include_granted_scopes=true";
  if (state) url += "&state=" + url_encode(*state);
  url += "&code_challenge=" + challenge + "&code_challenge_method=S256";
  // Without a state there is no key to find the flow by, so the verifier is dropped and only the
  // URL comes back. The flow is moved from here, after the URL has used its redirect address.
  if (state) {
    std::lock_guard lock(flows_mutex());
    pending_flows()[*state] = std::move(flow);
    flow_order().push_back(*state);
    // When the 101st state is queued, the oldest one leaves the queue together with its flow.
    // take_flow() does not touch the queue, so finished flows still count towards the 100, and
    // erasing one that was already taken does nothing.
    while (flow_order().size() > kMaxPendingFlows) {
      pending_flows().erase(flow_order().front());
      flow_order().pop_front();
    }
  }
  return url;
}

// Finds and removes the flow under one lock, so of two callbacks with the same state just one gets
// it. The flow is used up even if the exchange then fails, and the user has to start a new
// consent. An absent or unknown state gives nullopt.
std::optional<PendingFlow> take_flow(const std::optional<std::string>& state) {
  if (!state) return std::nullopt;
  std::lock_guard lock(flows_mutex());
  auto it = pending_flows().find(*state);
  if (it == pending_flows().end()) return std::nullopt;
  PendingFlow flow = std::move(it->second);
  pending_flows().erase(it);
  return flow;
}

// One calendarList walk with a token; Google errors are raised as they are.
std::vector<CalendarSummary> list_with_token(const std::string& pool, const std::string& token,
                                             std::optional<int> max_entries) {
  std::vector<CalendarSummary> out;
  std::string page_token;
  for (;;) {
    std::string path = "/calendar/v3/users/me/calendarList";
    std::string query;
    // The limit serves as Google's page size here and as the stopping point below.
    if (max_entries) query += "maxResults=" + std::to_string(*max_entries);
    if (!page_token.empty()) query += std::string(query.empty() ? "" : "&") + "pageToken=" + url_encode(page_token);
    ApiCall call;
    call.url = calendar_api_base() + path + (query.empty() ? "" : "?" + query);
    ApiReply reply = call_with_token(pool, token, call);
    // The error is given the path without the query, so page tokens stay out of it.
    if (!reply.ok()) throw error_of(reply, "GET", path);
    // With exceptions switched off, broken JSON parses to a discarded value, which the is_object()
    // test also turns away.
    Json body = Json::parse(reply.body, nullptr, false);
    if (!body.is_object()) throw GmailServiceError("Google Calendar answered with unreadable JSON");
    if (auto items = body.find("items"); items != body.end() && items->is_array()) {
      for (const auto& item : *items) {
        if (!item.is_object()) continue;
        // Only an explicit false hides a calendar; an entry without the field is kept.
        if (item.contains("selected") && item["selected"].is_boolean() && !item["selected"].get<bool>()) continue;
        const std::string role = lower(item.value("accessRole", ""));
        // An invitation can be added only to a calendar the user may write to, so readers'
        // calendars are left out.
        if (role != "owner" && role != "writer") continue;
        CalendarSummary summary;
        summary.id = item.value("id", "");
        summary.summary = item.value("summary", "");
        if (summary.summary.empty()) summary.summary = summary.id;
        summary.primary = item.value("primary", false);
        out.push_back(std::move(summary));
      }
    }
    page_token = body.value("nextPageToken", "");
    if (page_token.empty()) break;
    // Counts the calendars kept, not the entries received, and is tested only after a whole page.
    // With a limit of 3, pages that keep 2 and then 3 return 5, so the limit is not an upper bound
    // on the result. With a limit of 1, a first page holding just a read-only calendar leads to
    // another request.
    if (max_entries && static_cast<int>(out.size()) >= *max_entries) break;
  }
  return out;
}

// --- iCalendar to Calendar API event --------------------------------------

// The Calendar API's form of an event time: a date, or the instant in UTC
// with the event's zone where it has an IANA name (the API refuses a time
// without offset or zone, and any zone name it does not know).
Json google_time(const event_times::EventTime& t) {
  // Both forms need four-digit years to keep their usual length: the longer one takes 20
  // characters and the final zero. snprintf cuts off anything beyond the buffer.
  char text[32];
  const icaltimetype& v = t.value;
  if (t.is_date) {
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", v.year, v.month, v.day);
    return {{"date", text}};
  }
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", v.year, v.month, v.day, v.hour, v.minute,
                v.second);
  // The "Z" fixes the instant, so the clock fields in `v` must already be in UTC. The zone is sent
  // beside it and does not shift the time; an event without a named zone is sent as UTC.
  return {{"dateTime", text}, {"timeZone", t.zone.value_or("UTC")}};
}

// Strips the scheme in any letter case: "MAILTO:x" gives "x". A value without it is returned
// whole, and null gives an empty string.
std::string mail_address(const char* value) {
  std::string v = value ? value : "";
  if (lower(v.substr(0, 7)) == "mailto:") v = v.substr(7);
  return v;
}

// `prop` supplies the display name from its CN parameter, and `value` is the address already read
// from it. Without a CN the key is left out. Only parameters are walked here, which leaves the
// caller's walk over the event's properties undisturbed.
Json person(icalproperty* prop, const char* value) {
  Json out = {{"email", mail_address(value)}};
  if (icalparameter* cn = icalproperty_get_first_parameter(prop, ICAL_CN_PARAMETER))
    if (const char* name = icalparameter_get_cn(cn)) out["displayName"] = name;
  return out;
}

// The parsed tree belongs to libical and must go back through its own free function, which also
// releases the components inside it.
struct IcalFree {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};

}  // namespace

// Reading scopes are enough for the list, but calendar.events alone is not, since it does not
// cover the calendar list.
bool credentials_include_calendar_list(const GoogleCredentials& c) {
  return includes_any(c, {"calendar", "calendar.readonly", "calendar.calendarlist", "calendar.calendarlist.readonly"});
}
// Adding an event needs write access, so the read-only scopes accepted for the list do not count
// here.
bool credentials_include_calendar_events(const GoogleCredentials& c) {
  return includes_any(c, {"calendar", "calendar.events"});
}

// An account without a session answers false before the service is asked for credentials.
bool calendar_list_scope_granted(GmailService& service, const AccountContext& account) {
  if (!account.session) return false;
  return credentials_include_calendar_list(service.credentials(account));
}
bool calendar_events_scope_granted(GmailService& service, const AccountContext& account) {
  if (!account.session) return false;
  return credentials_include_calendar_events(service.credentials(account));
}

// The code in the body lets a client tell a missing calendar permission from any other 403.
http::HttpError google_calendar_scope_http_exception(const std::string& message) {
  return http::HttpError(403, Json{{"code", kCalendarScopeCode}, {"message", message}});
}

// Goes mainly by the message, in lower case, because the failure may arrive as some other
// exception type than GoogleApiError. The third phrase, without a space, is Google's
// machine-readable reason. A looser match on "scope" counts only for a Google error with status
// 403, as the word alone could appear in unrelated messages.
bool is_google_insufficient_scope_error(const std::exception& error) {
  const std::string text = lower(error.what());
  if (text.find("insufficient authentication scopes") != std::string::npos ||
      text.find("insufficient permission") != std::string::npos ||
      text.find("insufficientpermissions") != std::string::npos)
    return true;
  if (auto* api = dynamic_cast<const GoogleApiError*>(&error))
    return api->status() == 403 && text.find("scope") != std::string::npos;
  return false;
}

// An exception_ptr can be inspected only by throwing it again, so each level is rethrown and
// caught here. A match returns the pointer to that inner error, not to the group or wrapper around
// it. An exception not derived from std::exception ends its branch with null.
std::exception_ptr find_google_insufficient_scope_error(std::exception_ptr error) {
  if (!error) return nullptr;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    if (is_google_insufficient_scope_error(e)) return error;
    if (auto* group = dynamic_cast<const GroupedErrors*>(&e))
      for (const auto& member : group->errors())
        if (auto found = find_google_insufficient_scope_error(member)) return found;
    if (auto* nested = dynamic_cast<const std::nested_exception*>(&e))
      return find_google_insufficient_scope_error(nested->nested_ptr());
  } catch (...) {
  }
  return nullptr;
}

std::vector<CalendarSummary> list_google_calendars(GmailService& service, const AccountContext& account,
                                                   std::optional<int> max_entries) {
  // Fetched outside the try block, so a failure to get a token reaches the caller unchanged and is
  // not taken for a missing scope.
  const std::string token = service.access_token(account);
  try {
    return list_with_token(account.session_id, token, max_entries);
  } catch (const GoogleApiError& e) {
    if (is_google_insufficient_scope_error(e))
      throw google_calendar_scope_http_exception(
          "Reconnect Google Calendar in Settings to refresh calendar permissions for this account.");
    throw;
  }
}

// Throws when the text cannot be parsed, holds no event or gives no start; other missing
// properties are left out or given a default. Strings and components returned by libical belong to
// `root`, so they are copied into the JSON before it is freed.
Json ics_to_google_event(const std::string& ics_text) {
  std::unique_ptr<icalcomponent, IcalFree> root(icalparser_parse_string(ics_text.c_str()));
  if (!root) throw GmailServiceError("The invitation is not a readable iCalendar text");
  // The text may be a bare VEVENT or a calendar around it. `event` points into `root` either way
  // and must not be freed by itself.
  icalcomponent* event = icalcomponent_isa(root.get()) == ICAL_VEVENT_COMPONENT
                             ? root.get()
                             : icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT);
  if (!event) throw GmailServiceError("The invitation holds no event");

  Json out = Json::object();
  if (const char* uid = icalcomponent_get_uid(event)) out["iCalUID"] = uid;
  // Free text is made valid UTF-8 first, because dump() throws on broken bytes when the import
  // writes the event out.
  if (const char* s = icalcomponent_get_summary(event)) out["summary"] = to_valid_utf8(s);
  if (const char* d = icalcomponent_get_description(event)) out["description"] = to_valid_utf8(d);
  if (const char* l = icalcomponent_get_location(event)) out["location"] = to_valid_utf8(l);

  const auto start = event_times::event_time(event, ICAL_DTSTART_PROPERTY);
  if (!start || icaltime_is_null_time(start->value)) throw GmailServiceError("The invitation's event has no start");
  out["start"] = google_time(*start);
  const auto end = event_times::event_time(event, ICAL_DTEND_PROPERTY);
  // The end comes from DTEND, else from the start plus DURATION, else from the kind of start. A
  // start at 09:00 with PT1H30M ends at 10:30. An all-day event on 1 May with neither gets 2 May,
  // since the API's end date is the first day after the event. A timed event with neither ends
  // when it starts.
  if (end && !icaltime_is_null_time(end->value)) {
    out["end"] = google_time(*end);
  } else if (icalproperty* duration = icalcomponent_get_first_property(event, ICAL_DURATION_PROPERTY)) {
    out["end"] = google_time(event_times::shifted(*start, icalproperty_get_duration(duration)));
  } else if (start->is_date) {
    out["end"] = google_time(event_times::shifted(*start, event_times::kOneDay));
  } else {
    out["end"] = out["start"];
  }

  if (icalproperty* organizer = icalcomponent_get_first_property(event, ICAL_ORGANIZER_PROPERTY))
    out["organizer"] = person(organizer, icalproperty_get_organizer(organizer));
  Json attendees = Json::array();
  // libical keeps the position of this walk inside the component. Another first/next property call
  // on `event` within the loop would move it and skip or repeat attendees.
  for (icalproperty* p = icalcomponent_get_first_property(event, ICAL_ATTENDEE_PROPERTY); p;
       p = icalcomponent_get_next_property(event, ICAL_ATTENDEE_PROPERTY)) {
    Json a = person(p, icalproperty_get_attendee(p));
    // Stays in place when PARTSTAT is missing or has a value the API has no word for, such as
    // DELEGATED.
    std::string status = "needsAction";
    if (icalparameter* ps = icalproperty_get_first_parameter(p, ICAL_PARTSTAT_PARAMETER)) {
      switch (icalparameter_get_partstat(ps)) {
        case ICAL_PARTSTAT_ACCEPTED: status = "accepted"; break;
        case ICAL_PARTSTAT_DECLINED: status = "declined"; break;
        case ICAL_PARTSTAT_TENTATIVE: status = "tentative"; break;
        default: break;
      }
    }
    a["responseStatus"] = status;
    if (icalparameter* role = icalproperty_get_first_parameter(p, ICAL_ROLE_PARAMETER))
      if (icalparameter_get_role(role) == ICAL_ROLE_OPTPARTICIPANT) a["optional"] = true;
    attendees.push_back(std::move(a));
  }
  // An event without attendees gets no key at all instead of an empty array.
  if (!attendees.empty()) out["attendees"] = std::move(attendees);
  // The getter returns 0 when the property is missing, so its presence is tested first; otherwise
  // an absent sequence would be sent as 0.
  if (icalcomponent_get_first_property(event, ICAL_SEQUENCE_PROPERTY))
    out["sequence"] = icalcomponent_get_sequence(event);
  if (icalcomponent_get_first_property(event, ICAL_STATUS_PROPERTY)) {
    switch (icalcomponent_get_status(event)) {
      case ICAL_STATUS_CONFIRMED: out["status"] = "confirmed"; break;
      case ICAL_STATUS_TENTATIVE: out["status"] = "tentative"; break;
      case ICAL_STATUS_CANCELLED: out["status"] = "cancelled"; break;
      // Other values, such as those meant for to-dos and journals, are not event states in the
      // API, so the key is left out.
      default: break;
    }
  }
  return out;
}

// Sends the converted event to the import endpoint, which files it under the invitation's own
// iCalUID, and returns the event as Google stored it. An unreadable invitation throws before the
// import request is made. Missing permission becomes the 403 that asks the user to reconnect;
// other Google errors are thrown as they came.
Json import_google_calendar_event(GmailService& service, const AccountContext& account,
                                  const std::string& calendar_id, const std::string& ics_text) {
  const std::string token = service.access_token(account);
  const Json event = ics_to_google_event(ics_text);
  // Encoding keeps an id with characters such as "#" or "/" within one path segment.
  const std::string path = "/calendar/v3/calendars/" + url_encode(calendar_id) + "/events/import";
  ApiCall call;
  call.method = "POST";
  call.url = calendar_api_base() + path;
  call.body = event.dump();
  call.content_type = "application/json";
  ApiReply reply = call_with_token(account.session_id, token, call);
  if (!reply.ok()) {
    GoogleApiError error = error_of(reply, "POST", path);
    if (is_google_insufficient_scope_error(error))
      throw google_calendar_scope_http_exception("Reconnect Google Calendar in Settings before adding invites.");
    throw error;
  }
  Json created = Json::parse(reply.body, nullptr, false);
  if (!created.is_object()) throw GmailServiceError("Google Calendar answered with unreadable JSON");
  return created;
}

// Both client values are checked now because the exchange sends them later; without this the user
// would give consent first and fail afterwards. The "consent" prompt makes Google show the screen
// again even for a known user, which is also when it hands out a new refresh token.
std::string get_calendar_addon_auth_url(GmailService& service, const std::string& state) {
  const OAuthClient client = service.oauth_client();
  if (client.client_id.empty() || client.client_secret.empty())
    throw GmailServiceError(
        "Google Calendar incremental OAuth requires GMAIL_OAUTH_CLIENT_ID and GMAIL_OAUTH_CLIENT_SECRET on the "
        "sidecar (local redirect to /api/auth/callback).");
  return start_flow(google_calendar_addon_scopes(), "consent", true, state, client);
}

// Asks for the mail scopes alone, without adding earlier grants, and lets the user choose the
// account first.
std::string get_auth_url(GmailService& service, const std::optional<std::string>& state) {
  if (!service.is_configured()) throw GmailServiceError("OAuth2 credentials not configured");
  return start_flow(gmail_signin_scopes(), "select_account consent", false, state, service.oauth_client());
}

// Ends in an exception either way; the lookup only decides which message the user sees. A flow
// found here is used up.
Json authenticate_with_code(GmailService& /*service*/, const std::string& /*code*/,
                            const std::optional<std::string>& state) {
  // Mail sign-in runs through the remote bridge; this legacy pair only
  // completes for a flow kept under its state, which no route keeps.
  if (!take_flow(state))
    throw GmailServiceError(
        "OAuth flow not found. This can happen if the flow expired or get_auth_url() wasn't called first. "
        "Please try signing in again.");
  throw GmailServiceError("Local Gmail sign-in is not supported; sign in from Ostrafen.");
}

// Trades the consent's code for tokens using the flow kept under `state`. The flow is taken first,
// so after any failure below the same callback cannot be tried again. The credentials are only
// returned; storing them in a session is up to the caller.
GoogleCredentials exchange_calendar_addon_code(GmailService& /*service*/, const std::string& code,
                                               const std::string& state) {
  std::optional<PendingFlow> flow = take_flow(state);
  if (!flow)
    throw GmailServiceError(
        "OAuth flow not found. Open Settings and start \xE2\x80\x9C" "Connect Google Calendar\xE2\x80\x9D again.");
  const std::string token_uri = flow->token_uri.empty() ? config::current().google_token_uri : flow->token_uri;
  // The form carries the client secret and the code, so nothing is sent to a plain http address
  // unless it is on this machine.
  if (!config::is_secure_or_loopback_url(token_uri))
    throw GmailServiceError("Google token endpoint is neither https nor loopback");

  std::vector<std::pair<std::string, std::string>> fields = {{"code", code},
                                                             {"client_id", flow->client_id},
                                                             {"client_secret", flow->client_secret},
                                                             {"redirect_uri", flow->redirect_uri},
                                                             {"grant_type", "authorization_code"}};
  // Google hashes this and compares it with the challenge from the consent URL; a mismatch fails
  // the exchange.
  if (!flow->code_verifier.empty()) fields.emplace_back("code_verifier", flow->code_verifier);
  std::string form;
  for (const auto& [k, v] : fields) form += (form.empty() ? "" : "&") + url_encode(k) + "=" + url_encode(v);

  http::outbound::Request request;
  request.method = "POST";
  request.url = token_uri;
  request.timeout_s = 60;
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"Accept", "application/json"}};
  request.body = form;
  http::outbound::Result result = http::outbound::perform(request);
  if (!result.ok()) throw GmailServiceError("Google token exchange failed: " + result.error);
  Json reply = Json::parse(result.response.body, nullptr, false);
  // An unreadable body becomes an empty object, so the lookups below stay valid. With status 200
  // it then fails for want of an access_token; with another status the raw body is quoted.
  if (!reply.is_object()) reply = Json::object();
  if (result.response.status != 200) {
    std::string reason;
    if (reply.contains("error_description") && reply["error_description"].is_string())
      reason = reply["error_description"];
    else if (reply.contains("error") && reply["error"].is_string())
      reason = reply["error"];
    else
      reason = result.response.body.substr(0, 800);
    throw GmailServiceError("Google token exchange failed (" + std::to_string(result.response.status) +
                            "): " + reason);
  }
  if (!reply.contains("access_token") || !reply["access_token"].is_string() ||
      reply["access_token"].get<std::string>().empty())
    throw GmailServiceError("Google returned no access_token.");

  GoogleCredentials credentials;
  credentials.token = reply["access_token"].get<std::string>();
  if (reply.contains("refresh_token") && reply["refresh_token"].is_string())
    credentials.refresh_token = reply["refresh_token"].get<std::string>();
  // Google's own list wins because it can differ from the request: the user may refuse some
  // scopes, and earlier grants may be included. Without a list, the requested scopes are taken as
  // granted.
  if (reply.contains("scope") && reply["scope"].is_string() && !reply["scope"].get<std::string>().empty()) {
    std::string scope = reply["scope"];
    std::size_t pos = 0;
    while (pos < scope.size()) {
      std::size_t end = scope.find(' ', pos);
      if (end == std::string::npos) end = scope.size();
      // Skips empty pieces: in "a  b" the second space is found at `pos` itself, so only "a" and
      // "b" are added.
      if (end > pos) credentials.scopes.push_back(scope.substr(pos, end - pos));
      pos = end + 1;
    }
  } else {
    credentials.scopes = google_calendar_addon_scopes();
  }
  // Google gives a lifetime in seconds, so 3600 becomes one hour from now. A missing, zero or
  // negative value sets no expiry.
  if (reply.contains("expires_in") && reply["expires_in"].is_number_integer() && reply["expires_in"].get<long>() > 0)
    credentials.expiry = std::chrono::system_clock::now() + std::chrono::seconds(reply["expires_in"].get<long>());
  if (reply.contains("id_token") && reply["id_token"].is_string()) credentials.id_token = reply["id_token"].get<std::string>();
  // The token address and client values travel with the credentials because a refresh token works
  // only for the client it was issued to.
  credentials.token_uri = token_uri;
  credentials.client_id = flow->client_id;
  credentials.client_secret = flow->client_secret;
  return credentials;
}

// Tries the new token on a real calendar list, since a granted scope does not show that the API is
// enabled for the project. The calendars are discarded and only an error counts, so an account
// without a writable calendar passes. A permission error is reworded for whoever sets up the
// consent screen.
void validate_google_calendar_access(const GoogleCredentials& credentials) {
  if (!credentials.has_token()) throw GmailServiceError("Google returned no access_token.");
  try {
    list_with_token(kValidationPool, *credentials.token, 1);
  } catch (const std::exception& e) {
    if (is_google_insufficient_scope_error(e))
      throw GmailServiceError(
          "Google did not grant calendar list permission. Enable Google Calendar API and add "
          "calendar.calendarlist.readonly to the OAuth consent screen, then reconnect Google Calendar.");
    throw;
  }
}

// Replaces the session's credentials with the new ones, keeping what the calendar consent may
// lack: the old refresh token and the earlier scopes. Access token, expiry and client values come
// from the new credentials. The session must exist.
void apply_calendar_credentials_to_session(GmailService& service, const std::string& session_id,
                                           GoogleCredentials credentials) {
  std::shared_ptr<GmailSession> session = service.get_user_session(session_id);
  if (!session) throw GmailServiceError("Gmail session not found");
  // The function changes and finally moves from the captured `credentials`, so it is good for one
  // call only.
  service.update_credentials(session, [&](GoogleCredentials& current) {
    // Google may leave the refresh token out of a later exchange; without this line the session
    // could no longer renew its access token.
    if (current.has_refresh_token() && !credentials.has_refresh_token())
      credentials.refresh_token = current.refresh_token;
    std::vector<std::string> merged;
    for (const auto* list : {&current.scopes, &credentials.scopes})
      for (const auto& scope : *list) {
        // Scopes are compared in normalized form, so two spellings of one scope are stored once.
        // Existing ones come first: {A, B} joined with {B, C} gives {A, B, C}.
        std::string s = normalize_scope(scope);
        if (std::find(merged.begin(), merged.end(), s) == merged.end()) merged.push_back(s);
      }
    if (!merged.empty()) credentials.scopes = std::move(merged);
    current = std::move(credentials);
  });
  log::info(kLogger, "Google Calendar permission stored for Gmail session sid=" + session_id);
}

void clear_pending_flows_for_tests() {
  // Both containers are emptied under one lock, so no old state is left in the queue to count
  // towards the limit.
  std::lock_guard lock(flows_mutex());
  pending_flows().clear();
  flow_order().clear();
}

}  // namespace postwarden::gmail
