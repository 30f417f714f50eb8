/*
 * Turns mailbox operations into Graph REST calls and Graph's JSON back into the program's mail
 * types. Each Mailbox method builds a path and query, sends it through Mailbox::request to the
 * service, which handles tokens and the retry, and then checks the status itself. Reads throw on a
 * bad status, while the small changes such as flags and moves return false. Message JSON passes
 * through the preview converter, which the full converter extends. Full messages are kept in a
 * process-wide cache guarded by its own mutex, and the bootstrap runs several fetches side by side
 * on copies of the account.
 */
#include "microsoft_graph_mail_service/mailbox.h"

#include <libical/ical.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include "calendar_invites.h"
#include "event_times.h"
#include "mail_parts.h"
#include "text_util.h"

namespace postwarden::graph {
namespace {

// An entry exactly ten minutes old still counts as fresh; both the lookup and the clean-up use
// this limit the same way.
constexpr auto kMessageCacheTtl = std::chrono::minutes(10);
constexpr const char* kOrderBy = "receivedDateTime desc";
// Graph only accepts a filter whose first clause is on the $orderby property.
constexpr const char* kOrderedFilterPrefix = "receivedDateTime ge 1900-01-01T00:00:00Z and ";

std::string lower(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
  return text;
}

// Text made only of whitespace gives an empty string, which callers use to tell blank input from
// real input.
std::string trim(const std::string& text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  if (b == std::string::npos) return {};
  const auto e = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(b, e - b + 1);
}

std::string text_of(const Json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Returns a reference into `object`, or to a shared null when the key is missing, so lookups can
// be chained without checks. The parent must outlive the result, which is why callers keep a
// parsed answer in a named variable first.
const Json& member(const Json& object, const char* key) {
  static const Json null_value;
  if (!object.is_object()) return null_value;
  auto it = object.find(key);
  return it == object.end() ? null_value : *it;
}

bool is_ok(long status) { return status >= 200 && status < 300; }

// An empty body (202, 204) reads as {}; a garbled one is a failure, never an
// empty page or record.
Json parse_body(const GraphResponse& response) {
  // Whitespace counts as empty too, so callers can look up members in the result without a special
  // case.
  if (response.body.find_first_not_of(" \t\r\n") == std::string::npos) return Json::object();
  Json parsed = Json::parse(response.body, nullptr, false);
  if (parsed.is_discarded()) throw MicrosoftGraphMailError("Graph answered with unreadable JSON");
  return parsed;
}

// The response body goes into both the exception's own field and its text, so the reason Graph
// gave is not lost.
[[noreturn]] void throw_status(const GraphResponse& response) {
  throw GraphStatusError(response.status, response.body,
                         "Graph request failed (" + std::to_string(response.status) + "): " + response.body);
}

std::string base64(const std::string& bytes) {
  // Each started group of three bytes takes four characters: 4 bytes give 4 * ((4 + 2) / 3) = 8.
  // EVP_EncodeBlock also writes a closing zero, which lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Splits at each comma and uses every non-blank part whole as an address. "a@x, ,b@x" gives two
// entries, and empty text gives an empty array.
Json recipients(const std::string& text) {
  Json out = Json::array();
  std::size_t start = 0;
  // The comparison includes the end position, so the text after the last comma is handled; a
  // missing comma moves `start` past the end and stops the loop.
  while (start <= text.size()) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    const std::string part = trim(text.substr(start, comma - start));
    if (!part.empty()) out.push_back({{"emailAddress", {{"address", part}}}});
    start = comma + 1;
  }
  return out;
}

// --- Message cache: per account and message id ---------------------------

struct CacheEntry {
  MailMessage message;
  std::chrono::steady_clock::time_point stored;
};

// Shared by all Mailbox objects, which are short-lived and hold no cache themselves. The mutex
// guards every field, including the replaceable clock.
struct MessageCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, CacheEntry> entries;
  CacheClock clock;
  // Counts insertions, so that get_message can run its clean-up at intervals instead of on each
  // store.
  unsigned long stores = 0;
};

MessageCache& message_cache() {
  static MessageCache cache;
  return cache;
}

// The clock is copied under the lock and called after its release, so a test clock that touches
// the cache cannot block on the same mutex. With no clock set, the steady clock is used, which
// does not jump with the system time.
std::chrono::steady_clock::time_point cache_now() {
  MessageCache& cache = message_cache();
  CacheClock clock;
  {
    std::lock_guard lock(cache.mutex);
    clock = cache.clock;
  }
  return clock ? clock() : std::chrono::steady_clock::now();
}

std::atomic<long long>& bootstrap_deadline_ms() {
  // Milliseconds. Atomic because a test may replace the value while a bootstrap reads it.
  static std::atomic<long long> value{4000};
  return value;
}

// --- iCalendar --------------------------------------------------------------

std::string format_date_time(const icaltimetype& t) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", t.year, t.month, t.day, t.hour, t.minute, t.second);
  return buf;
}

icaltimetype now_utc() { return icaltime_current_time_with_zone(icaltimezone_get_utc_timezone()); }

// Graph's form: the time in UTC, a date as its midnight; an unreadable
// value as the current time.
Json time_value(const event_times::EventTime& t) {
  if (icaltime_is_null_time(t.value)) return {{"dateTime", format_date_time(now_utc())}, {"timeZone", "UTC"}};
  if (t.is_date) {
    // A date has no time of day, so the fields are cleared on a copy. 1 May 2024 becomes
    // "2024-05-01T00:00:00".
    icaltimetype midnight = t.value;
    midnight.is_date = 0;
    midnight.hour = midnight.minute = midnight.second = 0;
    return {{"dateTime", format_date_time(midnight)}, {"timeZone", "UTC"}};
  }
  return {{"dateTime", format_date_time(t.value)}, {"timeZone", "UTC"}};
}

struct IcalDeleter {
  void operator()(icalcomponent* c) const { icalcomponent_free(c); }
};

// Inside the quoted $search value a double quote or backslash of the query
// must be escaped, or Graph refuses the request.
std::string quoted_search_text(const std::string& query) {
  std::string out;
  out.reserve(query.size());
  for (char c : query) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

// Maps canonical keys to Graph's well-known folder names. "starred" and "unread" are filters
// rather than folders and so give nothing; each caller chooses its own fallback.
std::optional<std::string> graph_folder_name(const std::string& key) {
  static const std::map<std::string, std::string> table = {
      {"inbox", "inbox"}, {"sent", "sentitems"}, {"drafts", "drafts"},   {"trash", "deleteditems"},
      {"spam", "junkemail"}, {"junk", "junkemail"}, {"archive", "archive"}};
  auto it = table.find(key);
  if (it == table.end()) return std::nullopt;
  return it->second;
}

// Ids go into the path through this function, since they can hold characters such as "/" or "="
// that would change the address.
std::string graph_path_segment(const std::string& text) { return text::percent_encode(text); }

// Tolerates missing or mistyped fields throughout: each gets a default instead of an exception, so
// one odd message does not spoil a whole page.
MailMessage graph_message_to_preview(const Json& m) {
  MailMessage out;
  out.id = text_of(m, "id");
  const std::string conversation = text_of(m, "conversationId");
  // A message without a conversation forms a thread of its own under its own id.
  out.thread_id = conversation.empty() ? out.id : conversation;
  out.subject = text_of(m, "subject");
  if (out.subject.empty()) out.subject = "(No Subject)";

  const Json& from = member(member(m, "from"), "emailAddress");
  const std::string name = text_of(from, "name");
  const std::string address = text_of(from, "address");
  // With both parts the sender reads "Name <address>"; with only one of them, that one stands
  // alone.
  if (!name.empty() && !address.empty())
    out.from = name + " <" + address + ">";
  else
    out.from = address.empty() ? name : address;

  const Json& to = member(m, "toRecipients");
  if (to.is_array()) {
    for (const Json& r : to) {
      const Json& email = member(r, "emailAddress");
      const std::string addr = text_of(email, "address");
      // A recipient without an address is left out even if it has a name. The others are shown by
      // name where there is one, else by address.
      if (addr.empty()) continue;
      const std::string shown = text_of(email, "name");
      if (!out.to.empty()) out.to += ", ";
      out.to += shown.empty() ? addr : shown;
    }
  }

  std::string date = text_of(m, "receivedDateTime");
  // Drafts and similar messages may lack a received time, so the sent time takes its place.
  if (date.empty()) date = text_of(m, "sentDateTime");
  out.date = date;
  out.timestamp = date;

  const Json& is_read = member(m, "isRead");
  // Only an explicit false counts as unread; a missing isRead leaves the message as read.
  const bool unread = is_read.is_boolean() && !is_read.get<bool>();
  const bool flagged = lower(text_of(member(m, "flag"), "flagStatus")) == "flagged";
  if (unread) out.labels.emplace_back("UNREAD");
  if (flagged) out.labels.emplace_back("STARRED");
  out.snippet = text_of(m, "bodyPreview");
  const Json& size = member(m, "size");
  out.size_estimate = size.is_number_integer() ? size.get<std::int64_t>() : 0;
  out.is_unread = unread;
  out.is_important = text_of(m, "importance") == "high";
  out.is_starred = flagged;
  out.is_preview = true;
  return out;
}

// Expects a message fetched with its attachments expanded. It starts from the preview and then
// adds the body, the attachment details and the calendar invites.
MailMessage graph_message_to_full(const Json& m) {
  MailMessage out = graph_message_to_preview(m);
  const Json& body = member(m, "body");
  const std::string type = lower(text_of(body, "contentType"));
  // Graph returns one body form, so one of the two fields stays empty; an unknown content type
  // leaves both empty.
  if (type == "text") out.body_text = text_of(body, "content");
  if (type == "html") out.body_html = text_of(body, "content");
  const Json& attachments = member(m, "attachments");
  if (attachments.is_array()) {
    for (const Json& a : attachments) {
      const std::string kind = text_of(a, "@odata.type");
      // Compares only the end of the type name, so "#microsoft.graph.fileAttachment" matches
      // whatever prefix stands before it.
      auto kind_is = [&kind](std::string_view suffix) {
        return kind.size() >= suffix.size() && kind.compare(kind.size() - suffix.size(), suffix.size(), suffix) == 0;
      };
      // An attached item (a forwarded message) downloads as its MIME text;
      // a reference attachment has no bytes here to offer.
      const bool item = kind_is("itemAttachment");
      if (!kind_is("fileAttachment") && !item) continue;
      AttachmentInfo info;
      info.filename = item ? attached_message_filename(text_of(a, "name")) : text_of(a, "name");
      if (info.filename.empty()) info.filename = "attachment";
      info.mime_type = text_of(a, "contentType");
      // The fallback type follows the kind of attachment: an attached item is offered as a mail
      // message, a file as plain bytes.
      if (info.mime_type.empty()) info.mime_type = item ? "message/rfc822" : "application/octet-stream";
      const Json& size = member(a, "size");
      info.size = size.is_number_integer() ? size.get<std::int64_t>() : 0;
      info.attachment_id = text_of(a, "id");
      const std::string cid = text_of(a, "contentId");
      if (!cid.empty()) info.content_id = cid;
      const Json& is_inline = member(a, "isInline");
      info.is_inline = is_inline.is_boolean() && is_inline.get<bool>();
      const std::string location = text_of(a, "contentLocation");
      if (!location.empty()) info.content_location = location;
      out.attachments.push_back(std::move(info));
    }
  }
  // Undoes the mark that the preview converter set, since the record is now complete.
  out.is_preview = false;
  out.calendar_invites = extract_graph_calendar_invites(m);
  return out;
}

// Builds the message object shared by sending and saving a draft. Attachment bytes travel inside
// the JSON as Base64, so the request grows by about a third over their size.
Json graph_outgoing_message(const std::string& to, const std::string& subject, const std::string& body,
                            const std::string& cc, const std::string& bcc,
                            const std::vector<models::OutgoingAttachment>& attachments, bool is_html, bool draft) {
  Json message = {{"subject", subject}, {"body", {{"contentType", is_html ? "HTML" : "Text"}, {"content", body}}}};
  // A draft may have no recipient yet, and then the field is left out. When sending, it is always
  // present, even as an empty array.
  if (!draft || !trim(to).empty()) message["toRecipients"] = recipients(to);
  if (!cc.empty()) message["ccRecipients"] = recipients(cc);
  if (!bcc.empty()) message["bccRecipients"] = recipients(bcc);
  if (!attachments.empty()) {
    Json list = Json::array();
    for (const auto& a : attachments)
      list.push_back({{"@odata.type", "#microsoft.graph.fileAttachment"},
                      {"name", a.filename.empty() ? "attachment" : a.filename},
                      {"contentType", a.mime_type.empty() ? "application/octet-stream" : a.mime_type},
                      {"contentBytes", base64(a.data)}});
    message["attachments"] = std::move(list);
  }
  return message;
}

// Uses the first VEVENT that has a start and ignores further ones. Text that cannot be parsed and
// text without such an event throw the same error.
Json graph_event_from_ics(const std::string& ics_text) {
  // The parsed tree owns all components and the strings read from them below, so `root` must live
  // until the values have been copied into `out`.
  std::unique_ptr<icalcomponent, IcalDeleter> root(icalparser_parse_string(ics_text.c_str()));
  if (!root) throw MicrosoftGraphMailError("No VEVENT found in calendar data");

  icalcomponent* event = nullptr;
  auto has_start = [](icalcomponent* c) { return icalcomponent_get_first_property(c, ICAL_DTSTART_PROPERTY) != nullptr; };
  // The text may be a bare VEVENT without a surrounding calendar, so the root itself is tried
  // before its children.
  if (icalcomponent_isa(root.get()) == ICAL_VEVENT_COMPONENT && has_start(root.get())) {
    event = root.get();
  } else {
    for (icalcomponent* c = icalcomponent_get_first_component(root.get(), ICAL_VEVENT_COMPONENT); c != nullptr;
         c = icalcomponent_get_next_component(root.get(), ICAL_VEVENT_COMPONENT)) {
      if (has_start(c)) {
        event = c;
        break;
      }
    }
  }
  if (event == nullptr) throw MicrosoftGraphMailError("No VEVENT found in calendar data");

  Json out;
  const char* summary = icalcomponent_get_summary(event);
  // A missing and an empty summary both become "Event", so the entry has a visible title.
  out["subject"] = summary && *summary ? summary : "Event";

  // value() relies on the has_start check above: the chosen event has a DTSTART property.
  const event_times::EventTime start = event_times::event_time(event, ICAL_DTSTART_PROPERTY).value();
  out["start"] = time_value(start);
  // Graph wants an all-day event to start and end at midnight, which time_value ensures for dates.
  if (start.is_date) out["isAllDay"] = true;

  if (auto end = event_times::event_time(event, ICAL_DTEND_PROPERTY)) {
    out["end"] = time_value(*end);
  } else if (start.is_date) {
    // A date without an end covers one day: a start on 1 May 2024 ends at midnight on 2 May.
    out["end"] = time_value(event_times::shifted(start, event_times::kOneDay));
  } else if (icaltime_is_null_time(start.value)) {
    // An unreadable start was written as the current time, so the end is counted from the current
    // time too; shifting the null value would give no usable end.
    event_times::EventTime now;
    now.value = now_utc();
    out["end"] = time_value(event_times::shifted(now, event_times::kOneHour));
  } else {
    // A timed start without an end gets one hour: 09:00 ends at 10:00.
    out["end"] = time_value(event_times::shifted(start, event_times::kOneHour));
  }

  const char* location = icalcomponent_get_location(event);
  // The property itself is tested, so an event with an empty location sends an empty name, while
  // one without the property sends no location at all.
  if (icalcomponent_get_first_property(event, ICAL_LOCATION_PROPERTY) != nullptr)
    out["location"] = {{"displayName", location ? location : ""}};
  if (icalcomponent_get_first_property(event, ICAL_DESCRIPTION_PROPERTY) != nullptr) {
    const char* description = icalcomponent_get_description(event);
    out["body"] = {{"contentType", "text"}, {"content", description ? description : ""}};
  }
  return out;
}

void set_message_cache_clock_for_tests(CacheClock clock) {
  std::lock_guard lock(message_cache().mutex);
  message_cache().clock = std::move(clock);
}

void clear_message_cache_for_tests() {
  std::lock_guard lock(message_cache().mutex);
  message_cache().entries.clear();
}

void set_bootstrap_deadline_for_tests(std::chrono::milliseconds deadline) {
  bootstrap_deadline_ms().store(deadline.count());
}

// Holds a plain pointer to the service, which must outlive this object, and a copy of the account.
Mailbox::Mailbox(MicrosoftGraphMailService& service, AccountContext account)
    : service_(&service), account_(std::move(account)) {}

GraphResponse Mailbox::request(const std::string& method, const std::string& path_or_link,
                               const std::vector<std::pair<std::string, std::string>>& query,
                               const std::optional<Json>& body,
                               const std::vector<std::pair<std::string, std::string>>& headers) {
  return service_->graph_request(account_, method, path_or_link, query, body, headers);
}

// Shared by folder lists, searches and follow-up pages. The next link is wrapped into an opaque
// token, and the size estimate is just the number of messages on this page, not the folder's
// total.
MessagePage Mailbox::page_from(const GraphResponse& response) {
  if (!is_ok(response.status)) throw_status(response);
  const Json answer = parse_body(response);
  MessagePage page;
  const Json& value = member(answer, "value");
  if (value.is_array())
    for (const Json& m : value) page.messages.push_back(graph_message_to_preview(m));
  const std::string next = text_of(answer, "@odata.nextLink");
  page.next_page_token = next.empty() ? std::nullopt : encode_page(next);
  page.result_size_estimate = static_cast<std::int64_t>(page.messages.size());
  return page;
}

// A usable page token decides everything by itself: its link already carries folder, filter and
// page size, so the other arguments are ignored. A token that decode_page rejects leads to the
// first page instead of an error.
MessagePage Mailbox::get_folder_messages(const std::string& folder, int page_size, const std::string& page_token) {
  std::string key = lower(folder);
  if (key.empty()) key = "inbox";
  key = canonical_folder_key(key);
  if (!page_token.empty())
    if (auto link = decode_page(page_token)) return page_from(request("GET", *link));

  const std::string top = std::to_string(page_size);
  // Starred mail has no folder in Graph, so it is a filter over all messages, while unread below
  // is limited to the inbox.
  if (key == "starred")
    return page_from(request("GET", "/me/messages",
                             {{"$top", top},
                              {"$orderby", kOrderBy},
                              {"$filter", std::string(kOrderedFilterPrefix) + "flag/flagStatus eq 'flagged'"}}));
  if (key == "unread")
    return page_from(request("GET", "/me/mailFolders/inbox/messages",
                             {{"$top", top},
                              {"$orderby", kOrderBy},
                              {"$filter", std::string(kOrderedFilterPrefix) + "isRead eq false"}}));
  // A key without a Graph folder falls back to the inbox.
  const std::string name = graph_folder_name(key).value_or("inbox");
  return page_from(request("GET", "/me/mailFolders/" + name + "/messages", {{"$top", top}, {"$orderby", kOrderBy}}));
}

// A blank query turns this into a plain list by date. Unlike get_folder_messages, a key without a
// Graph folder searches the whole mailbox.
MessagePage Mailbox::search_folder_messages(const std::string& folder, const std::string& query, int page_size,
                                            const std::string& page_token) {
  const std::string q = trim(query);
  std::string key = lower(folder);
  if (key.empty()) key = "inbox";
  key = canonical_folder_key(key);
  std::vector<std::pair<std::string, std::string>> headers;
  // The header goes along with the follow-up pages as well, because the next link carries the
  // query but no headers.
  if (!q.empty()) headers.emplace_back("ConsistencyLevel", "eventual");
  if (!page_token.empty())
    if (auto link = decode_page(page_token)) return page_from(request("GET", *link, {}, std::nullopt, headers));

  std::vector<std::pair<std::string, std::string>> params = {{"$top", std::to_string(page_size)}};
  // Graph refuses $orderby beside $search; it orders search results by date itself.
  if (q.empty())
    params.emplace_back("$orderby", kOrderBy);
  else
    params.emplace_back("$search", "\"" + quoted_search_text(q) + "\"");
  const auto name = graph_folder_name(key);
  const std::string path = name ? "/me/mailFolders/" + *name + "/messages" : std::string("/me/messages");
  return page_from(request("GET", path, params, std::nullopt, headers));
}

// Looks in the cache first and fetches outside the lock, so a slow request does not hold up other
// readers. Two callers that miss at the same moment both fetch, and the later store wins. Failures
// throw before the store and are not cached.
MailMessage Mailbox::get_message(const std::string& message_id) {
  MessageCache& cache = message_cache();
  // The session id is part of the key, so a message cached for one account is not handed to
  // another.
  const auto key = std::make_pair(account_.session_id, message_id);
  const auto now = cache_now();
  {
    std::lock_guard lock(cache.mutex);
    auto it = cache.entries.find(key);
    if (it != cache.entries.end() && now - it->second.stored <= kMessageCacheTtl) return it->second.message;
  }
  GraphResponse response =
      request("GET", "/me/messages/" + graph_path_segment(message_id), {{"$expand", "attachments"}});
  // Handled before the general check so that a missing message gets a readable text instead of the
  // raw response body.
  if (response.status == 404) throw GraphStatusError(404, response.body, "Message not found");
  if (!is_ok(response.status)) throw_status(response);
  MailMessage message = graph_message_to_full(parse_body(response));
  // The age counts from the arrival of the answer, not from the start of the request, so the clock
  // is read a second time.
  const auto stored = cache_now();
  {
    std::lock_guard lock(cache.mutex);
    cache.entries[key] = CacheEntry{message, stored};
    // Now and then drop what expired, so messages nobody opens again do not pile up.
    if (++cache.stores % 256 == 0)
      std::erase_if(cache.entries, [&](const auto& e) { return stored - e.second.stored > kMessageCacheTtl; });
  }
  return message;
}

AttachmentPayload Mailbox::get_attachment_bytes(const std::string& message_id,
                                                const std::optional<std::string>& attachment_id,
                                                const std::optional<std::string>& filename) {
  if (!attachment_id || attachment_id->empty())
    throw GraphInvalidInput("attachment_id required for Graph attachments");
  // "/$value" returns the raw content instead of a JSON record; for an attached message that is
  // its MIME text.
  GraphResponse response = request("GET", "/me/messages/" + graph_path_segment(message_id) + "/attachments/" +
                                              graph_path_segment(*attachment_id) + "/$value");
  if (response.status == 404) throw GraphInvalidInput("Attachment not found");
  if (!is_ok(response.status)) throw_status(response);
  AttachmentPayload out;
  out.filename = filename && !filename->empty() ? *filename : "attachment";
  for (const auto& [name, value] : response.headers) {
    if (lower(name) != "content-type") continue;
    // Parameters after the semicolon are cut off: "image/png; name=a.png" gives "image/png".
    // Without the header, mime_type keeps its default.
    std::string type = trim(value.substr(0, value.find(';')));
    if (!type.empty()) out.mime_type = type;
  }
  out.data = std::move(response.body);
  return out;
}

MailProfile Mailbox::get_profile() {
  GraphResponse response = request("GET", "/me", {{"$select", "mail,userPrincipalName,displayName"}});
  if (!is_ok(response.status)) throw_status(response);
  const Json me = parse_body(response);
  MailProfile profile;
  profile.email = text_of(me, "mail");
  // "mail" can be empty for accounts without a mailbox address, so the sign-in name is used
  // instead.
  if (profile.email.empty()) profile.email = text_of(me, "userPrincipalName");
  return profile;
}

std::vector<MailLabel> Mailbox::get_labels() {
  GraphResponse response = request("GET", "/me/mailFolders", {{"$top", "50"}});
  if (!is_ok(response.status)) throw_status(response);
  std::vector<MailLabel> out;
  const Json answer = parse_body(response);
  const Json& value = member(answer, "value");
  if (value.is_array())
    for (const Json& f : value) out.push_back(MailLabel{text_of(f, "id"), text_of(f, "displayName"), "folder", Json::object()});
  return out;
}

// Profile and labels load on their own threads while this thread fetches the main page, so the
// wait is roughly that of the slowest call. A failure in any of the three reaches the caller as an
// exception.
MailboxBootstrap Mailbox::get_bootstrap(const std::string& folder, int page_size, bool include_profile,
                                        bool include_labels, bool include_folder_previews) {
  // Each fetch owns a copy of the account, so a late preview page still has
  // what it needs after this call has returned.
  auto list = [service = service_, account = account_](const std::string& key, int size) {
    return Mailbox(*service, account).get_folder_messages(key, size, "");
  };
  std::future<MailProfile> profile;
  std::future<std::vector<MailLabel>> labels;
  if (include_profile)
    profile = std::async(std::launch::async, [service = service_, account = account_] {
      return Mailbox(*service, account).get_profile();
    });
  if (include_labels)
    labels = std::async(std::launch::async, [service = service_, account = account_] {
      return Mailbox(*service, account).get_labels();
    });
  // If this throws, the futures from std::async still wait for their threads in their destructors
  // before the exception leaves the function.
  MessagePage main_page = list(folder, page_size);
  MailboxBootstrap out;
  if (include_profile) out.profile = profile.get();
  if (include_labels) out.labels = labels.get();
  if (!include_folder_previews) {
    out.page = std::move(main_page);
    return out;
  }

  // The page already fetched is handed to build_bootstrap through shared ownership, because the
  // lambda may still be called by a late fetch after this frame is gone.
  auto first = std::make_shared<std::optional<MessagePage>>(std::move(main_page));
  auto first_mutex = std::make_shared<std::mutex>();
  BootstrapSources sources;
  sources.list_folder = [list, first, first_mutex, folder](const std::string& key, int size) -> MessagePage {
    if (key == folder) {
      std::lock_guard lock(*first_mutex);
      if (*first) {
        // The page is given out once and the slot then cleared, so a second request for the same
        // key fetches anew instead of receiving a moved-from page. The mutex makes this handover
        // work from several threads.
        MessagePage page = std::move(**first);
        first->reset();
        return page;
      }
    }
    return list(key, size);
  };
  BootstrapRequest req;
  req.folder = folder;
  req.max_results = page_size;
  req.include_prefetch = true;
  // Read once per bootstrap; a change made later affects only the next one.
  req.prefetch_deadline = std::chrono::milliseconds(bootstrap_deadline_ms().load());
  MailboxBootstrap previews = build_bootstrap(sources, req);
  // Only the page and the folder previews are taken over, since profile and labels were already
  // filled in above.
  out.page = std::move(previews.page);
  out.prefetched_folders = std::move(previews.prefetched_folders);
  return out;
}

// Sends in one step without creating a draft first. Any status other than 202 or 200 throws, with
// Graph's own body as the text when there is one.
SendResult Mailbox::send_message(const std::string& to, const std::string& subject, const std::string& body,
                                 const std::string& cc, const std::string& bcc,
                                 const std::vector<models::OutgoingAttachment>& attachments, bool is_html) {
  Json payload = {{"message", graph_outgoing_message(to, subject, body, cc, bcc, attachments, is_html, false)},
                  {"saveToSentItems", true}};
  GraphResponse response = request("POST", "/me/sendMail", {}, payload);
  if (response.status != 202 && response.status != 200)
    throw MicrosoftGraphMailError(response.body.empty() ? "send failed" : response.body);
  SendResult result;
  // Graph answers sendMail without a message id, so a fresh one is made up here. It does not name
  // a message in the mailbox and cannot be used to fetch it.
  result.message_id = new_uuid4();
  // Sets the field to an explicit null rather than leaving it unset.
  result.thread_id.emplace(std::nullopt);
  return result;
}

// Posting to the messages collection creates a draft without sending it. Here Graph returns the
// new record, so the id is real and can be used in later calls.
SendResult Mailbox::save_draft(const std::string& to, const std::string& subject, const std::string& body,
                               const std::string& cc, const std::string& bcc,
                               const std::vector<models::OutgoingAttachment>& attachments, bool is_html) {
  GraphResponse response =
      request("POST", "/me/messages", {}, graph_outgoing_message(to, subject, body, cc, bcc, attachments, is_html, true));
  if (response.status != 200 && response.status != 201)
    throw MicrosoftGraphMailError(response.body.empty() ? "draft save failed" : response.body);
  const Json created = parse_body(response);
  SendResult result;
  result.message_id = text_of(created, "id");
  const std::string conversation = text_of(created, "conversationId");
  result.thread_id = conversation.empty() ? Nullable<std::string>() : Nullable<std::string>(conversation);
  return result;
}

// A refused change gives false, while a missing session or a transport failure still throws from
// graph_request.
bool Mailbox::patch(const std::string& message_id, const Json& body) {
  const long status = request("PATCH", "/me/messages/" + graph_path_segment(message_id), {}, body).status;
  return status == 200 || status == 204;
}

// `destination` is one of Graph's well-known folder names. Graph files the moved message under a
// new id, so the old one should not be relied on after success.
bool Mailbox::move(const std::string& message_id, const char* destination) {
  const long status = request("POST", "/me/messages/" + graph_path_segment(message_id) + "/move", {},
                              Json{{"destinationId", destination}})
                          .status;
  return status == 200 || status == 201;
}

bool Mailbox::mark_as_read(const std::string& id) { return patch(id, {{"isRead", true}}); }
bool Mailbox::mark_as_unread(const std::string& id) { return patch(id, {{"isRead", false}}); }
bool Mailbox::star_message(const std::string& id) { return patch(id, {{"flag", {{"flagStatus", "flagged"}}}}); }
bool Mailbox::unstar_message(const std::string& id) { return patch(id, {{"flag", {{"flagStatus", "notFlagged"}}}}); }
bool Mailbox::mark_as_spam(const std::string& id) { return move(id, "junkemail"); }
bool Mailbox::archive_message(const std::string& id) { return move(id, "archive"); }

bool Mailbox::delete_message(const std::string& id) {
  const long status = request("DELETE", "/me/messages/" + graph_path_segment(id)).status;
  return status == 200 || status == 204;
}

std::vector<CalendarSummary> Mailbox::list_graph_calendars() {
  GraphResponse response = request("GET", "/me/calendars", {{"$top", "50"}});
  if (!is_ok(response.status)) throw_status(response);
  std::vector<CalendarSummary> out;
  const Json answer = parse_body(response);
  const Json& value = member(answer, "value");
  if (value.is_array()) {
    for (const Json& c : value) {
      CalendarSummary s;
      s.id = text_of(c, "id");
      s.summary = text_of(c, "name");
      // A calendar without a name is shown by its id, so the entry is never blank unless both are
      // missing.
      if (s.summary.empty()) s.summary = s.id;
      out.push_back(std::move(s));
    }
  }
  return out;
}

Json Mailbox::import_graph_calendar_event(const std::string& calendar_id, const std::string& ics_text) {
  // The calendar text is converted first, so unreadable input throws before any request is made.
  const Json event = graph_event_from_ics(ics_text);
  GraphResponse response = request("POST", "/me/calendars/" + graph_path_segment(calendar_id) + "/events", {}, event);
  if (response.status >= 400)
    throw MicrosoftGraphMailError(response.body.empty()
                                      ? "Calendar create failed (" + std::to_string(response.status) + ")"
                                      : response.body);
  return parse_body(response);
}

// Entry point for callers that have only a session id: it activates the session and then uses a
// temporary Mailbox. An activation that fails or brings no context is reported as an invalid
// session.
AttachmentPayload get_attachment_bytes(MicrosoftGraphMailService& service, const std::string& session_id,
                                       const std::string& message_id, const std::optional<std::string>& attachment_id,
                                       const std::optional<std::string>& filename) {
  ActivationResult activation = service.authenticate_user(session_id);
  if (!activation || !activation.context) throw MicrosoftGraphMailError("Invalid session");
  return Mailbox(service, *activation.context).get_attachment_bytes(message_id, attachment_id, filename);
}

}  // namespace postwarden::graph
