/*
 * Signs in to a CalDAV service with basic authentication, lists the account's calendars and stores
 * an invitation as one event resource. Both operations build a Client, which walks from the
 * configured root to the principal and from there to the calendar home. Each step adds the origin
 * it found to the set that send() checks, so discovery has to run before a request to a host other
 * than the root's. A listing is then parsed by local element name, while an import first checks
 * that its target lies below the home. A refused address, a failed request or a status outside 2xx
 * ends the operation with a CaldavError.
 */
#include "icloud_caldav_calendar.h"

#include <curl/curl.h>
#include <libical/ical.h>
#include <openssl/evp.h>

#include <pugixml.hpp>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <tuple>

#include "calendar_invites.h"
#include "config/config.h"
#include "http_client/http_client.h"

namespace postwarden::icloud {
namespace {

constexpr double kTimeoutSeconds = 30;
constexpr std::size_t kSummaryMaxChars = 120;

std::string lower(std::string text) {
  // The parameter is unsigned char because std::tolower is undefined for negative values, which
  // bytes above 0x7F are where char is signed.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

std::string trim(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(b, e - b + 1);
}

using CurlUrl = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

// Gives a null pointer both when curl cannot create a handle and when the text is not an absolute
// URL, so callers have one condition to test.
CurlUrl parse(const std::string& text) {
  CurlUrl url(curl_url(), curl_url_cleanup);
  if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return CurlUrl(nullptr, curl_url_cleanup);
  return url;
}

// An absent component and an error both come back as an empty string. Curl allocates the value, so
// it is copied and then freed here.
std::string part(CURLU* url, CURLUPart which, unsigned flags = 0) {
  char* value = nullptr;
  if (curl_url_get(url, which, &value, flags) != CURLUE_OK) return {};
  std::string out = value;
  curl_free(value);
  return out;
}

// scheme, host, port: where a credential may go.
using Origin = std::tuple<std::string, std::string, std::string>;

std::optional<Origin> origin_of(const std::string& text) {
  CurlUrl url = parse(text);
  if (!url) return std::nullopt;
  // Scheme and host ignore case, so both are lowercased. Asking for the default port makes an
  // https URL without a port equal to one that spells out 443.
  return Origin{lower(part(url.get(), CURLUPART_SCHEME)), lower(part(url.get(), CURLUPART_HOST)),
                part(url.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT)};
}

std::string path_of(const std::string& text) {
  CurlUrl url = parse(text);
  return url ? part(url.get(), CURLUPART_PATH) : std::string();
}

// Drops the namespace prefix, which each server chooses for itself: "D:href" and "href" both
// become "href". The result is lowercase, so the names it is compared with must be lowercase too.
std::string local_name(const char* name) {
  std::string text = name;
  const auto colon = text.find(':');
  return lower(colon == std::string::npos ? text : text.substr(colon + 1));
}

// Looks at direct children only. Without a match it returns a null node, on which pugixml calls
// give empty results, so lookups can be chained without checks in between.
pugi::xml_node child(pugi::xml_node node, const char* name) {
  for (pugi::xml_node c : node.children())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) return c;
  return {};
}

std::vector<pugi::xml_node> children(pugi::xml_node node, const char* name) {
  std::vector<pugi::xml_node> out;
  for (pugi::xml_node c : node.children())
    if (c.type() == pugi::node_element && local_name(c.name()) == name) out.push_back(c);
  return out;
}

bool propstat_ok(pugi::xml_node propstat) {
  pugi::xml_node status = child(propstat, "status");
  // A propstat without a status counts as successful.
  if (!status) return true;
  return std::string(status.text().get()).find(" 200") != std::string::npos;
}

// The properties of each <response> whose propstat is 200, with its href.
struct DavEntry {
  std::string href;
  // These are handles into the parsed document, which must therefore outlive the entry.
  std::vector<pugi::xml_node> props;
};

// A root other than multistatus yields an empty list. A response without a successful propstat
// still yields an entry, with no props.
std::vector<DavEntry> responses(const pugi::xml_document& doc) {
  std::vector<DavEntry> out;
  pugi::xml_node root = doc.document_element();
  if (!root || local_name(root.name()) != "multistatus") return out;
  for (pugi::xml_node r : children(root, "response")) {
    DavEntry entry;
    entry.href = trim(child(r, "href").text().get());
    for (pugi::xml_node ps : children(r, "propstat"))
      if (propstat_ok(ps))
        if (pugi::xml_node prop = child(ps, "prop")) entry.props.push_back(prop);
    out.push_back(std::move(entry));
  }
  return out;
}

// A server may spread one response's properties over several propstat blocks, so each successful
// one is searched and the first match wins.
pugi::xml_node find_prop(const DavEntry& entry, const char* name) {
  for (pugi::xml_node prop : entry.props)
    if (pugi::xml_node found = child(prop, name)) return found;
  return {};
}

std::string basic_auth(const std::string& user, const std::string& password) {
  const std::string raw = user + ":" + password;
  // Base64 writes 4 characters for each started group of 3 bytes: 10 bytes need 4 * ((10 + 2) / 3)
  // = 16. EVP_EncodeBlock also writes a closing zero byte, which falls on the string's own
  // terminator.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<std::size_t>(n));
  return "Basic " + out;
}

std::string status_text(long status) {
  switch (status) {
    case 400: return "400 Bad Request";
    case 401: return "401 Unauthorized";
    case 403: return "403 Forbidden";
    case 404: return "404 Not Found";
    case 409: return "409 Conflict";
    case 412: return "412 Precondition Failed";
    case 415: return "415 Unsupported Media Type";
    default: return std::to_string(status);
  }
}

// One signed-in conversation with the CalDAV service. The password only
// goes to origins in `allowed_`: the root's, and those discovery named.
class Client {
 public:
  Client(std::string user, std::string password) : user_(std::move(user)), password_(std::move(password)) {
    // The root is the one origin admitted without discovery. It is checked here, so an unusable
    // configured address throws before a request carries the password.
    root_ = caldav_root();
    if (!config::is_secure_or_loopback_url(root_)) throw CaldavError("CalDAV service address must use https");
    auto origin = origin_of(root_);
    if (!origin) throw CaldavError("CalDAV service address is not a valid URL");
    allowed_.insert(*origin);
  }

  // The calendar home's URL.
  std::string discover_home() {
    // discovered() admits the origin of each URL it returns, so the next request passes the check
    // in send() even when the server names another host.
    const std::string principal = discovered(root_, propfind(root_, "0", property_body("current-user-principal")),
                                             "current-user-principal");
    return discovered(principal, propfind(principal, "0", calendar_home_body()), "calendar-home-set");
  }

  // Depth 1 covers the home itself as well as its direct children, so the parser has to filter the
  // answer by resource type.
  std::string list_home(const std::string& home) { return propfind(home, "1", listing_body()); }

  http::Response send(const std::string& method, const std::string& url, const std::string& depth,
                      const std::string& content_type, const std::string& body) {
    // This test stands before the Authorization header is built, so a URL outside allowed_ throws
    // with nothing sent. The port counts as well: the same host on another port is another origin.
    auto origin = origin_of(url);
    if (!origin || !allowed_.count(*origin) || !config::is_secure_or_loopback_url(url))
      throw CaldavError("CalDAV address outside this account's service");
    http::Request request;
    request.method = method;
    request.url = url;
    request.timeout_s = kTimeoutSeconds;
    request.headers.emplace_back("Authorization", basic_auth(user_, password_));
    if (!depth.empty()) request.headers.emplace_back("Depth", depth);
    if (!content_type.empty()) request.headers.emplace_back("Content-Type", content_type);
    request.body = body;
    http::Result result = http::perform(request);
    if (!result.ok()) throw CaldavError("CalDAV request failed: " + result.error);
    const long status = result.response.status;
    // The 207 of a PROPFIND and the 201 or 204 of a PUT pass. A redirect status that reaches this
    // point, such as 301, throws.
    if (status < 200 || status >= 300)
      throw CaldavError("CalDAV " + method + " failed: " + status_text(status));
    return std::move(result.response);
  }

 private:
  std::string propfind(const std::string& url, const std::string& depth, const std::string& body) {
    return send("PROPFIND", url, depth, "application/xml; charset=utf-8", body).body;
  }

  std::string discovered(const std::string& base, const std::string& xml, const std::string& property) {
    auto href = find_property_href(xml, property);
    if (!href) throw CaldavError("CalDAV server gave no " + property);
    // The href may be a bare path or a full URL on another host; resolving it against the URL just
    // queried handles both.
    auto url = resolve_href(base, *href);
    if (!url || !config::is_secure_or_loopback_url(*url)) throw CaldavError("CalDAV server gave an unusable " + property);
    // From here on the password may go to this origin, so the https-or-loopback test above has to
    // come first.
    if (auto origin = origin_of(*url)) allowed_.insert(*origin);
    return *url;
  }

  static std::string property_body(const std::string& name) {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\"><d:prop><d:" + name +
           "/></d:prop></d:propfind>";
  }
  static std::string calendar_home_body() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\" "
           "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><c:calendar-home-set/></d:prop></d:propfind>";
  }
  static std::string listing_body() {
    return "<?xml version=\"1.0\" encoding=\"utf-8\"?><d:propfind xmlns:d=\"DAV:\" "
           "xmlns:c=\"urn:ietf:params:xml:ns:caldav\"><d:prop><d:resourcetype/><d:displayname/>"
           "<c:supported-calendar-component-set/></d:prop></d:propfind>";
  }

  std::string user_;
  std::string password_;
  std::string root_;
  std::set<Origin> allowed_;
};

std::string percent_decoded(const std::string& text) {
  int length = 0;
  // The length comes from curl and not from a search for the terminator, so a decoded %00 stays in
  // the result, where lies_under() can refuse it.
  char* decoded = curl_easy_unescape(nullptr, text.c_str(), static_cast<int>(text.size()), &length);
  if (!decoded) return {};
  std::string out(decoded, static_cast<std::size_t>(length));
  curl_free(decoded);
  return out;
}

bool has_dot_segment(const std::string& path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    // Whole segments are compared: "/a/.." splits into "", "a" and "..", which matches, while
    // "/a/..b" does not.
    const std::string segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

// Compared decoded, since servers and callers may encode "@" and the like
// differently; a decoded dot segment could climb out, so it never matches.
bool lies_under(const std::string& url, const std::string& home) {
  auto a = origin_of(url);
  auto b = origin_of(home);
  if (!a || !b || *a != *b) return false;
  std::string home_path = percent_decoded(path_of(home));
  // Without the closing slash a home of "/1/cal" would also match "/1/calendars/x".
  if (home_path.empty() || home_path.back() != '/') home_path += '/';
  const std::string path = percent_decoded(path_of(url));
  if (path.find('\0') != std::string::npos || has_dot_segment(path)) return false;
  // The path must be strictly longer, so the home itself does not count as lying under the home.
  return path.size() > home_path.size() && path.compare(0, home_path.size(), home_path) == 0;
}

}  // namespace

std::string caldav_root() { return config::current().icloud_caldav_url; }

std::optional<std::string> resolve_href(const std::string& base, const std::string& href) {
  CurlUrl url = parse(base);
  if (!url || href.empty()) return std::nullopt;
  // On a handle that already holds a URL, curl resolves a relative reference against it, while an
  // absolute href replaces it. With a base path of "/1/principal/", the href "/1/calendars/" keeps
  // the host and swaps the path.
  if (curl_url_set(url.get(), CURLUPART_URL, href.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string out = part(url.get(), CURLUPART_URL);
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> find_property_href(const std::string& multistatus, const std::string& property) {
  pugi::xml_document doc;
  // Unreadable XML counts as "not found" here, whereas parse_calendar_collections() throws for it.
  if (!doc.load_string(multistatus.c_str())) return std::nullopt;
  for (const DavEntry& entry : responses(doc))
    if (pugi::xml_node prop = find_prop(entry, lower(property).c_str())) {
      // An empty or missing href does not end the search, since a later response may still supply
      // one.
      const std::string href = trim(child(prop, "href").text().get());
      if (!href.empty()) return href;
    }
  return std::nullopt;
}

std::vector<CalendarSummary> parse_calendar_collections(const std::string& multistatus, const std::string& base) {
  pugi::xml_document doc;
  if (!doc.load_string(multistatus.c_str())) throw CaldavError("CalDAV server sent an unreadable calendar list");
  std::vector<CalendarSummary> out;
  for (const DavEntry& entry : responses(doc)) {
    pugi::xml_node type = find_prop(entry, "resourcetype");
    // Each type is a child element of resourcetype, so a plain collection has no calendar child
    // and is skipped.
    if (!type || !child(type, "calendar")) continue;
    // The component set is optional: a calendar that does not report one is kept, but one that
    // does must name VEVENT.
    if (pugi::xml_node set = find_prop(entry, "supported-calendar-component-set")) {
      bool events = false;
      for (pugi::xml_node comp : children(set, "comp"))
        if (lower(comp.attribute("name").value()) == "vevent") events = true;
      // Reminder lists hold tasks only.
      if (!events) continue;
    }
    auto url = resolve_href(base, entry.href);
    if (!url || url->empty()) continue;
    CalendarSummary summary;
    // The absolute URL serves as the id, and it is the form an import needs as its calendar_url.
    summary.id = *url;
    summary.summary = calendar_summary_text(find_prop(entry, "displayname").text().get(), *url);
    out.push_back(std::move(summary));
  }
  return out;
}

std::string calendar_summary_text(const std::string& display_name, const std::string& url) {
  const std::string name = trim(display_name);
  if (!name.empty()) return name;
  std::string path = path_of(url);
  if (path.empty()) path = url;
  while (!path.empty() && path.back() == '/') path.pop_back();
  // Takes what follows the last slash: "/1/calendars/home%20work/" has lost its closing slash
  // above, leaves "home%20work" here and decodes to "home work".
  std::string segment = path.substr(path.find_last_of('/') == std::string::npos ? 0 : path.find_last_of('/') + 1);
  int length = 0;
  if (char* decoded = curl_easy_unescape(nullptr, segment.c_str(), static_cast<int>(segment.size()), &length)) {
    segment.assign(decoded, static_cast<std::size_t>(length));
    curl_free(decoded);
  }
  // Percent-decoding can produce arbitrary bytes, so the text goes through to_valid_utf8() before
  // it is cut.
  return utf8_prefix(to_valid_utf8(segment), kSummaryMaxChars);
}

// CalDAV does not allow METHOD in a stored calendar resource, though invitations sent by mail
// carry it.
std::string without_method_line(const std::string& ics_text) {
  std::string out;
  out.reserve(ics_text.size());
  std::size_t pos = 0;
  bool dropping = false;
  while (pos < ics_text.size()) {
    std::size_t end = ics_text.find('\n', pos);
    // The end lies just past the newline, so kept lines are copied with their own line endings,
    // and a last line without one works too.
    end = end == std::string::npos ? ics_text.size() : end + 1;
    const std::string_view line(ics_text.data() + pos, end - pos);
    // ICS folds long lines by starting the next with a space or tab. Such a line keeps the current
    // dropping state, so the folded rest of a METHOD line goes with it.
    const bool continuation = !line.empty() && (line[0] == ' ' || line[0] == '\t');
    if (!continuation) {
      // A property name ends at ":" or, when parameters follow, at ";". Including that mark in the
      // seven characters keeps properties whose names merely begin with METHOD.
      dropping = line.size() >= 7 && lower(std::string(line.substr(0, 7))) == "method:";
      if (!dropping && line.size() >= 7 && lower(std::string(line.substr(0, 7))) == "method;") dropping = true;
    }
    if (!dropping) out.append(line);
    pos = end;
  }
  return out;
}

std::string event_resource_name(const std::string& ics_text) {
  std::string uid;
  if (icalcomponent* root = icalparser_parse_string(ics_text.c_str())) {
    // Accepts a bare VEVENT as well as one wrapped in a calendar; with several events, the first
    // one's UID names the resource.
    icalcomponent* event = icalcomponent_isa(root) == ICAL_VEVENT_COMPONENT
                               ? root
                               : icalcomponent_get_first_component(root, ICAL_VEVENT_COMPONENT);
    // The UID text belongs to the component tree, so it is copied before the tree is freed below.
    if (event)
      if (const char* value = icalcomponent_get_uid(event)) uid = value;
    icalcomponent_free(root);
  }
  // The same invitation lands on the same resource, so a repeat replaces it.
  if (!uid.empty()) return ics_fingerprint(uid) + ".ics";
  return new_uuid4() + ".ics";
}

std::vector<CalendarSummary> list_icloud_calendars(const std::string& address, const std::string& password) {
  Client client(address, password);
  const std::string home = client.discover_home();
  // The home is both the URL listed and the base for the hrefs in the answer.
  return parse_calendar_collections(client.list_home(home), home);
}

CalendarImportResult import_ics_to_icloud_calendar(const std::string& address, const std::string& password,
                                                   const std::string& calendar_url, const std::string& ics_text) {
  Client client(address, password);
  const std::string home = client.discover_home();
  // A caller-chosen address would receive the password.
  if (!lies_under(calendar_url, home)) throw CaldavError("Calendar is not one of this account's calendars");
  // lies_under() compares origin and path only, so a query or fragment needs its own test: the
  // resource name appended below would land there instead of in the path.
  std::string target = calendar_url;
  if (target.find('?') != std::string::npos || target.find('#') != std::string::npos)
    throw CaldavError("Calendar is not one of this account's calendars");
  // The target cannot be empty here, because an empty string does not parse as a URL and
  // lies_under() has refused it.
  if (target.back() != '/') target += '/';
  target += event_resource_name(ics_text);
  // send() throws unless the status is 2xx, so the success below is set only after the server has
  // accepted the resource.
  client.send("PUT", target, "", "text/calendar; charset=utf-8", without_method_line(ics_text));
  CalendarImportResult result;
  result.success = true;
  // This id is newly generated and differs from both the event's UID and the resource name.
  result.event = {{"id", new_uuid4()}};
  return result;
}

}  // namespace postwarden::icloud
