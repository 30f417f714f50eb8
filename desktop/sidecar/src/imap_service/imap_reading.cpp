// Reading a mailbox: pages of previews, full messages, attachment bytes, and
// the four time-limited caches behind them.
#include <gmime/gmime.h>
#include <iconv.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "attachment_errors.h"
#include "calendar_invites.h"
#include "imap_service/imap_service.h"
#include "logging/logging.h"

namespace postwarden {

namespace {

constexpr const char* kLogger = "imap_service";
constexpr auto kListTtl = std::chrono::minutes(2);
constexpr auto kSearchTtl = std::chrono::minutes(2);
constexpr auto kPreviewTtl = std::chrono::minutes(10);
constexpr auto kMessageTtl = std::chrono::minutes(10);
constexpr const char* kPreviewItems = "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO DATE)])";

using imap::Arg;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

std::string trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  auto b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(blanks);
  return std::string(text.substr(b, e - b + 1));
}

bool all_digits(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Header block → (lower-case name, unfolded value) in order.
std::vector<std::pair<std::string, std::string>> parse_header_block(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  std::size_t p = 0;
  while (p < raw.size()) {
    std::size_t nl = raw.find('\n', p);
    std::size_t end = nl == std::string_view::npos ? raw.size() : nl;
    std::string_view line = raw.substr(p, end - p);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    p = nl == std::string_view::npos ? raw.size() : nl + 1;
    if (line.empty()) break;  // end of the header block
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back().second += std::string(line);
      continue;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string name = lower(trim(line.substr(0, colon)));
    out.emplace_back(name, std::string(line.substr(colon + 1)));
  }
  return out;
}

std::optional<std::string> header(const std::vector<std::pair<std::string, std::string>>& headers,
                                  std::string_view name) {
  for (const auto& [n, v] : headers)
    if (n == name) return trim(v);
  return std::nullopt;
}

std::string decode_header_value(const std::string& value) {
  // Plain ASCII without encoded words is already its own decoding.
  if (value.find("=?") == std::string::npos &&
      std::all_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return value;
  ensure_gmime_initialized();
  char* decoded = g_mime_utils_header_decode_text(nullptr, value.c_str());
  std::string out = decoded ? decoded : value;
  g_free(decoded);
  return to_valid_utf8(out);
}

std::string header_block_of(const std::string& raw) {
  std::size_t a = raw.find("\r\n\r\n");
  std::size_t b = raw.find("\n\n");
  std::size_t end = std::min(a == std::string::npos ? raw.size() : a + 2, b == std::string::npos ? raw.size() : b + 1);
  return raw.substr(0, end);
}

// Charset conversion that replaces what it cannot read; nothing when the
// charset is unknown.
std::optional<std::string> decode_charset(const std::string& bytes, const std::string& charset) {
  const std::string cs = lower(trim(charset));
  if (cs.empty() || cs == "utf-8" || cs == "utf8" || cs == "us-ascii" || cs == "ascii") return to_valid_utf8(bytes);
  const char* name = g_mime_charset_iconv_name(cs.c_str());
  iconv_t cd = iconv_open("UTF-8", name ? name : cs.c_str());
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string out;
  char* in = const_cast<char*>(bytes.data());
  std::size_t in_left = bytes.size();
  char buf[8192];
  while (in_left > 0) {
    char* o = buf;
    std::size_t o_left = sizeof buf;
    std::size_t rc = iconv(cd, &in, &in_left, &o, &o_left);
    out.append(buf, sizeof buf - o_left);
    if (rc == static_cast<std::size_t>(-1)) {
      if (errno == E2BIG) continue;
      out += "\xEF\xBF\xBD";
      ++in;
      --in_left;
      iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
  }
  iconv_close(cd);
  return to_valid_utf8(out);
}

GMimeMessage* parse_mime(const std::string& raw) {
  ensure_gmime_initialized();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  return message;
}

struct MessageRef {
  GMimeMessage* message;
  explicit MessageRef(GMimeMessage* m) : message(m) {}
  ~MessageRef() {
    if (message) g_object_unref(message);
  }
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
};

// Depth first, the object itself first; attached messages are entered.
void walk(GMimeObject* object, const std::function<void(GMimeObject*)>& visit, int depth = 0) {
  if (!object || depth > 64) return;
  visit(object);
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) walk(g_mime_multipart_get_part(multipart, i), visit, depth + 1);
  } else if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner) walk(g_mime_message_get_mime_part(inner), visit, depth + 1);
  }
}

std::optional<std::string> decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return std::nullopt;
  GMimeStream* decoded = g_mime_stream_mem_new();
  std::string bytes;
  if (g_mime_data_wrapper_write_to_stream(content, decoded) >= 0) {
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded));
    bytes.assign(reinterpret_cast<const char*>(array->data), array->len);
  }
  g_object_unref(decoded);
  return bytes;
}

std::string object_header(GMimeObject* object, const char* name) {
  const char* value = g_mime_object_get_header(object, name);
  return value ? std::string(value) : std::string();
}

std::string mime_type_of(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return "text/plain";
  char* text = g_mime_content_type_get_mime_type(type);
  std::string out = text ? lower(text) : "text/plain";
  g_free(text);
  return out;
}

std::string charset_of(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const char* cs = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
  return cs ? cs : "";
}

struct Bodies {
  std::string text;
  std::string html;
};

Bodies extract_bodies(GMimeMessage* message) {
  Bodies out;
  GMimeObject* root = g_mime_message_get_mime_part(message);
  if (!root) return out;
  if (GMIME_IS_PART(root)) {
    std::optional<std::string> bytes = decoded_content(GMIME_PART(root));
    if (!bytes) return out;
    std::optional<std::string> text = decode_charset(*bytes, charset_of(root));
    if (!text || text->empty()) return out;
    (mime_type_of(root) == "text/html" ? out.html : out.text) = *text;
    return out;
  }
  walk(root, [&](GMimeObject* object) {
    if (!GMIME_IS_PART(object)) return;
    if (object_header(object, "Content-Disposition").find("attachment") != std::string::npos) return;
    const std::string type = mime_type_of(object);
    if (type != "text/plain" && type != "text/html") return;
    std::optional<std::string> bytes = decoded_content(GMIME_PART(object));
    if (!bytes) return;
    std::optional<std::string> text = decode_charset(*bytes, charset_of(object));
    if (!text || text->empty()) return;
    if (type == "text/plain" && out.text.empty()) out.text = *text;
    if (type == "text/html" && out.html.empty()) out.html = *text;
  });
  return out;
}

struct AttachmentPart {
  AttachmentInfo info;
  std::string data;
};

std::vector<AttachmentPart> attachment_parts(GMimeMessage* message, bool keep_data) {
  std::vector<AttachmentPart> out;
  GMimeObject* root = g_mime_message_get_mime_part(message);
  if (!root || GMIME_IS_PART(root)) return out;
  std::int64_t index = 0;
  walk(root, [&](GMimeObject* object) {
    if (!GMIME_IS_PART(object)) return;
    const std::string disposition = lower(object_header(object, "Content-Disposition"));
    const std::string raw_cid = object_header(object, "Content-ID");
    Nullable<std::string> content_id =
        raw_cid.empty() ? std::nullopt : normalize_content_id(decode_header_value(raw_cid));
    const bool is_inline = disposition.find("inline") != std::string::npos || content_id.has_value();
    if (disposition.find("attachment") == std::string::npos && !is_inline) return;
    const char* name = g_mime_part_get_filename(GMIME_PART(object));
    std::string filename = name ? decode_header_value(name) : std::string();
    if (filename.empty() && !content_id) return;
    std::string bytes = decoded_content(GMIME_PART(object)).value_or("");
    AttachmentPart part;
    part.info.attachment_id = "imap-" + std::to_string(index);
    part.info.attachment_index = index;
    part.info.filename = attachment_filename(filename, index);
    part.info.mime_type = mime_type_of(object);
    part.info.size = static_cast<std::int64_t>(bytes.size());
    part.info.content_id = content_id;
    part.info.is_inline = is_inline;
    const std::string location = trim(decode_header_value(object_header(object, "Content-Location")));
    if (!location.empty()) part.info.content_location = location;
    if (keep_data) part.data = std::move(bytes);
    out.push_back(std::move(part));
    ++index;
  });
  return out;
}

std::string folder_label(const std::string& mailbox) {
  const std::string up = imap::upper(mailbox);
  if (up.find("SENT") != std::string::npos) return "SENT";
  if (up.find("DRAFT") != std::string::npos) return "DRAFT";
  if (up.find("TRASH") != std::string::npos || up.find("DELETED") != std::string::npos) return "TRASH";
  if (up.find("SPAM") != std::string::npos || up.find("JUNK") != std::string::npos) return "SPAM";
  return "INBOX";
}

// Never message text: only lengths, counts, flags and labels.
std::string summary(const MailMessage* m) {
  if (!m) return "{'present': False}";
  const bool has_body = !trim(m->body_text).empty() || !trim(m->body_html).empty();
  return "{'present': True, 'id': " + log::repr(m->id) + ", 'thread_id': " + log::repr(m->thread_id) +
         ", 'is_preview': " + log::boolean(m->is_preview) +
         ", 'body_text_len': " + std::to_string(char_count(m->body_text)) +
         ", 'body_html_len': " + std::to_string(char_count(m->body_html)) + ", 'has_body': " + log::boolean(has_body) +
         ", 'snippet_len': " + std::to_string(char_count(m->snippet)) +
         ", 'attachment_count': " + std::to_string(m->attachments.size()) +
         ", 'labels': " + log::repr_list(m->labels) + "}";
}

// The items of one FETCH response.
struct FetchItems {
  std::string uid;
  std::vector<std::string> flags;
  std::optional<std::string> body;
};

std::optional<FetchItems> fetch_items(const imap::Untagged& u) {
  std::size_t sp = u.line.find(' ');
  if (sp == std::string::npos || u.line.compare(sp, 8, " FETCH (") != 0) return std::nullopt;
  std::vector<imap::Value> values = u.parse();
  if (values.size() < 3 || !values[2].is_list()) return std::nullopt;
  FetchItems out;
  const auto& items = values[2].items;
  for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
    const std::string name = imap::upper(items[i].text);
    const imap::Value& value = items[i + 1];
    if (name == "UID") {
      out.uid = value.text;
    } else if (name == "FLAGS") {
      for (const auto& f : value.items) out.flags.push_back(f.text);
    } else if (name.rfind("BODY[", 0) == 0 || name.rfind("RFC822", 0) == 0) {
      out.body = value.kind == imap::Value::Kind::Nil ? std::string() : value.text;
    }
  }
  return out;
}

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  const std::string want = imap::upper(flag);
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return imap::upper(f) == want; });
}

MessagePage empty_page(std::int64_t total = 0) {
  MessagePage page;
  page.result_size_estimate = total;
  return page;
}

}  // namespace

// --- Pure helpers --------------------------------------------------------------

PageSlice page_slice(const std::vector<std::string>& ids, int page_size, const std::optional<std::string>& token) {
  PageSlice out;
  const long long total = static_cast<long long>(ids.size());
  long long offset = 0;
  if (token && !token->empty()) {
    const std::string& t = *token;
    if (std::all_of(t.begin(), t.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); }) &&
        t.size() <= 15)
      offset = std::stoll(t);
  }
  if (offset >= total) {
    out.past_end = true;
    return out;
  }
  const long long size = std::max(page_size, 1);
  const long long end = total - offset;
  const long long start = std::max(0LL, end - size);
  out.ids.assign(ids.begin() + start, ids.begin() + end);
  if (start > 0) out.next_token = std::to_string(offset + static_cast<long long>(out.ids.size()));
  return out;
}

std::vector<Arg> search_criteria(const std::string& query) {
  if (query.empty()) return {Arg::atom("ALL")};
  static const std::set<std::string> keywords = {"ALL",     "SEEN",     "DRAFT",    "UNSEEN",
                                                 "DELETED", "FLAGGED",  "ANSWERED", "UNFLAGGED"};
  const std::string up = imap::upper(query);
  if (keywords.count(up)) return {Arg::atom(up)};
  const bool ascii =
      std::all_of(query.begin(), query.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Text outside US-ASCII names its character set, so the server can match it.
  if (!ascii) return {Arg::atom("CHARSET"), Arg::atom("UTF-8"), Arg::atom("SUBJECT"), Arg::string(query)};
  return {Arg::atom("SUBJECT"), Arg::string(query)};
}

// --- Record building -------------------------------------------------------------

MailMessage ImapService::parse_message(const std::string& id, const std::string& mailbox, const std::string& raw,
                                       const std::vector<std::string>& flags, bool preview) {
  MailMessage m;
  m.id = id;
  m.thread_id = id;
  const auto headers = parse_header_block(preview ? std::string_view(raw) : std::string_view(header_block_of(raw)));
  std::optional<std::string> subject = header(headers, "subject");
  m.subject = subject ? decode_header_value(*subject) : "(No Subject)";
  if (auto v = header(headers, "from")) m.from = decode_header_value(*v);
  if (auto v = header(headers, "to")) m.to = decode_header_value(*v);
  if (!preview)
    if (auto v = header(headers, "cc")) m.cc = decode_header_value(*v);
  std::optional<std::string> date = header(headers, "date");
  if (date) m.date = to_valid_utf8(*date);
  m.timestamp = timestamp_from_date_header(date ? std::optional<std::string>(m.date) : std::nullopt);
  m.is_unread = !has_flag(flags, "\\Seen");
  m.is_starred = has_flag(flags, "\\Flagged");
  if (m.is_unread) m.labels.push_back("UNREAD");
  if (m.is_starred) m.labels.push_back("STARRED");
  m.labels.push_back(folder_label(mailbox));
  m.is_preview = preview;
  m.calendar_invites = std::vector<CalendarInvite>{};

  if (!preview) {
    MessageRef parsed(parse_mime(raw));
    if (parsed.message) {
      Bodies bodies = extract_bodies(parsed.message);
      m.body_text = std::move(bodies.text);
      m.body_html = std::move(bodies.html);
      for (auto& part : attachment_parts(parsed.message, false)) m.attachments.push_back(std::move(part.info));
      try {
        m.calendar_invites = extract_calendar_invites_from_mime(GMIME_OBJECT(parsed.message));
      } catch (const std::exception& e) {
        log::debug(kLogger, "calendar invite extract failed mid=" + id + ": " + e.what());
        m.calendar_invites = std::vector<CalendarInvite>{};
      }
    }
    m.size_estimate = static_cast<std::int64_t>(char_count(m.body_text) + char_count(m.body_html));
    if (m.body_text.empty() && m.body_html.empty())
      log::info(kLogger, "[imap_service._parse_message] empty extracted body mid=" + id + " folder=" + mailbox +
                             " subject=" + m.subject + " attachment_count=" + std::to_string(m.attachments.size()));
  }
  m.snippet = utf8_prefix(m.body_text.empty() ? m.subject : m.body_text, 200);
  return m;
}

// --- Cache helpers ------------------------------------------------------------------

void ImapService::invalidate_session_cache(const std::string& session_id,
                                           const std::optional<std::string>& message_id) {
  const std::string prefix = session_id + ":";
  const std::string suffix = message_id ? ":" + *message_id : std::string();
  auto starts = [&](const std::string& key) { return key.compare(0, prefix.size(), prefix) == 0; };
  auto ends = [&](const std::string& key) {
    return suffix.empty() ||
           (key.size() >= suffix.size() && key.compare(key.size() - suffix.size(), suffix.size(), suffix) == 0);
  };
  std::lock_guard lock(mu_);
  std::erase_if(list_cache_, [&](const auto& e) { return starts(e.first); });
  std::erase_if(search_cache_, [&](const auto& e) { return starts(e.first); });
  std::erase_if(preview_cache_, [&](const auto& e) { return starts(e.first) && ends(e.first); });
  std::erase_if(message_cache_, [&](const auto& e) { return starts(e.first) && ends(e.first); });
}

void ImapService::drop_mailbox_entries(const std::string& session_id, const std::string& mailbox) {
  const std::string prefix = session_id + ":" + mailbox + ":";
  const std::string session_prefix = session_id + ":";
  auto starts = [](const std::string& key, const std::string& p) { return key.compare(0, p.size(), p) == 0; };
  std::lock_guard lock(mu_);
  std::erase_if(list_cache_, [&](const auto& e) { return starts(e.first, prefix); });
  std::erase_if(search_cache_, [&](const auto& e) { return starts(e.first, prefix); });
  std::erase_if(preview_cache_, [&](const auto& e) { return starts(e.first, prefix); });
  // Message entries are keyed by the caller's folder text, which may be a key.
  std::erase_if(message_cache_, [&](const auto& e) { return starts(e.first, session_prefix); });
}

namespace {
template <class Map>
auto cache_find(Map& cache, const std::string& key, std::chrono::system_clock::time_point now,
                std::chrono::system_clock::duration ttl) -> decltype(&cache.begin()->second.value) {
  auto it = cache.find(key);
  if (it == cache.end()) return nullptr;
  if (now - it->second.stored > ttl) {
    cache.erase(it);
    return nullptr;
  }
  return &it->second.value;
}
}  // namespace

// --- Listing ---------------------------------------------------------------------

const std::string* SharedPage::json_text(Writer write) const {
  std::call_once(text_once_, [&] { text_ = write(page_); });
  return text_ ? &*text_ : nullptr;
}

MessagePage ImapService::get_messages(const std::string& session_id, const std::string& mailbox, int page_size,
                                      const std::string& query, const std::optional<std::string>& page_token) {
  return get_messages_shared(session_id, mailbox, page_size, query, page_token)->page();
}

SharedPagePtr ImapService::get_messages_shared(const std::string& session_id, const std::string& mailbox,
                                               int page_size, const std::string& query,
                                               const std::optional<std::string>& page_token) {
  const std::string list_key = session_id + ":" + mailbox + ":" + std::to_string(page_size) + ":" + query + ":" +
                               page_token.value_or("");
  const std::string search_key = session_id + ":" + mailbox + ":search:" + query;
  std::optional<std::vector<std::string>> ids;
  {
    std::lock_guard lock(mu_);
    const TimePoint t = now();
    if (const SharedPagePtr* hit = cache_find(list_cache_, list_key, t, kListTtl)) return *hit;
    if (const auto* found = cache_find(search_cache_, search_key, t, kSearchTtl)) {
      PageSlice slice = page_slice(*found, page_size, page_token);
      if (slice.past_end)
        return std::make_shared<const SharedPage>(empty_page(static_cast<std::int64_t>(found->size())));
      MessagePage page;
      page.result_size_estimate = static_cast<std::int64_t>(found->size());
      page.next_page_token = slice.next_token;
      bool complete = true;
      for (const std::string& id : slice.ids) {
        const MailMessage* preview = cache_find(preview_cache_, session_id + ":" + mailbox + ":" + id, t, kPreviewTtl);
        if (!preview) {
          complete = false;
          break;
        }
        page.messages.push_back(*preview);
      }
      if (complete) {
        auto shared = std::make_shared<const SharedPage>(std::move(page));
        list_cache_[list_key] = {t, shared};
        return shared;
      }
      ids = *found;
    }
  }

  MessagePage result;
  bool cache_result = false;
  with_connection(session_id, [&](Scope& scope) {
    if (select_folder(scope, mailbox, true) != "OK") {
      result = empty_page();
      return;
    }
    if (!ids) {
      imap::Response r = scope.conn.command("UID SEARCH", search_criteria(query));
      if (!r.ok()) {
        result = empty_page();
        return;
      }
      std::vector<std::string> found;
      for (const imap::Untagged& u : r.untagged) {
        if (imap::upper(u.line.substr(0, 6)) != "SEARCH") continue;
        std::size_t p = 6;
        while (p < u.line.size()) {
          while (p < u.line.size() && u.line[p] == ' ') ++p;
          std::size_t q = u.line.find(' ', p);
          if (q == std::string::npos) q = u.line.size();
          if (q > p) found.push_back(u.line.substr(p, q - p));
          p = q;
        }
      }
      {
        std::lock_guard lock(mu_);
        search_cache_[search_key] = {now(), found};
      }
      ids = std::move(found);
    }
    PageSlice slice = page_slice(*ids, page_size, page_token);
    if (slice.past_end) {
      result = empty_page(static_cast<std::int64_t>(ids->size()));
      return;
    }
    std::map<std::string, MailMessage> previews;
    std::vector<std::string> missing;
    {
      std::lock_guard lock(mu_);
      const TimePoint t = now();
      for (const std::string& id : slice.ids) {
        if (const MailMessage* p = cache_find(preview_cache_, session_id + ":" + mailbox + ":" + id, t, kPreviewTtl))
          previews[id] = *p;
        else
          missing.push_back(id);
      }
    }
    if (!missing.empty()) {
      for (auto& [id, m] : fetch_message_previews(scope, mailbox, missing)) previews[id] = std::move(m);
    }
    result.result_size_estimate = static_cast<std::int64_t>(ids->size());
    result.next_page_token = slice.next_token;
    for (const std::string& id : slice.ids)
      if (auto it = previews.find(id); it != previews.end()) result.messages.push_back(std::move(it->second));
    cache_result = true;
  });
  auto shared = std::make_shared<const SharedPage>(std::move(result));
  if (cache_result) {
    std::lock_guard lock(mu_);
    list_cache_[list_key] = {now(), shared};
  }
  return shared;
}

std::map<std::string, MailMessage> ImapService::fetch_message_previews(Scope& scope, const std::string& mailbox,
                                                                       const std::vector<std::string>& ids) {
  std::map<std::string, MailMessage> out;
  std::string set;
  for (const std::string& id : ids) {
    if (!all_digits(id)) continue;
    if (!set.empty()) set += ',';
    set += id;
  }
  if (set.empty()) return out;
  imap::Response r = scope.conn.command("UID FETCH", {Arg::atom(set), Arg::atom(kPreviewItems)});
  if (!r.ok()) return out;
  const std::set<std::string> wanted(ids.begin(), ids.end());
  const TimePoint t = now();
  for (const imap::Untagged& u : r.untagged) {
    std::optional<FetchItems> items = fetch_items(u);
    // Replies are paired by their UID, never by position.
    if (!items || !items->body || items->body->empty() || !wanted.count(items->uid) || out.count(items->uid))
      continue;
    try {
      MailMessage m = parse_message(items->uid, mailbox, *items->body, items->flags, true);
      {
        std::lock_guard lock(mu_);
        preview_cache_[scope.session_id + ":" + mailbox + ":" + items->uid] = {t, m};
      }
      out.emplace(items->uid, std::move(m));
    } catch (const std::exception& e) {
      log::warning(kLogger, "Failed to parse message " + items->uid + ": " + e.what());
    }
  }
  return out;
}

MessagePage ImapService::get_folder_messages(const std::string& session_id, const std::string& folder, int page_size,
                                             const std::optional<std::string>& page_token) {
  return get_folder_messages_shared(session_id, folder, page_size, page_token)->page();
}

MessagePage ImapService::search_folder_messages(const std::string& session_id, const std::string& folder,
                                                const std::string& query, int page_size,
                                                const std::optional<std::string>& page_token) {
  return search_folder_messages_shared(session_id, folder, query, page_size, page_token)->page();
}

SharedPagePtr ImapService::get_folder_messages_shared(const std::string& session_id, const std::string& folder,
                                                      int page_size, const std::optional<std::string>& page_token) {
  const std::string provider = session_provider(session_id);
  if (folder == "unread") return get_messages_shared(session_id, "INBOX", page_size, "UNSEEN", page_token);
  return get_messages_shared(session_id, folder_name(provider, folder), page_size, "", page_token);
}

SharedPagePtr ImapService::search_folder_messages_shared(const std::string& session_id, const std::string& folder,
                                                         const std::string& query, int page_size,
                                                         const std::optional<std::string>& page_token) {
  const std::string provider = session_provider(session_id);
  if (folder == "unread") return get_messages_shared(session_id, "INBOX", page_size, "UNSEEN", page_token);
  return get_messages_shared(session_id, folder_name(provider, folder), page_size, query, page_token);
}

// --- One message ----------------------------------------------------------------

std::string ImapService::fetch_full(Scope& scope, const std::string& id, std::vector<std::string>* flags) {
  if (!all_digits(id)) throw ImapClientError("Message " + id + " not found");
  // PEEK: opening a message never marks it read, whatever the selection mode.
  imap::Response r = scope.conn.command("UID FETCH", {Arg::atom(id), Arg::atom("(UID FLAGS BODY.PEEK[])")});
  if (r.ok()) {
    for (const imap::Untagged& u : r.untagged) {
      std::optional<FetchItems> items = fetch_items(u);
      if (!items || items->uid != id || !items->body) continue;
      if (flags) *flags = items->flags;
      return *items->body;
    }
  }
  throw ImapClientError("Message " + id + " not found");
}

MailMessage ImapService::get_message(const std::string& session_id, const std::string& message_id,
                                     const std::optional<std::string>& folder) {
  const std::string cache_folder = folder && !folder->empty() ? *folder : "INBOX";
  const std::string message_key = session_id + ":" + cache_folder + ":" + message_id;
  const std::string tag = "[imap_service.get_message] ";
  {
    std::unique_lock lock(mu_);
    if (const MailMessage* hit = cache_find(message_cache_, message_key, now(), kMessageTtl)) {
      MailMessage copy = *hit;
      lock.unlock();
      log::info(kLogger, tag + "cache_hit sid=" + session_id + " message_id=" + message_id + " folder=" + cache_folder +
                             " summary=" + summary(&copy));
      return copy;
    }
  }
  log::info(kLogger, tag + "cache_miss sid=" + session_id + " message_id=" + message_id + " folder=" + cache_folder);

  MailMessage result;
  with_connection(session_id, [&](Scope& scope) {
    std::vector<std::string> candidates;
    if (folder && !folder->empty()) candidates.push_back(folder_name(scope.session.provider, *folder));
    if (candidates.empty() || candidates.front() != "INBOX") candidates.push_back("INBOX");
    log::info(kLogger, tag + "sid=" + session_id + " provider=" + scope.session.provider + " message_id=" +
                           message_id + " folder_candidates=" + log::repr_list(candidates));
    std::exception_ptr last;
    std::string last_text;
    for (const std::string& mailbox : candidates) {
      try {
        log::info(kLogger, tag + "sid=" + session_id + " message_id=" + message_id + " selecting_folder=" + mailbox);
        if (select_folder(scope, mailbox, true) != "OK") throw ImapClientError("Unable to select folder " + mailbox);
        std::vector<std::string> flags;
        std::string raw = fetch_full(scope, message_id, &flags);
        MailMessage m = parse_message(message_id, mailbox, raw, flags, false);
        {
          std::lock_guard lock(mu_);
          const TimePoint t = now();
          preview_cache_[session_id + ":" + mailbox + ":" + message_id] = {t, m};
          message_cache_[message_key] = {t, m};
        }
        log::info(kLogger, tag + "sid=" + session_id + " message_id=" + message_id + " selected_folder=" + mailbox +
                               " summary=" + summary(&m));
        result = std::move(m);
        return;
      } catch (const imap::StreamError&) {
        throw;
      } catch (const std::exception& e) {
        log::warning(kLogger, tag + "sid=" + session_id + " message_id=" + message_id + " selected_folder=" + mailbox +
                                  " failed error=" + e.what());
        last = std::current_exception();
        last_text = e.what();
      }
    }
    log::error(kLogger, tag + "sid=" + session_id + " message_id=" + message_id +
                            " exhausted folder candidates=" + log::repr_list(candidates) + " last_error=" + last_text);
    std::rethrow_exception(last);
  });
  return result;
}

AttachmentPayload ImapService::get_attachment_bytes(const std::string& session_id, const std::string& message_id,
                                                    const std::optional<std::string>& folder,
                                                    const std::optional<std::string>& attachment_id,
                                                    std::optional<std::int64_t> attachment_index,
                                                    const std::optional<std::string>& filename) {
  AttachmentPayload payload;
  with_connection(session_id, [&](Scope& scope) {
    const std::string mailbox =
        folder && !folder->empty() ? folder_name(scope.session.provider, *folder) : std::string("INBOX");
    if (select_folder(scope, mailbox, true) != "OK") throw ImapClientError("Unable to select folder " + mailbox);
    std::string raw;
    try {
      raw = fetch_full(scope, message_id, nullptr);
    } catch (const ImapClientError& e) {
      throw AttachmentNotFoundError<ImapClientError>(e.what());  // "Message <id> not found"
    }
    MessageRef parsed(parse_mime(raw));
    std::vector<AttachmentPart> parts;
    if (parsed.message) parts = attachment_parts(parsed.message, true);
    const AttachmentPart* match = nullptr;
    for (const auto& part : parts) {
      if ((attachment_id && part.info.attachment_id == *attachment_id) ||
          (attachment_index && part.info.attachment_index && *part.info.attachment_index == *attachment_index)) {
        match = &part;
        break;
      }
    }
    if (!match && filename) {
      for (const auto& part : parts)
        if (part.info.filename == *filename) {
          match = &part;
          break;
        }
    }
    if (!match) throw AttachmentNotFoundError<ImapClientError>("Attachment not found");
    payload.filename = match->info.filename;
    payload.mime_type = match->info.mime_type.empty() ? "application/octet-stream" : match->info.mime_type;
    payload.data = match->data;
  });
  return payload;
}

}  // namespace postwarden
