/*
 * Converts mail records to and from JSON, with the text, date, id and flag helpers that fill them,
 * and gathers the data for a mailbox's first load. Writers pass record text through to_valid_utf8,
 * while readers go through field() and the read_ helpers, which turn missing or mistyped values
 * into defaults. Dates try a strict hand-written parser first and fall back to GMime, which is
 * initialised on demand. The bootstrap lists the main folder on the calling thread, then starts
 * detached workers that report through one mutex-guarded state until a deadline.
 */
#include "mail_records.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <stdexcept>
#include <thread>

#include <gmime/gmime.h>
#include <openssl/rand.h>

#include "mail_charsets.h"

namespace postwarden {

using nlohmann::json;

std::string canonical_folder_key(std::string_view key) {
  if (key == "junk") return "spam";
  return std::string(key);
}

// --- UTF-8 ------------------------------------------------------------------

std::string to_valid_utf8(std::string_view s) {
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(s);  // US-ASCII is valid as it stands
  std::string out;
  append_valid_utf8(out, s);
  return out;
}

// Counts lead bytes and cuts where the next character would begin, so none is split. For "aéb" (4
// bytes) and a limit of 2, the cut falls at byte 3 and gives "aé".
std::string utf8_prefix(std::string_view text, std::size_t max_chars) {
  if (text.size() <= max_chars) return std::string(text);  // no more characters than bytes
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Bytes of the form 10xxxxxx continue a character and are not counted.
    if ((c & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// --- Writer helpers ---------------------------------------------------------

std::string attachment_filename(std::string_view name, std::int64_t index) {
  if (!name.empty()) return std::string(name);
  return "inline-" + std::to_string(index);
}

namespace {
bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}
std::string_view trim_view(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}
// Changes only A to Z, so the result does not depend on the locale and UTF-8 bytes stay intact.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}
}  // namespace

// Brackets and blanks are stripped in any mix from both ends, so " < a@b > " becomes "a@b" and
// "<>" becomes null.
Nullable<std::string> normalize_content_id(std::string_view raw) {
  std::string_view v = trim_view(raw);
  while (!v.empty() && (v.front() == '<' || is_blank(v.front()))) v.remove_prefix(1);
  while (!v.empty() && (v.back() == '>' || is_blank(v.back()))) v.remove_suffix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

bool is_inline_part(std::string_view disposition, const Nullable<std::string>& content_id) {
  // The whole trimmed value must equal "inline" in any case; a value with parameters still
  // attached counts only through the content id.
  return ascii_lower(trim_view(disposition)) == "inline" || content_id.has_value();
}

void ensure_gmime_initialized() {
  // Concurrent first callers wait here until the one initialisation has finished.
  static std::once_flag once;
  std::call_once(once, [] { g_mime_init(); });
}

namespace {

// The common form "[Mon, ]2 Jan 2024 10:20[:30] +0100[ (comment)]", read
// without GMime: a page of previews reads 25 of them. Anything else, or any
// field out of range, is left to GMime's parser.
std::optional<std::string> iso_from_common_date(std::string_view s) {
  auto blanks = [&] {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  };
  // Reads at most max digits and succeeds with at least min. Digits are consumed even on failure,
  // which does no harm because each failure gives up the whole fast path.
  auto number = [&](std::size_t min, std::size_t max, int& out) {
    std::size_t n = 0;
    out = 0;
    while (n < max && !s.empty() && s.front() >= '0' && s.front() <= '9') {
      out = out * 10 + (s.front() - '0');
      s.remove_prefix(1);
      ++n;
    }
    return n >= min;
  };
  auto take = [&](char c) {
    if (s.empty() || s.front() != c) return false;
    s.remove_prefix(1);
    return true;
  };
  // Three-letter names by their place in one string, read 3 bytes at a time.
  auto index_in = [](std::string_view names, std::string_view name) {
    // Steps of three keep a match from straddling two names: "Mar" sits at offset 6 and gives 2.
    // Case matters, so "mar" gives -1.
    for (std::size_t i = 0; i + 3 <= names.size(); i += 3)
      if (names[i] == name[0] && names[i + 1] == name[1] && names[i + 2] == name[2]) return static_cast<int>(i / 3);
    return -1;
  };
  // The weekday must be a known name but is not compared with the date itself.
  if (s.size() > 4 && s[3] == ',') {
    if (index_in("MonTueWedThuFriSatSun", s.substr(0, 3)) < 0) return std::nullopt;
    s.remove_prefix(4);
    blanks();
  }
  int day = 0, year = 0, hour = 0, minute = 0, second = 0, zone = 0;
  if (!number(1, 2, day) || !take(' ')) return std::nullopt;
  blanks();
  // Three letters and a separator must remain, which also keeps index_in from reading past the
  // end.
  if (s.size() < 4) return std::nullopt;
  // Adding one makes January 1 and turns the "not found" value -1 into 0.
  const int month = index_in("JanFebMarAprMayJunJulAugSepOctNovDec", s.substr(0, 3)) + 1;
  if (month == 0) return std::nullopt;
  s.remove_prefix(3);
  if (!take(' ')) return std::nullopt;
  blanks();
  if (!number(4, 4, year) || !take(' ')) return std::nullopt;
  blanks();
  if (!number(2, 2, hour) || !take(':') || !number(2, 2, minute)) return std::nullopt;
  // Seconds are optional and stay 0 when absent, but a second colon must be followed by two
  // digits.
  if (take(':') && !number(2, 2, second)) return std::nullopt;
  if (!take(' ')) return std::nullopt;
  blanks();
  // A zone without a sign, such as "GMT", is left to GMime.
  const bool west = take('-');
  if (!west && !take('+')) return std::nullopt;
  if (!number(4, 4, zone)) return std::nullopt;
  blanks();
  // Only one unnested comment may follow: "(CET)" passes, while "(a(b))" fails because the first
  // parenthesis after the opening one is not the last character.
  if (!s.empty() && !(s.front() == '(' && s.back() == ')' && s.find_first_of("()", 1) == s.size() - 1))
    return std::nullopt;
  // Century years are leap only when divisible by 400: 2000 is, 1900 is not.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  static constexpr int kDaysIn[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const int last = kDaysIn[month - 1] + (month == 2 && leap ? 1 : 0);
  // These limits also send a leap second (60) to GMime.
  if (year < 1900 || day < 1 || day > last || hour > 23 || minute > 59 || second > 59 || zone / 100 > 14 ||
      zone % 100 > 59)
    return std::nullopt;
  // The separators are already in place and put() overwrites only digits. "Mon, 2 Jan 2024 10:20
  // +0100" ends as "2024-01-02T10:20:00+01:00".
  std::string out = "0000-00-00T00:00:00+00:00";
  auto put = [&](std::size_t at, int value, int width) {
    // Digits are written from right to left, so a short value gets leading zeros: put(5, 1, 2)
    // writes '1' at 6, then '0' at 5.
    for (int i = width - 1; i >= 0; --i, value /= 10) out[at + static_cast<std::size_t>(i)] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, month, 2);
  put(8, day, 2);
  put(11, hour, 2);
  put(14, minute, 2);
  put(17, second, 2);
  // A zone of "-0000" keeps the plus sign and comes out as "+00:00".
  if (west && zone != 0) out[19] = '-';
  // The zone was read as one number: "0530" is 530, which splits into 530 / 100 = 5 and 530 % 100
  // = 30.
  put(20, zone / 100, 2);
  put(23, zone % 100, 2);
  return out;
}

}  // namespace

Nullable<std::string> timestamp_from_date_header(const std::optional<std::string>& header) {
  if (!header) return std::nullopt;
  return timestamp_from_date_text(*header);
}

std::string timestamp_from_date_text(std::string_view header) {
  if (std::optional<std::string> fast = iso_from_common_date(header)) return std::move(*fast);
  ensure_gmime_initialized();
  // The copy supplies the terminating zero that GMime needs and a view does not promise.
  const std::string text(header);
  GDateTime* parsed = g_mime_utils_header_decode_date(text.c_str());
  if (!parsed) return text;
  // The "%:z" form writes the offset as "+01:00", the same shape as the fast path. The string and
  // the parsed date are both owned here and must be released.
  gchar* iso = g_date_time_format(parsed, "%Y-%m-%dT%H:%M:%S%:z");
  g_date_time_unref(parsed);
  if (!iso) return text;
  std::string out(iso);
  g_free(iso);
  return out;
}

std::string new_uuid4() {
  unsigned char b[16];
  // Any result other than 1 means the bytes are not random, so no id is made from them.
  if (RAND_bytes(b, sizeof b) != 1) throw std::runtime_error("random source failed");
  // The top four bits of byte 6 carry version 4 and the top two bits of byte 8 carry the variant
  // 10: 0xAB becomes 0x4B in the first, 0xFF becomes 0xBF in the second.
  b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 dashes and the terminating zero.
  char out[37];
  std::snprintf(out, sizeof out,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0],
                b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13],
                b[14], b[15]);
  return out;
}

// --- Flags ------------------------------------------------------------------

namespace {
// Adding a label that is present changes nothing; removing it drops every copy.
void set_label(std::vector<std::string>& labels, std::string_view label, bool on) {
  auto it = std::find(labels.begin(), labels.end(), label);
  if (on && it == labels.end()) labels.emplace_back(label);
  if (!on) labels.erase(std::remove(labels.begin(), labels.end(), label), labels.end());
}
bool has_label(const std::vector<std::string>& labels, std::string_view label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}
}  // namespace

void set_unread(MailMessage& m, bool on) {
  m.is_unread = on;
  set_label(m.labels, "UNREAD", on);
}
void set_starred(MailMessage& m, bool on) {
  m.is_starred = on;
  set_label(m.labels, "STARRED", on);
}
void set_important(MailMessage& m, bool on) {
  m.is_important = on;
  set_label(m.labels, "IMPORTANT", on);
}
void flags_from_labels(MailMessage& m, bool with_important) {
  m.is_unread = has_label(m.labels, "UNREAD");
  m.is_starred = has_label(m.labels, "STARRED");
  // Without with_important the flag keeps its earlier value; it is not cleared.
  if (with_important) m.is_important = has_label(m.labels, "IMPORTANT");
}

// --- JSON -------------------------------------------------------------------

namespace {

json text(const std::string& s) { return to_valid_utf8(s); }

json nullable_text(const Nullable<std::string>& s) {
  return s ? json(to_valid_utf8(*s)) : json(nullptr);
}

template <class T>
json nullable_value(const Nullable<T>& v) {
  return v ? json(*v) : json(nullptr);
}

json text_list(const std::vector<std::string>& v) {
  json out = json::array();
  for (const auto& s : v) out.push_back(to_valid_utf8(s));
  return out;
}

// The pointer refers into j and is valid only while j lives unchanged. A missing key gives
// nullptr, but a key holding JSON null gives a pointer to that null, a difference the thread_id
// reader relies on.
const json* field(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end()) return nullptr;
  return &*it;
}

// JSON null and values of another type also yield the fallback, not an exception.
std::string read_text(const json& j, const char* key, std::string fallback = {}) {
  const json* v = field(j, key);
  return v && v->is_string() ? v->get<std::string>() : fallback;
}

Nullable<std::string> read_nullable_text(const json& j, const char* key) {
  const json* v = field(j, key);
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Floating-point numbers are accepted and lose their fraction, so 2.7 reads as 2.
std::int64_t read_int(const json& j, const char* key) {
  const json* v = field(j, key);
  return v && v->is_number() ? v->get<std::int64_t>() : 0;
}

Nullable<std::int64_t> read_nullable_int(const json& j, const char* key) {
  const json* v = field(j, key);
  if (v && v->is_number()) return v->get<std::int64_t>();
  return std::nullopt;
}

bool read_bool(const json& j, const char* key, bool fallback = false) {
  const json* v = field(j, key);
  return v && v->is_boolean() ? v->get<bool>() : fallback;
}

// Elements that are not strings are skipped, so the result may be shorter than the array.
std::vector<std::string> read_text_list(const json& j, const char* key) {
  std::vector<std::string> out;
  const json* v = field(j, key);
  if (v && v->is_array())
    for (const auto& e : *v)
      if (e.is_string()) out.push_back(e.get<std::string>());
  return out;
}

// Each element goes through the from_json of T. An element of the wrong type still yields a
// record, filled with defaults, so the count is kept.
template <class T>
std::vector<T> read_list(const json& j, const char* key) {
  std::vector<T> out;
  const json* v = field(j, key);
  if (v && v->is_array())
    for (const auto& e : *v) out.push_back(e.get<T>());
  return out;
}

}  // namespace

void to_json(json& j, const CalendarInvite& v) {
  j = json{{"ics_text", text(v.ics_text)},
           {"method", text(v.method)},
           {"summary_hint", text(v.summary_hint)}};
}
void from_json(const json& j, CalendarInvite& v) {
  v.ics_text = read_text(j, "ics_text");
  v.method = read_text(j, "method", "REQUEST");
  v.summary_hint = read_text(j, "summary_hint");
}

void to_json(json& j, const AttachmentInfo& v) {
  j = json{{"filename", text(v.filename)},
           {"mime_type", text(v.mime_type)},
           {"size", v.size},
           {"attachment_id", nullable_text(v.attachment_id)},
           {"content_id", nullable_text(v.content_id)},
           {"is_inline", v.is_inline},
           {"content_location", nullable_text(v.content_location)}};
  if (v.attachment_index) j["attachment_index"] = *v.attachment_index;
}
void from_json(const json& j, AttachmentInfo& v) {
  v.filename = read_text(j, "filename");
  v.mime_type = read_text(j, "mime_type", "application/octet-stream");
  v.size = read_int(j, "size");
  v.attachment_id = read_nullable_text(j, "attachment_id");
  // The reset keeps a reused record from holding on to an earlier index when the key is missing.
  v.attachment_index.reset();
  if (const json* idx = field(j, "attachment_index"); idx && idx->is_number())
    v.attachment_index = idx->get<std::int64_t>();
  v.content_id = read_nullable_text(j, "content_id");
  v.is_inline = read_bool(j, "is_inline");
  v.content_location = read_nullable_text(j, "content_location");
}

void to_json(json& j, const MailMessage& v) {
  j = json{{"id", text(v.id)},
           {"thread_id", text(v.thread_id)},
           {"subject", text(v.subject)},
           {"from", text(v.from)},
           {"to", text(v.to)},
           {"cc", text(v.cc)},
           {"bcc", text(v.bcc)},
           {"date", text(v.date)},
           {"timestamp", nullable_text(v.timestamp)},
           {"body_text", text(v.body_text)},
           {"body_html", text(v.body_html)},
           {"snippet", text(v.snippet)},
           {"labels", text_list(v.labels)},
           {"attachments", v.attachments},
           {"size_estimate", v.size_estimate},
           {"is_unread", v.is_unread},
           {"is_starred", v.is_starred},
           {"is_important", v.is_important},
           {"is_preview", v.is_preview}};
  // A list that is set but empty is still written, as []; only an unset one drops the key.
  if (v.calendar_invites) j["calendar_invites"] = *v.calendar_invites;
}
void from_json(const json& j, MailMessage& v) {
  v.id = read_text(j, "id");
  v.thread_id = read_text(j, "thread_id");
  v.subject = read_text(j, "subject");
  v.from = read_text(j, "from");
  v.to = read_text(j, "to");
  v.cc = read_text(j, "cc");
  v.bcc = read_text(j, "bcc");
  v.date = read_text(j, "date");
  v.timestamp = read_nullable_text(j, "timestamp");
  v.body_text = read_text(j, "body_text");
  v.body_html = read_text(j, "body_html");
  v.snippet = read_text(j, "snippet");
  v.labels = read_text_list(j, "labels");
  v.attachments = read_list<AttachmentInfo>(j, "attachments");
  v.size_estimate = read_int(j, "size_estimate");
  v.is_unread = read_bool(j, "is_unread");
  v.is_starred = read_bool(j, "is_starred");
  v.is_important = read_bool(j, "is_important");
  // A record without this key is taken as a full message, although a newly built MailMessage
  // starts as a preview.
  v.is_preview = read_bool(j, "is_preview", false);
  v.calendar_invites.reset();
  if (const json* c = field(j, "calendar_invites"); c && c->is_array())
    v.calendar_invites = read_list<CalendarInvite>(j, "calendar_invites");
}

void to_json(json& j, const MessagePage& v) {
  j = json{{"messages", v.messages},
           {"nextPageToken", nullable_text(v.next_page_token)},
           {"resultSizeEstimate", v.result_size_estimate}};
}
void from_json(const json& j, MessagePage& v) {
  v.messages = read_list<MailMessage>(j, "messages");
  v.next_page_token = read_nullable_text(j, "nextPageToken");
  v.result_size_estimate = read_int(j, "resultSizeEstimate");
}

void to_json(json& j, const MailProfile& v) {
  j = json{{"email", text(v.email)},
           {"messages_total", nullable_value(v.messages_total)},
           {"threads_total", nullable_value(v.threads_total)}};
  if (v.history_id) j["history_id"] = text(*v.history_id);
  if (v.provider) j["provider"] = text(*v.provider);
}
void from_json(const json& j, MailProfile& v) {
  v.email = read_text(j, "email");
  v.messages_total = read_nullable_int(j, "messages_total");
  v.threads_total = read_nullable_int(j, "threads_total");
  v.history_id.reset();
  v.provider.reset();
  if (const json* h = field(j, "history_id"); h && h->is_string()) v.history_id = h->get<std::string>();
  if (const json* p = field(j, "provider"); p && p->is_string()) v.provider = p->get<std::string>();
}

void to_json(json& j, const MailLabel& v) {
  // The extra keys go in first so that the record's own id, name and type win over any of the same
  // name.
  j = v.extra.is_object() ? v.extra : json::object();
  j["id"] = text(v.id);
  j["name"] = text(v.name);
  j["type"] = text(v.type);
}
void from_json(const json& j, MailLabel& v) {
  v.id = read_text(j, "id");
  v.name = read_text(j, "name");
  v.type = read_text(j, "type");
  // Starts from a fresh object and skips the three named keys, so each value is held in one place
  // only.
  v.extra = json::object();
  if (j.is_object())
    for (auto it = j.begin(); it != j.end(); ++it)
      if (it.key() != "id" && it.key() != "name" && it.key() != "type") v.extra[it.key()] = it.value();
}

void to_json(json& j, const MailboxBootstrap& v) {
  // The page keys lie at the top level beside "profile" and "labels". This call must come first
  // because it assigns the whole of j and would wipe keys added before it.
  to_json(j, v.page);
  if (v.profile) j["profile"] = *v.profile;
  if (v.labels) j["labels"] = *v.labels;
  // An empty map is written as {}, which tells "prefetch gave nothing" apart from "prefetch was
  // not requested", where the key is absent.
  if (v.prefetched_folders) {
    json folders = json::object();
    for (const auto& [key, page] : *v.prefetched_folders) folders[key] = page;
    j["prefetchedFolders"] = std::move(folders);
  }
}
void from_json(const json& j, MailboxBootstrap& v) {
  // The page is read from the same object, mirroring the flat layout of the writer.
  from_json(j, v.page);
  v.profile.reset();
  v.labels.reset();
  v.prefetched_folders.reset();
  if (const json* p = field(j, "profile"); p && p->is_object()) v.profile = p->get<MailProfile>();
  if (const json* l = field(j, "labels"); l && l->is_array()) v.labels = read_list<MailLabel>(j, "labels");
  if (const json* f = field(j, "prefetchedFolders"); f && f->is_object()) {
    std::map<std::string, MessagePage> pages;
    for (auto it = f->begin(); it != f->end(); ++it) pages[it.key()] = it.value().get<MessagePage>();
    v.prefetched_folders = std::move(pages);
  }
}

void to_json(json& j, const CalendarSummary& v) {
  j = json{{"id", text(v.id)}, {"summary", text(v.summary)}, {"primary", v.primary}};
}
void from_json(const json& j, CalendarSummary& v) {
  v.id = read_text(j, "id");
  v.summary = read_text(j, "summary");
  v.primary = read_bool(j, "primary");
}

void to_json(json& j, const CalendarImportResult& v) {
  j = json{{"success", v.success}, {"event", v.event}};
}
void from_json(const json& j, CalendarImportResult& v) {
  // A result without "success" counts as successful, as in a default-constructed record.
  v.success = read_bool(j, "success", true);
  const json* e = field(j, "event");
  v.event = e && e->is_object() ? *e : json::object();
}

void to_json(json& j, const SendResult& v) {
  j = json{{"success", v.success}, {"message_id", text(v.message_id)}};
  // The outer optional decides whether the key appears, the inner one whether its value is null.
  if (v.thread_id) j["thread_id"] = nullable_text(*v.thread_id);
}
void from_json(const json& j, SendResult& v) {
  v.success = read_bool(j, "success", true);
  v.message_id = read_text(j, "message_id");
  v.thread_id.reset();
  // A null or non-string value sets the outer optional and leaves the inner one empty, so null is
  // written back as null. Assigning std::nullopt instead would drop the key.
  if (const json* t = field(j, "thread_id"))
    v.thread_id = t->is_string() ? Nullable<std::string>(t->get<std::string>()) : Nullable<std::string>();
}

// --- Bootstrap --------------------------------------------------------------

namespace {
// Shared by the caller and every prefetch worker; a worker that finishes after
// the deadline still writes here safely and the last owner frees it.
struct PrefetchState {
  // Guards pending and pages once workers run; pending counts the folders not yet finished, failed
  // ones included.
  std::mutex mu;
  std::condition_variable cv;
  std::size_t pending = 0;
  std::map<std::string, MessagePage> pages;
};
}  // namespace

MailboxBootstrap build_bootstrap(const BootstrapSources& sources, const BootstrapRequest& request) {
  MailboxBootstrap out;
  // Runs on the calling thread before any worker exists, so an exception here leaves nothing
  // behind.
  out.page = sources.list_folder(request.folder, request.max_results);
  if (request.include_profile) out.profile = sources.profile();
  if (request.include_labels) out.labels = sources.labels();
  if (!request.include_prefetch) return out;

  std::vector<std::string> folders;
  // Skips the folder just listed: a request for "inbox" leaves five to fetch, one for "archive"
  // leaves all six.
  for (auto key : BOOTSTRAP_PREVIEW_FOLDERS)
    if (key != request.folder) folders.emplace_back(key);

  auto state = std::make_shared<PrefetchState>();
  // The full count is set before the first worker starts, so an early finisher cannot bring it to
  // zero while others are still to be launched.
  state->pending = folders.size();
  // Fixed before the launches, so the time spent starting threads counts against it too.
  const auto deadline = std::chrono::steady_clock::now() + request.prefetch_deadline;
  for (const auto& folder : folders) {
    // Everything is captured by value because a detached worker may outlive this call and its
    // locals.
    auto work = [state, list = sources.list_folder, folder, max = request.max_results] {
      std::optional<MessagePage> page;
      // An exception leaving a thread's function would end the process, so each one stops here.
      try {
        // The fetch runs without the lock; holding it would make the folders load one after
        // another.
        page = list(folder, max);
      } catch (...) {
        // A failed folder is simply missing from the result.
      }
      // The page is stored and the count lowered under one lock, so a waiter that sees zero also
      // sees every fetched page.
      std::lock_guard lock(state->mu);
      if (page) state->pages.emplace(folder, std::move(*page));
      --state->pending;
      state->cv.notify_all();
    };
    try {
      std::thread(std::move(work)).detach();
    } catch (const std::system_error&) {
      // No worker will report for this folder, so it is counted off here; otherwise the wait would
      // last until the deadline.
      std::lock_guard lock(state->mu);
      --state->pending;
    }
  }

  std::unique_lock lock(state->mu);
  // The condition is tested before sleeping, so finished work returns at once, and again at the
  // deadline, so work finished by then still counts.
  const bool all_done = state->cv.wait_until(lock, deadline, [&] { return state->pending == 0; });
  // It is all or nothing: with four of five folders ready at the deadline, the map is still empty.
  // The pages are copied while the lock is held.
  out.prefetched_folders = all_done ? state->pages : std::map<std::string, MessagePage>{};
  return out;
}

}  // namespace postwarden
