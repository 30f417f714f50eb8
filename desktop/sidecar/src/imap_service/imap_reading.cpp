// Reading a mailbox: pages of previews, full messages, attachment bytes, and
// the four time-limited caches behind them.
#include <gmime/gmime.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <limits>
#include <set>

#include "attachment_errors.h"
#include "calendar_invites.h"
#include "imap_service/imap_service.h"
#include "imap_service/mime_parts.h"
#include "logging/logging.h"
#include "mail_headers.h"

namespace postwarden {

namespace {

// Settings shared by the code below. A listing or a search result is reused for two minutes at
// most, while a preview or full message may be reused for ten, so a listing that is rebuilt can
// often be filled from previews already held.
constexpr const char* kLogger = "imap_service";
constexpr auto kListTtl = std::chrono::minutes(2);
constexpr auto kSearchTtl = std::chrono::minutes(2);
constexpr auto kPreviewTtl = std::chrono::minutes(10);
constexpr auto kMessageTtl = std::chrono::minutes(10);
// PEEK keeps the fetch from setting \Seen. UID is asked for because replies are matched by what
// they name, and CC is not asked for, which is why fill_message reads cc only from a full message.
constexpr const char* kPreviewItems = "(UID FLAGS BODY.PEEK[HEADER.FIELDS (SUBJECT FROM TO DATE)])";

using imap::Arg;


std::string trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  auto b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  auto e = text.find_last_not_of(blanks);
  return std::string(text.substr(b, e - b + 1));
}

// Callers put the text unquoted into a command, so empty text and anything but digits is turned
// down. Ten digits is the width of the largest 32-bit number, 4294967295; the value itself is not
// compared with that limit.
bool all_digits(const std::string& text) {
  return !text.empty() && text.size() <= 10 &&
         std::all_of(text.begin(), text.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

// Counts the bytes that begin a UTF-8 character by leaving out continuation bytes (10xxxxxx), so
// "é", two bytes long, counts as one.
std::size_t char_count(std::string_view utf8) {
  std::size_t n = 0;
  for (unsigned char c : utf8)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Equal in any letter case (ASCII; no locale).
bool same_word(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const char x = a[i], y = b[i];
    // Two differing bytes still match when they agree once bit 0x20 is set and the result is a
    // letter. Without the letter test '@' (0x40) and '`' (0x60) would count as equal, since they
    // too differ only in that bit.
    if (x != y && (static_cast<char>(x | 0x20) != static_cast<char>(y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z'))
      return false;
  }
  return true;
}

bool begins_with_word(std::string_view a, std::string_view prefix) {
  return a.size() >= prefix.size() && same_word(a.substr(0, prefix.size()), prefix);
}

// One header field as read: a view into the block, or its unfolded copy
// when it was folded.
struct HeaderField {
  bool present = false;
  // Tells value() which store to read. The choice is made at the call instead of keeping a view
  // into `unfolded`, because such a view would dangle once the struct is copied or moved.
  bool folded = false;
  // Points into the block given to record_headers, so that buffer must outlive the field.
  std::string_view text;
  std::string unfolded;
  // The value, trimmed.
  std::string_view value() const {
    // The result is a view either into the original block or into this object's own `unfolded`, so
    // it must not be used after the field is gone.
    std::string_view v = folded ? std::string_view(unfolded) : text;
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    return v;
  }
};

// The header fields a record reads, from one pass over a header block: the
// first field of each name counts, folded lines are unfolded (the line break
// dropped).
struct RecordHeaders {
  HeaderField subject, from, to, cc, date;
};

// Walks the block line by line, with `last` pointing at the field that a continuation line would
// extend. Nothing is copied unless a wanted field is folded; the views in the result refer to
// `raw`.
RecordHeaders record_headers(std::string_view raw) {
  RecordHeaders out;
  auto named = [&](std::string_view name) -> HeaderField* {
    // The length picks the few names worth comparing, so most header lines of a full message are
    // passed over without a letter-by-letter comparison.
    switch (name.size()) {
      case 2: return same_word(name, "to") ? &out.to : same_word(name, "cc") ? &out.cc : nullptr;
      case 4: return same_word(name, "from") ? &out.from : same_word(name, "date") ? &out.date : nullptr;
      case 7: return same_word(name, "subject") ? &out.subject : nullptr;
      default: return nullptr;
    }
  };
  bool any = false;
  HeaderField* last = nullptr;  // the field the latest header line began, when read
  std::size_t p = 0;
  while (p < raw.size()) {
    std::size_t nl = raw.find('\n', p);
    std::size_t end = nl == std::string_view::npos ? raw.size() : nl;
    std::string_view line = raw.substr(p, end - p);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    p = nl == std::string_view::npos ? raw.size() : nl + 1;
    if (line.empty()) break;  // end of the header block
    // A line that starts with a blank continues the field before it, but only once some field has
    // been seen. A leading blank on the very first line is trimmed as part of the name instead.
    if ((line[0] == ' ' || line[0] == '\t') && any) {
      // Folded lines of a field that is not wanted, or of a repeated one, arrive here with `last`
      // null and are dropped.
      if (last) {
        // The first continuation copies the text read so far, and later ones append to that copy.
        // "Subject: one" followed by " two" gives " one two", as the blank that opens the second
        // line is kept; value() then trims it to "one two".
        if (!last->folded) last->unfolded = std::string(last->text);
        last->folded = true;
        last->unfolded.append(line);
      }
      continue;
    }
    std::size_t colon = line.find(':');
    // A line without a name is skipped and leaves `last` as it was, so a continuation after it
    // still belongs to the field before.
    if (colon == std::string_view::npos || colon == 0) continue;
    any = true;
    std::string_view name = line.substr(0, colon);
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!name.empty() && blank(name.front())) name.remove_prefix(1);
    while (!name.empty() && blank(name.back())) name.remove_suffix(1);
    last = named(name);
    // Clearing `last`, and not merely skipping the assignment, also keeps the folded lines of a
    // second Subject from being appended to the first.
    if (last && last->present) last = nullptr;  // a later field of a name already read
    if (last) {
      last->present = true;
      last->text = line.substr(colon + 1);
    }
  }
  return out;
}

std::string_view header_block_of(std::string_view raw) {
  std::size_t a = raw.find("\r\n\r\n");
  std::size_t b = raw.find("\n\n");
  // The earlier of the two kinds of blank line ends the block, and the line break that closes the
  // last header is kept. In "A: 1\r\n\r\nbody" the match is at 4, so the block is the first 6
  // bytes. Without a blank line the whole text counts as headers.
  std::size_t end = std::min(a == std::string::npos ? raw.size() : a + 2, b == std::string::npos ? raw.size() : b + 1);
  return raw.substr(0, end);
}

// The caller owns the returned reference and must release it, which MessageRef does. The result
// may be null, so callers test it before reading parts.
GMimeMessage* parse_mime(std::string_view raw) {
  ensure_gmime_initialized();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  // The parser and the stream are counted references too; these calls give up only the ones taken
  // here.
  g_object_unref(parser);
  g_object_unref(stream);
  return message;
}

// Holds one GMime reference and gives it back at scope end, also when reading the parts throws.
// Copying is disabled because two holders would release the same reference twice.
struct MessageRef {
  GMimeMessage* message;
  explicit MessageRef(GMimeMessage* m) : message(m) {}
  ~MessageRef() {
    if (message) g_object_unref(message);
  }
  MessageRef(const MessageRef&) = delete;
  MessageRef& operator=(const MessageRef&) = delete;
};

std::string folder_label(const std::string& mailbox) {
  // Matching is by part of the name in upper case, and the first hit wins: "[Gmail]/Sent Mail"
  // gives SENT, while "Deleted Drafts" gives DRAFT because that test comes before DELETED. A name
  // that matches nothing, such as "Archive", gives INBOX.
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
  // A body of blanks alone is reported as no body, although its length still shows in the counts.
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
  std::int64_t seq = 0;
  std::string uid;
  std::vector<std::string> flags;  // only when asked for
  bool seen = false;               // \Seen among the flags
  bool flagged = false;            // \Flagged among the flags
  bool has_body = false;
  // Filled from the literals of the untagged reply without copying, as a full message can be
  // large. Code that keeps the body beyond the imap::Response must copy it, as fetch_full does.
  std::string_view literal_body;  // within the reply: valid while that lives
  std::string quoted_body;        // a body sent as a quoted string
  bool body_quoted = false;
  std::string_view body() const { return body_quoted ? std::string_view(quoted_body) : literal_body; }
};


// Whether `text` at `at` is a literal marker "{n}" (or "{n+}").
bool literal_marker(std::string_view text, std::size_t at, std::size_t& end) {
  if (at >= text.size() || text[at] != '{') return false;
  std::size_t p = at + 1;
  while (p < text.size() && std::isdigit(static_cast<unsigned char>(text[p]))) ++p;
  // At least one digit is required, so "{}" is ordinary text. `end` is written only on success and
  // then points just past the closing brace.
  if (p == at + 1) return false;
  if (p < text.size() && text[p] == '+') ++p;
  if (p >= text.size() || text[p] != '}') return false;
  end = p + 1;
  return true;
}

// The bytes that end or nest an item name; the rest are skipped in one test.
constexpr auto kNameStop = [] {
  std::array<bool, 256> stop{};
  for (unsigned char c : {'[', ']', ' ', '(', ')'}) stop[c] = true;
  return stop;
}();

// The items of one FETCH response, read straight from its text (a page
// reads 25 of them): the sequence number, UID, FLAGS (as a list only with
// `with_flags`) and the first body section (BODY[...] or RFC822...).
std::optional<FetchItems> fetch_items(const imap::Untagged& u, bool with_flags = false) {
  // One forward pass: each turn of the loop reads an item name and then consumes its value,
  // whichever form it has, so that `p` stands before the next name. Items that are not wanted are
  // still walked through to keep that position and the literal count right.
  const std::string_view line = u.line;
  const std::size_t sp = line.find(' ');
  // The pattern is eight characters long. In "12 FETCH (UID 7)" the blank is at 2, so reading
  // starts at 10, on the "U". Replies of another kind return nothing, which lets callers pass in
  // whatever untagged lines a command brought.
  if (sp == std::string_view::npos || line.compare(sp, 8, " FETCH (") != 0) return std::nullopt;
  FetchItems out;
  std::from_chars(line.data(), line.data() + sp, out.seq);
  // Indexes u.literals. It has to advance for each marker passed, also inside items that are not
  // used; otherwise the body would be taken from the wrong literal.
  std::size_t literal = 0;  // literals met so far, in order
  std::size_t p = sp + 8;
  auto blanks = [&] {
    while (p < line.size() && line[p] == ' ') ++p;
  };
  // Skips a quoted string at p; its unescaped text into `into` when given.
  auto quoted = [&](std::string* into) {
    // On entry `p` is on the opening quote and on return just past the closing one. A backslash
    // makes the next character count as text, so an escaped quote does not end the string.
    for (++p; p < line.size() && line[p] != '"'; ++p) {
      if (line[p] == '\\' && p + 1 < line.size()) ++p;
      if (into) *into += line[p];
    }
    ++p;
  };
  // The bound limits the work done on a malformed line; items after the 64th are not read.
  for (int items = 0; items < 64; ++items) {
    blanks();
    if (p >= line.size() || line[p] == ')') break;
    // The name runs to a blank outside brackets: BODY[HEADER.FIELDS (A B)].
    const std::size_t name_at = p;
    // Blanks and parentheses end a name only outside brackets, so "BODY[HEADER.FIELDS (SUBJECT
    // FROM)]" stays one name. A stray closing bracket leaves the depth at zero instead of making
    // it negative.
    for (int depth = 0; p < line.size(); ++p) {
      const char c = line[p];
      if (!kNameStop[static_cast<unsigned char>(c)]) continue;
      if (c == '[') ++depth;
      else if (c == ']') depth -= depth > 0;
      else if (depth == 0) break;  // a blank or a parenthesis
    }
    const std::string_view name = line.substr(name_at, p - name_at);
    blanks();
    if (p >= line.size()) break;
    // Clearing bit 0x20 upper-cases a letter, and comparing that one character spares most items
    // the full name comparison.
    const char first = name.empty() ? '\0' : static_cast<char>(name[0] & ~0x20);
    const bool is_uid = first == 'U' && same_word(name, "UID");
    const bool is_flags = first == 'F' && same_word(name, "FLAGS");
    // The bracket is part of the test so that BODYSTRUCTURE is not taken for content. RFC822.SIZE
    // does pass, but its value is a plain number, and the atom branch below counts only NIL as a
    // body.
    const bool is_body = (first == 'B' && begins_with_word(name, "BODY[")) ||
                         (first == 'R' && begins_with_word(name, "RFC822"));
    std::size_t marker_end = 0;
    if (line[p] == '(') {
      int depth = 0;
      std::size_t atom_at = std::string_view::npos;
      for (; p < line.size(); ++p) {
        const char c = line[p];
        // This test comes before the parenthesis handling because the same character can end a
        // flag and close the list. In "(\Seen)" the ")" first delivers \Seen at depth 1 and only
        // then brings the depth to 0.
        if (atom_at != std::string_view::npos && (c == ' ' || c == '(' || c == ')')) {
          if (is_flags && depth == 1) {
            const std::string_view flag = line.substr(atom_at, p - atom_at);
            if (with_flags) out.flags.emplace_back(flag);
            out.seen = out.seen || same_word(flag, "\\Seen");
            out.flagged = out.flagged || same_word(flag, "\\Flagged");
          }
          atom_at = std::string_view::npos;
        }
        if (c == '(') {
          ++depth;
        } else if (c == ')') {
          if (--depth == 0) {
            ++p;
            break;
          }
        } else if (c == '"') {
          quoted(nullptr);
          // quoted() has already moved past the closing quote and the loop will advance once more,
          // so one step back is needed or the next character would be missed. The literal branch
          // subtracts one for the same reason.
          --p;
        } else if (c == '{' && literal_marker(line, p, marker_end)) {
          ++literal;
          p = marker_end - 1;
        } else if (c != ' ' && atom_at == std::string_view::npos) {
          atom_at = p;
        }
      }
    } else if (line[p] == '"') {
      std::string text;
      quoted(&text);
      if (is_body && !out.has_body) {
        out.has_body = out.body_quoted = true;
        out.quoted_body = std::move(text);
      }
    } else if (literal_marker(line, p, marker_end)) {
      if (is_body && !out.has_body) {
        out.has_body = true;
        // A marker with no literal to go with it leaves the body empty but still marked as
        // present; read_into then treats the preview as missing.
        if (literal < u.literals.size()) out.literal_body = u.literals[literal];
      }
      ++literal;
      p = marker_end;
    } else {
      const std::size_t atom_at = p;
      while (p < line.size() && line[p] != ' ' && line[p] != ')') ++p;
      const std::string_view atom = line.substr(atom_at, p - atom_at);
      // Only an unquoted UID is taken. An item without one leaves `uid` empty, and the callers
      // skip such a reply.
      if (is_uid) out.uid = std::string(atom);
      else if (is_body && !out.has_body && same_word(atom, "NIL")) out.has_body = true;
    }
  }
  return out;
}

bool has_flag(const std::vector<std::string>& flags, std::string_view flag) {
  return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return same_word(f, flag); });
}

// Whether a change of `flag` ("\Seen", "\Flagged") can alter what a query lists.
bool query_reads_flag(const std::string& query, const std::string& flag) {
  // A listing of "UNSEEN" changes when \Seen does, but one of "ALL" or of a subject does not. For
  // a flag other than these two the answer is yes, so a cached result is dropped rather than
  // trusted.
  const std::string up = imap::upper(query);
  if (flag == "\\Seen") return up == "SEEN" || up == "UNSEEN";
  if (flag == "\\Flagged") return up == "FLAGGED" || up == "UNFLAGGED";
  return true;
}

MessagePage empty_page(std::int64_t total = 0) {
  MessagePage page;
  page.result_size_estimate = total;
  return page;
}

}  // namespace

// --- Pure helpers --------------------------------------------------------------

PageWindow page_window(std::int64_t total, int page_size, const std::optional<std::string>& token) {
  // The token is the number of messages, counted from the newest, that earlier pages covered,
  // while start and end are positions counted from the oldest. With 60 messages and pages of 25
  // the first page is 35 to 60 with token "25", the next 10 to 35 with "50", and the last 0 to 10
  // with no token.
  PageWindow out;
  std::int64_t offset = 0;
  // A token that is missing, empty or not all digits leaves the offset at 0 and so gives the first
  // page.
  if (token && !token->empty() &&
      std::all_of(token->begin(), token->end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    // Any number of digits is an offset; one beyond every total saturates.
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 10 - 10;
    for (char c : *token) {
      offset = offset * 10 + (c - '0');
      // Checked after each digit so that the next multiplication by ten cannot overflow. The
      // offset then stays above any real total and the page is reported as past the end.
      if (offset > kMax) break;
    }
  }
  // An empty mailbox ends here too, as offset 0 is not below a total of 0. Callers must look at
  // past_end before using start and end.
  if (offset >= total) {
    out.past_end = true;
    return out;
  }
  const std::int64_t size = std::max(page_size, 1);
  out.end = total - offset;
  out.start = std::max<std::int64_t>(0, out.end - size);
  if (out.start > 0) out.next_token = std::to_string(offset + (out.end - out.start));
  return out;
}

// A query is either one of the fixed keywords, in any letter case, or text to look for in
// subjects: "unseen" becomes the atom UNSEEN, "invoice" becomes SUBJECT with a string argument.
// Free text goes in as a string and not as an atom, so blanks in it do not split it into further
// search terms.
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

MailMessage ImapService::parse_message(const std::string& id, const std::string& mailbox, std::string_view raw,
                                       const std::vector<std::string>& flags, bool preview) {
  MailMessage m;
  fill_message(m, id, mailbox, raw, has_flag(flags, "\\Seen"), has_flag(flags, "\\Flagged"), preview);
  return m;
}

// Serves both kinds of record. A preview gets headers, flags and labels only; a full message is
// also run through GMime for bodies, attachments and invites. `m` must be new, because labels and
// attachments are appended to what it holds.
void ImapService::fill_message(MailMessage& m, const std::string& id, const std::string& mailbox,
                               std::string_view raw, bool seen, bool flagged, bool preview) {
  m.id = id;
  m.thread_id = id;
  // A preview reply consists of header fields alone. For a full message the body is cut off first,
  // so that header reading sees no body text.
  const RecordHeaders headers = record_headers(preview ? raw : header_block_of(raw));
  // The placeholder is for a message with no Subject field at all; a field that is present but
  // blank goes through the decoder like the rest.
  m.subject = headers.subject.present ? decode_header_value(headers.subject.value()) : "(No Subject)";
  if (headers.from.present) m.from = decode_header_value(headers.from.value());
  if (headers.to.present) m.to = decode_header_value(headers.to.value());
  if (!preview && headers.cc.present) m.cc = decode_header_value(headers.cc.value());
  const bool date = headers.date.present;
  // The timestamp is worked out from the cleaned text, and without a Date field it is reset rather
  // than left at a default.
  if (date) m.date = to_valid_utf8(headers.date.value());
  if (date) m.timestamp = timestamp_from_date_text(m.date);
  else m.timestamp = std::nullopt;
  m.is_unread = !seen;
  m.is_starred = flagged;
  m.labels.reserve(3);
  if (m.is_unread) m.labels.push_back("UNREAD");
  if (m.is_starred) m.labels.push_back("STARRED");
  m.labels.push_back(folder_label(mailbox));
  m.is_preview = preview;
  m.calendar_invites = std::vector<CalendarInvite>{};

  if (!preview) {
    MessageRef parsed(parse_mime(raw));
    if (parsed.message) {
      // The last argument is false here and true in get_attachment_bytes, the one place that uses
      // the parts' data.
      imap_parts::Content content = imap_parts::read_content(parsed.message, raw, false);
      m.body_text = std::move(content.bodies.text);
      m.body_html = std::move(content.bodies.html);
      for (auto& part : content.attachments)
        if (part.listed) m.attachments.push_back(std::move(part.info));
      // A calendar part that cannot be read costs only the invites. The bodies and attachments set
      // above stay, and the message is still returned.
      try {
        m.calendar_invites = extract_calendar_invites_from_mime(GMIME_OBJECT(parsed.message));
      } catch (const std::exception& e) {
        log::debug(kLogger, "calendar invite extract failed mid=" + id + ": " + e.what());
        m.calendar_invites = std::vector<CalendarInvite>{};
      }
    }
    // Counts characters of the extracted bodies, so attachments and headers do not add to it.
    m.size_estimate = static_cast<std::int64_t>(char_count(m.body_text) + char_count(m.body_html));
    if (m.body_text.empty() && m.body_html.empty())
      log::info(kLogger, "[imap_service._parse_message] empty extracted body mid=" + id + " folder=" + mailbox +
                             " subject=" + m.subject + " attachment_count=" + std::to_string(m.attachments.size()));
  }
  // A preview has no body, so its snippet comes from the subject. The same happens to a full
  // message that carries only HTML.
  m.snippet = utf8_prefix(m.body_text.empty() ? m.subject : m.body_text, 200);
}

// --- Cache helpers ------------------------------------------------------------------

namespace {
// Whether a preview or message key belongs to the session and, when an id is
// given, to that message id (in any folder).
bool key_of(const std::string& key, const std::string& session_id, const std::optional<std::string>& message_id) {
  // The colon after the session id must match as well, so session "s1" does not claim the keys of
  // "s10".
  if (key.size() <= session_id.size() || key.compare(0, session_id.size(), session_id) != 0 ||
      key[session_id.size()] != ':')
    return false;
  if (!message_id) return true;
  // Compares the end of the key and the colon before it: id "42" matches "s1:INBOX:42" but not
  // "s1:INBOX:142". The folder in the middle is not looked at, so the same number in another
  // folder matches too.
  const std::size_t n = message_id->size();
  return key.size() > n + 1 && key.compare(key.size() - n, n, *message_id) == 0 && key[key.size() - n - 1] == ':';
}
}  // namespace

// Listings and search results of the session go whichever message is named, because their keys do
// not tell which messages they hold. Previews and full messages go for that id alone, or for the
// whole session when no id is given.
void ImapService::invalidate_session_cache(const std::string& session_id,
                                           const std::optional<std::string>& message_id) {
  auto of_session = [&](const auto& e) { return key_of(e.first, session_id, std::nullopt); };
  auto of_message = [&](const auto& e) { return key_of(e.first, session_id, message_id); };
  std::lock_guard lock(mu_);
  std::erase_if(list_cache_, of_session);
  std::erase_if(search_cache_, of_session);
  std::erase_if(preview_cache_, of_message);
  std::erase_if(message_cache_, of_message);
}

// Drops what the change makes wrong and keeps the rest. Cached pages of the mailbox carry flags,
// so they go; id lists do not, so one whose query does not depend on the flag survives with a
// mark. With \Seen changed, a list for "UNSEEN" is erased and one for a subject stays.
void ImapService::invalidate_after_flag_change(const std::string& session_id, const std::string& mailbox,
                                               const std::string& flagged_folder, const std::string& message_id,
                                               const std::string& flag) {
  auto of_message = [&](const auto& e) { return key_of(e.first, session_id, message_id); };
  auto contradicted = [&](const auto& e) {
    if (e.second.session_id != session_id) return false;
    // Some servers show flagged mail in a folder of its own.
    return query_reads_flag(e.second.query, flag) || (flag == "\\Flagged" && e.second.mailbox == flagged_folder);
  };
  std::lock_guard lock(mu_);
  std::erase_if(list_cache_, [&](const auto& e) {
    return contradicted(e) || (e.second.session_id == session_id && e.second.mailbox == mailbox);
  });
  std::erase_if(search_cache_, contradicted);
  // The mark makes get_messages_shared pass over the list in its quick path, so it is used again
  // only after cached_ids has compared it with the selected mailbox. Contradicted lists were
  // erased just above and are not marked.
  for (auto& [key, entry] : search_cache_)
    if (entry.session_id == session_id && entry.mailbox == mailbox) entry.value->confirm = true;
  std::erase_if(preview_cache_, of_message);
  std::erase_if(message_cache_, of_message);
}

void ImapService::drop_mailbox_entries(const std::string& session_id, const std::string& mailbox) {
  // The closing colon keeps "INBOX" from also matching a folder whose name merely begins that way.
  const std::string prefix = session_id + ":" + mailbox + ":";
  const std::string session_prefix = session_id + ":";
  auto starts = [](const std::string& key, const std::string& p) { return key.compare(0, p.size(), p) == 0; };
  auto listed_here = [&](const auto& e) {
    return e.second.session_id == session_id && e.second.mailbox == mailbox;
  };
  std::lock_guard lock(mu_);
  std::erase_if(list_cache_, listed_here);
  std::erase_if(search_cache_, listed_here);
  std::erase_if(preview_cache_, [&](const auto& e) { return starts(e.first, prefix); });
  // Message entries are keyed by the caller's folder text, which may be a key.
  std::erase_if(message_cache_, [&](const auto& e) { return starts(e.first, session_prefix); });
}

// Works on the shared maps without locking, so the caller must hold mu_, as the callers here do.
// It removes entries nobody asks for again; cache_find by itself drops an old entry only when its
// key is looked up.
void ImapService::sweep_if_due(TimePoint t) {
  // At most one sweep a minute. The second test lets a sweep run when the clock was set back;
  // otherwise none would happen until the time of the last one came round again.
  if (t - last_sweep_ < std::chrono::minutes(1) && t >= last_sweep_) return;
  last_sweep_ = t;
  auto expired = [t](auto ttl) { return [t, ttl](const auto& e) { return t - e.second.stored > ttl; }; };
  std::erase_if(list_cache_, expired(kListTtl));
  std::erase_if(search_cache_, expired(kSearchTtl));
  std::erase_if(preview_cache_, expired(kPreviewTtl));
  std::erase_if(message_cache_, expired(kMessageTtl));
  // The map does not keep a lock alive, so an entry whose lock has no holder left can go.
  std::erase_if(locks_, [](const auto& e) { return e.second.expired(); });
  locks_kept_ = locks_.size();
  // A UID validity matters only while the session is in memory.
  std::erase_if(uid_validity_, [&](const auto& e) {
    // The session id is the part of the key before the first colon.
    const std::size_t colon = e.first.find(':');
    return !registry_.count(e.first.substr(0, colon));
  });
}

namespace {
// Returns a pointer into the map, or null when the entry is absent or too old, in which case it is
// also erased. The pointer holds only while mu_ is held and the entry stays, so callers copy the
// value before unlocking. An entry exactly `ttl` old still counts.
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

// More removals than this in one go unbind a listing from its view (placing
// each costs a walk over the earlier ones); it is then checked afresh.
constexpr std::size_t kMaxFold = 4096;
// A view keeps at most this many removals; past it, a new view begins.
constexpr std::size_t kMaxRemovals = 1u << 20;

// Whether `line` begins with the word `word` (any letter case).
bool starts_with_word(std::string_view line, std::string_view word) {
  // The word must end the line or be followed by a blank, so a longer word with the same beginning
  // does not match.
  return begins_with_word(line, word) && (line.size() == word.size() || line[word.size()] == ' ');
}

// The whole text has to be the number: "12a", empty text and a value too large for T all fail. The
// result must not be used after a failure.
template <class T>
bool read_number(std::string_view text, T& out) {
  if (text.empty()) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Calls take(first, last) for each element of a sequence set ("1:3,7,9:8"),
// ranges ascending; false when the text is not one.
template <class F>
bool for_each_range(std::string_view set, F&& take) {
  if (set.empty()) return false;
  while (!set.empty()) {
    const std::size_t comma = set.find(',');
    std::string_view item = set.substr(0, comma);
    set = comma == std::string_view::npos ? std::string_view() : set.substr(comma + 1);
    const std::size_t colon = item.find(':');
    std::uint32_t a = 0, b = 0;
    // Zero is refused because message numbers start at 1, and "*" is refused because it is not a
    // number. Ranges before the faulty one have already been handed to take by then.
    if (!read_number(item.substr(0, colon), a) || a == 0) return false;
    b = a;
    if (colon != std::string_view::npos && (!read_number(item.substr(colon + 1), b) || b == 0)) return false;
    // A range may be written backwards, so "9:8" is passed on as 8 to 9 and a single "7" as 7 to
    // 7.
    take(std::min(a, b), std::max(a, b));
  }
  return true;
}

// A sequence set of ascending numbers as compact ranges ("5:9,12").
std::string sequence_set(const std::vector<std::int64_t>& ascending) {
  std::string out;
  for (std::size_t i = 0; i < ascending.size();) {
    // `j` runs to the end of a stretch of consecutive numbers. For 5, 6, 7, 8, 9, 12 the first
    // turn writes "5:9", and the second starts at 12 and writes it alone.
    std::size_t j = i;
    while (j + 1 < ascending.size() && ascending[j + 1] == ascending[j] + 1) ++j;
    if (!out.empty()) out += ',';
    out += std::to_string(ascending[i]);
    if (j > i) out += ':' + std::to_string(ascending[j]);
    i = j + 1;
  }
  return out;
}

// The next token of an untagged reply, a parenthesised group whole.
std::string_view next_token(std::string_view& rest) {
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  // Staying at zero yields an empty token, which is how the callers' loops learn that the reply is
  // used up.
  std::size_t end = 0;
  if (!rest.empty() && rest.front() == '(') {
    int depth = 0;
    bool quoted = false;
    for (; end < rest.size(); ++end) {
      const char c = rest[end];
      if (quoted) {
        // A parenthesis inside quotes does not count towards the nesting, and a backslash keeps an
        // escaped quote from ending the string.
        if (c == '\\') ++end;
        else if (c == '"') quoted = false;
      } else if (c == '"') {
        quoted = true;
      } else if (c == '(') {
        ++depth;
      } else if (c == ')' && --depth == 0) {
        ++end;
        break;
      }
    }
  } else {
    while (end < rest.size() && rest[end] != ' ') ++end;
  }
  // An escape or an open quote at the end of a broken reply can carry `end` one past the text, so
  // it is brought back before cutting.
  end = std::min(end, rest.size());
  std::string_view token = rest.substr(0, end);
  rest.remove_prefix(end);
  return token;
}

}  // namespace

std::uint64_t ImapService::new_view_id() {
  // Counting begins at 1, which leaves 0 free to mean that no view exists. The counter is shared
  // by all sessions, so an id is not given to two views.
  static std::atomic<std::uint64_t> counter{0};
  return ++counter;
}

// Position 0 is the oldest message, and 0 as a result means the id is not known. A list by
// sequence looks in what earlier pages learned; a searched list computes the id from its runs.
std::uint32_t ImapService::IdList::uid_at(std::int64_t position) const {
  if (position < 0 || position >= total) return 0;
  if (by_sequence) {
    auto it = known.find(position);
    return it == known.end() ? 0 : it->second;
  }
  // Finds the last run that starts at or before the position. With runs of 5 to 7 at position 0
  // and 20 to 21 at position 3, position 4 falls in the second run and gives 20 + (4 - 3) = 21.
  auto it = std::upper_bound(runs.begin(), runs.end(), position,
                             [](std::int64_t p, const Run& r) { return p < r.position; });
  if (it == runs.begin()) return 0;
  --it;
  return static_cast<std::uint32_t>(it->first + (position - it->position));
}

// Keeps the view in step with what the server announces. EXISTS replaces the count, and EXPUNGE
// lowers it and is logged. The order of the log matters: each number is valid only after the
// removals before it, and fold_removals relies on that.
void ImapService::note_untagged(ConnState& state, const imap::Untagged& u) {
  const std::string& line = u.line;
  const std::size_t sp = line.find(' ');
  if (sp == std::string::npos || state.view.id == 0) return;
  const std::string_view word(line.data() + sp + 1, line.size() - sp - 1);
  const bool exists = same_word(word, "EXISTS");
  if (!exists && !same_word(word, "EXPUNGE")) return;
  std::int64_t n = 0;
  if (!read_number(std::string_view(line.data(), sp), n)) return;
  View& view = state.view;
  if (exists) {
    view.exists = n;
    return;
  }
  if (view.exists > 0) --view.exists;
  // The new id unbinds the lists tied to the old one, so the cleared log cannot be mistaken for a
  // view without removals. The count has been lowered already and is kept.
  if (view.expunged.size() >= kMaxRemovals) {
    view.id = new_view_id();
    view.expunged.clear();
    return;
  }
  view.expunged.push_back(n);
}

namespace {

// Takes the view's removals since the list last looked into its positions
// (`gone`); a list that cannot keep up is unbound. Under the cache mutex.
template <class List, class ViewT>
void fold_removals(List& ids, const ViewT& view) {
  // Only a list by sequence that is bound to this very view has positions the log can speak about;
  // others are left alone.
  if (!ids.by_sequence || ids.view == 0 || ids.view != view.id) return;
  // The first test guards the subtraction in the second: a list that has seen more than the log
  // holds cannot be brought up to date from it.
  if (ids.expunged_seen > view.expunged.size() || view.expunged.size() - ids.expunged_seen > kMaxFold) {
    ids.view = 0;
    return;
  }
  for (std::size_t k = ids.expunged_seen; k < view.expunged.size(); ++k) {
    // The position whose sequence number the removal names.
    std::int64_t p = view.expunged[k] - 1;
    for (std::int64_t g : ids.gone) {
      if (g > p) break;
      ++p;
    }
    // A position at or past the total belongs to a message that arrived after the list was made
    // and is not part of it. Inserting in place keeps `gone` sorted, which the searches in it
    // need.
    if (p >= 0 && p < ids.total) ids.gone.insert(std::upper_bound(ids.gone.begin(), ids.gone.end(), p), p);
  }
  ids.expunged_seen = view.expunged.size();
}

// The sequence number of a position in the list's view; none when removed.
template <class List>
std::optional<std::int64_t> sequence_of(const List& ids, std::int64_t p) {
  auto it = std::lower_bound(ids.gone.begin(), ids.gone.end(), p);
  if (it != ids.gone.end() && *it == p) return std::nullopt;
  // Sequence numbers start at 1 and close up over removed messages. With position 1 gone, position
  // 3 has the number 3 + 1 - 1 = 3.
  return p + 1 - (it - ids.gone.begin());
}

}  // namespace

void ImapService::settle_view(const std::string& session_id, const View& view) {
  // Without a view or removals there is nothing to pass on. Otherwise the session's bound lists
  // take in the log, so that their positions still hold when this view is no longer there to ask.
  // mu_ is taken here.
  if (view.id == 0 || view.expunged.empty()) return;
  std::lock_guard lock(mu_);
  for (auto& [key, entry] : search_cache_)
    if (entry.session_id == session_id) fold_removals(*entry.value, view);
}

// Ties a list by sequence to the view now selected, after checking that its positions still line
// up. It asks the server for the sequence number of the newest listed message that remains and
// compares that with the number the list predicts. False means the list cannot be placed.
bool ImapService::bind_to_view(Scope& scope, IdList& ids) {
  View& view = scope.state.view;
  if (!ids.by_sequence || view.id == 0) return false;
  std::uint32_t anchor_uid = 0;
  std::int64_t expected = 0;
  {
    std::lock_guard lock(mu_);
    if (ids.view == view.id) return true;
    // The newest position still there must have a known id, and nothing
    // above it may be unknown: its sequence number now tells whether any
    // position below it went while the list was not watching.
    std::int64_t anchor = -1;
    for (std::int64_t p = ids.total - 1; p >= 0; --p) {
      if (std::binary_search(ids.gone.begin(), ids.gone.end(), p)) continue;
      anchor_uid = ids.uid_at(p);
      if (anchor_uid == 0) return false;
      anchor = p;
      break;
    }
    // An empty list ends up here as well and is bound without asking the server.
    if (anchor < 0) {  // every position gone: nothing left to place
      ids.view = view.id;
      ids.expunged_seen = view.expunged.size();
      ids.view_exists = view.exists;
      return true;
    }
    // The anchor was chosen for not being in `gone`, so a number always exists. With 100
    // positions, none gone, the newest must be number 100; a reply of 99 shows that an older
    // message went unnoticed.
    expected = *sequence_of(ids, anchor);
  }
  // Remembered so that a removal announced during the command is noticed: the number in the reply
  // might then refer to either state, and the attempt is given up. The command itself runs without
  // mu_, so other sessions are not held up.
  const std::uint64_t view_id = view.id;
  const std::size_t removals = view.expunged.size();
  imap::Response r =
      scope.conn.command("UID FETCH", {Arg::atom(std::to_string(anchor_uid)), Arg::atom("(UID)")});
  if (!r.ok() || view.id != view_id || view.expunged.size() != removals) return false;
  const std::string wanted = std::to_string(anchor_uid);
  for (const imap::Untagged& u : r.untagged) {
    std::optional<FetchItems> items = fetch_items(u);
    if (!items || items->uid != wanted) continue;
    if (items->seq != expected) return false;
    std::lock_guard lock(mu_);
    ids.view = view.id;
    ids.expunged_seen = view.expunged.size();
    ids.view_exists = view.exists;
    return true;
  }
  // No reply named the message, so the anchor itself is no longer in the mailbox.
  return false;
}

// Returns an id list that may be used as it stands, or null when the caller has to list anew. A
// list marked for confirmation is compared with the selected view first, which can cost one
// command.
ImapService::IdListPtr ImapService::cached_ids(Scope& scope, const std::string& search_key) {
  IdListPtr ids;
  {
    std::lock_guard lock(mu_);
    const auto* found = cache_find(search_cache_, search_key, now(), kSearchTtl);
    if (!found) return nullptr;
    ids = *found;
    if (!ids->confirm) return ids;
  }
  // Kept across a change: it must still be what a new listing would find.
  if (ids->by_sequence) bind_to_view(scope, *ids);
  const View& view = scope.state.view;
  std::lock_guard lock(mu_);
  fold_removals(*ids, view);
  const bool bound = view.id != 0 && ids->view == view.id;
  // A list by sequence must have lost nothing and cover the whole mailbox: with a total of 100, an
  // EXISTS of 101 means new mail and rules it out. A searched list must have been made in this
  // view, with no removal and no change of count since.
  const bool holds = bound && (ids->by_sequence ? ids->gone.empty() && view.exists == ids->total
                                                : ids->expunged_seen == view.expunged.size() &&
                                                      view.exists == ids->view_exists);
  auto it = search_cache_.find(search_key);
  // mu_ was released in between and another call may have stored a newer list under this key. Only
  // the entry that still holds this list is erased or renewed.
  const bool current = it != search_cache_.end() && it->second.value == ids;
  if (!holds) {
    if (current) search_cache_.erase(it);
    return nullptr;
  }
  ids->confirm = false;
  // The list has just been found right, so its two minutes start again.
  if (current) it->second.stored = now();
  return ids;
}

// Costs no command: the view's count is the whole list. Ids stay unknown until fetch_page reads
// them with the previews and stores them in `known`.
ImapService::IdListPtr ImapService::list_from_view(Scope& scope) {
  const View& view = scope.state.view;
  auto ids = std::make_shared<IdList>();
  ids->by_sequence = true;
  ids->total = view.exists;
  ids->view = view.id;
  ids->expunged_seen = view.expunged.size();
  ids->view_exists = view.exists;
  return ids;
}

// Asks the server for the matching ids and keeps them as runs of consecutive numbers, so a large
// mailbox with few gaps needs little memory. Null means that the search was refused, while a
// search with no match gives a list with a total of 0.
ImapService::IdListPtr ImapService::search_ids(Scope& scope, const std::string& query) {
  // With ESEARCH the ids come as ranges ("1:100000"), not one number each.
  std::vector<Arg> args;
  if (scope.conn.has_capability("ESEARCH")) args = {Arg::atom("RETURN"), Arg::atom("(ALL)")};
  for (Arg& a : search_criteria(query)) args.push_back(std::move(a));
  imap::Response r = scope.conn.command("UID SEARCH", args);
  if (!r.ok()) return nullptr;
  auto ids = std::make_shared<IdList>();
  auto add = [&](std::uint32_t first, std::uint32_t last) {
    const std::uint32_t length = last - first + 1;
    if (!ids->runs.empty()) {
      IdList::Run& run = ids->runs.back();
      // Widened to 64 bits so that the sum cannot wrap round at the top of the id range. Ids 5, 6,
      // 7 and 20 become a run of three at position 0 and a run of one at position 3.
      if (static_cast<std::uint64_t>(run.first) + run.length == first &&
          static_cast<std::uint64_t>(run.length) + length <= std::numeric_limits<std::uint32_t>::max()) {
        run.length += length;
        ids->total += length;
        return;
      }
    }
    ids->runs.push_back({first, length, ids->total});
    ids->total += length;
  };
  for (const imap::Untagged& u : r.untagged) {
    std::string_view rest = u.line;
    if (starts_with_word(rest, "SEARCH")) {
      rest.remove_prefix(6);
      for (std::string_view token = next_token(rest); !token.empty(); token = next_token(rest)) {
        std::uint32_t n = 0;
        // Tokens that are not plain numbers are passed over, so a group such as "(MODSEQ 917)" is
        // not taken for an id.
        if (read_number(token, n) && n != 0) add(n, n);
      }
    } else if (starts_with_word(rest, "ESEARCH")) {
      rest.remove_prefix(7);
      for (std::string_view token = next_token(rest); !token.empty(); token = next_token(rest)) {
        if (token.front() == '(' || same_word(token, "UID")) continue;  // the correlator, the UID marker
        // Each remaining word comes with a value, which is read even if the word is not wanted. In
        // "COUNT 2 ALL 4:5" this keeps the 2 from being read as the next word.
        std::string_view value = next_token(rest);
        if (same_word(token, "ALL")) for_each_range(value, add);
      }
    }
  }
  const View& view = scope.state.view;
  // cached_ids compares these three with the view later on, to see whether anything came or went
  // after the search.
  ids->view = view.id;
  ids->expunged_seen = view.expunged.size();
  ids->view_exists = view.exists;
  return ids;
}

// Lets a caller of read_previews decide first whether it wants a record and where it should go, so
// unwanted replies are not parsed. It holds references only, so it must not be kept after the
// callback returns.
class ImapService::PreviewReply {
 public:
  PreviewReply(ImapService& service, const std::string& mailbox, const FetchItems& items)
      : service_(service), mailbox_(mailbox), items_(items) {}
  // The preview into `into`, a new record; false when the reply carried
  // none or it could not be read.
  bool read_into(MailMessage& into) const {
    if (!items_.has_body || items_.body().empty()) return false;
    // One unreadable message must not cost the page, so the failure is logged and reported as
    // false. `into` may then be half filled, and callers must not use it.
    try {
      service_.fill_message(into, items_.uid, mailbox_, items_.body(), items_.seen, items_.flagged, true);
      return true;
    } catch (const std::exception& e) {
      log::warning(kLogger, "Failed to parse message " + items_.uid + ": " + e.what());
      return false;
    }
  }

 private:
  ImapService& service_;
  const std::string& mailbox_;
  const FetchItems& items_;
};

void ImapService::read_previews(
    const std::string& mailbox, const imap::Response& r,
    const std::function<void(std::int64_t seq, const std::string& uid, const PreviewReply& reply)>& take) {
  // Replies are matched by what they name, never by position; a server that
  // answers NO after part of the data (a message removed meanwhile) still
  // gave that part.
  for (const imap::Untagged& u : r.untagged) {
    std::optional<FetchItems> items = fetch_items(u);
    // Servers may send flag updates of their own accord amid the replies; those without a UID are
    // dropped here.
    if (!items || !all_digits(items->uid)) continue;
    take(items->seq, items->uid, PreviewReply(*this, mailbox, *items));
  }
}

// Builds one page from three sources in turn: cached previews, a fetch by sequence number for
// positions whose id is unknown, and a fetch by UID for known ids that are not cached. Nothing is
// returned when the positions cannot be placed, and the caller then lists anew. The window must
// not be past the end.
std::optional<MessagePage> ImapService::fetch_page(Scope& scope, const std::string& mailbox, const IdListPtr& ids,
                                                   const PageWindow& window, std::vector<FreshRecord>& fresh) {
  const std::string prefix = scope.session_id + ":" + mailbox + ":";
  const std::size_t count = static_cast<std::size_t>(window.end - window.start);
  // Position window.start + i fills page slot count - 1 - i: newest first,
  // as the pages themselves go. Records are made in their slots, not moved
  // there.
  MessagePage page;
  page.messages.resize(count);
  enum : std::uint8_t { kNone, kCached, kFetched };
  std::vector<std::uint8_t> filled(count, kNone);
  // For a window of 35 to 60, position 35 is i = 0 and goes to slot 24, while position 59, the
  // newest, goes to slot 0.
  auto slot = [&](std::size_t i) -> MailMessage& { return page.messages[count - 1 - i]; };
  std::string key = prefix;  // one buffer for every cache key looked up
  auto key_of_uid = [&](std::string_view uid) -> const std::string& {
    key.resize(prefix.size());
    key += uid;
    return key;
  };
  std::vector<std::string> uid_of(count);  // empty: not known yet
  std::vector<std::string> missing;        // known ids without a cached preview
  std::vector<std::size_t> unknown;        // page slots whose id only the view can tell
  {
    std::lock_guard lock(mu_);
    const TimePoint t = now();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t uid = ids->uid_at(window.start + static_cast<std::int64_t>(i));
      if (uid == 0) {
        unknown.push_back(i);
        continue;
      }
      uid_of[i] = std::to_string(uid);
      if (const auto* p = cache_find(preview_cache_, key_of_uid(uid_of[i]), t, kPreviewTtl)) {
        // A copy, because the cached record is shared with other pages and may be replaced at any
        // time.
        slot(i) = **p;
        filled[i] = kCached;
      } else {
        missing.push_back(uid_of[i]);
      }
    }
  }

  if (!unknown.empty()) {
    if (!bind_to_view(scope, *ids)) return std::nullopt;
    // Ascending positions give ascending sequence numbers.
    std::vector<std::int64_t> seqs;
    std::vector<std::size_t> slots;
    {
      std::lock_guard lock(mu_);
      // Binding may have run a command or found the list already bound with removals still to take
      // in. Folding can itself unbind the list, hence the second look at the view id before
      // numbers are worked out.
      fold_removals(*ids, scope.state.view);
      if (ids->view != scope.state.view.id) return std::nullopt;
      for (std::size_t i : unknown)
        if (auto seq = sequence_of(*ids, window.start + static_cast<std::int64_t>(i))) {
          seqs.push_back(*seq);
          slots.push_back(i);
        }
      ids->known.reserve(ids->known.size() + seqs.size());
    }
    if (!seqs.empty()) {
      // No removal may be announced amid a FETCH by sequence numbers, so the
      // numbers stay those of the view the positions were placed in.
      imap::Response r = scope.conn.command("FETCH", {Arg::atom(sequence_set(seqs)), Arg::atom(kPreviewItems)});
      const TimePoint t = now();
      read_previews(mailbox, r, [&](std::int64_t seq, const std::string& uid, const PreviewReply& reply) {
        // The reply is placed by its sequence number, which works because `seqs` is ascending.
        // Numbers that were not asked for are ignored.
        auto it = std::lower_bound(seqs.begin(), seqs.end(), seq);
        std::uint32_t number = 0;
        if (it == seqs.end() || *it != seq || !read_number(uid, number) || number == 0) return;
        const std::size_t i = slots[static_cast<std::size_t>(it - seqs.begin())];
        // Only the first reply for a slot counts.
        if (!uid_of[i].empty()) return;
        uid_of[i] = uid;
        {
          std::lock_guard lock(mu_);
          // Remembered so that the next request for this page can use the caches, and so that
          // bind_to_view finds a known id to check against.
          ids->known[window.start + static_cast<std::int64_t>(i)] = number;
          // A cached record of that id wins, as it does for a known id (a
          // full record that replaced the preview).
          if (const auto* p = cache_find(preview_cache_, key_of_uid(uid), t, kPreviewTtl)) {
            slot(i) = **p;
            filled[i] = kCached;
          }
        }
        // Read outside the lock: other sessions' pages need it meanwhile.
        if (filled[i] == kNone && reply.read_into(slot(i))) filled[i] = kFetched;
      });
    }
  }

  if (!missing.empty()) {
    std::map<std::string, MailMessage> fetched = fetch_message_previews(scope, mailbox, missing);
    // Only slots still empty are filled, so a cached record is not overwritten. An id the server
    // did not return keeps its slot empty.
    for (std::size_t i = 0; i < count; ++i)
      if (filled[i] == kNone && !uid_of[i].empty())
        if (auto it = fetched.find(uid_of[i]); it != fetched.end()) {
          slot(i) = std::move(it->second);
          filled[i] = kFetched;
        }
  }

  page.result_size_estimate = ids->total;
  page.next_page_token = window.next_token;
  // Slots left empty (no reply, nothing readable) close up.
  std::size_t kept = 0;
  // Going down through i visits the slots from the front. `kept` is never ahead of the slot being
  // read, so a record moves forward only into a place already dealt with.
  for (std::size_t i = count; i-- > 0;) {
    if (filled[i] == kNone) continue;
    MailMessage& m = slot(i);
    // The comparison avoids moving a record onto itself, which happens until the first gap.
    if (&m != &page.messages[kept]) page.messages[kept] = std::move(m);
    // Records from the cache are not reported as fresh; storing them again would restart their ten
    // minutes without new data.
    if (filled[i] == kFetched) {
      std::string record_key;
      record_key.reserve(prefix.size() + uid_of[i].size());
      fresh.push_back({kept, std::move(record_key.append(prefix).append(uid_of[i]))});
    }
    ++kept;
  }
  // The page may be shorter than asked for. The next token still counts positions, so the
  // following page neither repeats nor skips any because of the gaps.
  page.messages.resize(kept);
  return page;
}

// --- Listing ---------------------------------------------------------------------

namespace {
// Atomic because pages are made and released on different threads without a common lock.
std::atomic<long> g_live_pages{0};
}  // namespace

// Counts live pages for live_count(). The once_flag behind json_text rules out copying, so each
// construction is matched by one destruction.
SharedPage::SharedPage(MessagePage page) : page_(std::move(page)) { ++g_live_pages; }
SharedPage::~SharedPage() { --g_live_pages; }
long SharedPage::live_count() { return g_live_pages.load(); }

const std::string* SharedPage::json_text(Writer write) const {
  // The text is written on first use and then shared. Callers at the same time wait for it, and
  // the first writer decides the text for good, including when it yields none. If it throws, the
  // next call tries again. The pointer returned is valid as long as the page.
  std::call_once(text_once_, [&] { text_ = write(page_); });
  return text_ ? &*text_ : nullptr;
}

MessagePage ImapService::get_messages(const std::string& session_id, const std::string& mailbox, int page_size,
                                      const std::string& query, const std::optional<std::string>& page_token) {
  return get_messages_shared(session_id, mailbox, page_size, query, page_token)->page();
}

// Tries the cheapest source first: the finished page, then a page put together from cached ids and
// previews, and last the server under the session's connection. Refused selections and searches
// give an empty page rather than an error.
SharedPagePtr ImapService::get_messages_shared(const std::string& session_id, const std::string& mailbox,
                                               int page_size, const std::string& query,
                                               const std::optional<std::string>& page_token) {
  // Whatever shapes a page is part of its key. The id list below is shared by all page sizes and
  // tokens of the same query, so its key leaves those two out.
  const std::string list_key = session_id + ":" + mailbox + ":" + std::to_string(page_size) + ":" + query + ":" +
                               page_token.value_or("");
  const std::string search_key = session_id + ":" + mailbox + ":search:" + query;
  const std::vector<Arg> criteria = search_criteria(query);
  // The plain listing needs no ids but those of its page: the view's size
  // is the total and the newest messages are the highest sequence numbers.
  const bool by_sequence = !options_.search_plain_listing && criteria.size() == 1 && criteria[0].text == "ALL";
  {
    std::lock_guard lock(mu_);
    const TimePoint t = now();
    if (const SharedPagePtr* hit = cache_find(list_cache_, list_key, t, kListTtl)) return *hit;
    // A list marked for confirmation cannot be used here, as checking it needs the connection.
    if (const IdListPtr* found = cache_find(search_cache_, search_key, t, kSearchTtl); found && !(*found)->confirm) {
      const IdList& ids = **found;
      PageWindow window = page_window(ids.total, page_size, page_token);
      if (window.past_end) return std::make_shared<const SharedPage>(empty_page(ids.total));
      MessagePage page;
      page.result_size_estimate = ids.total;
      page.next_page_token = window.next_token;
      // One unknown id or missing preview is enough to abandon this attempt; fetch_page then takes
      // the previews that are there and fetches the others.
      bool complete = true;
      const std::string prefix = session_id + ":" + mailbox + ":";
      for (std::int64_t p = window.end - 1; p >= window.start && complete; --p) {
        const std::uint32_t uid = ids.uid_at(p);
        const auto* preview = uid ? cache_find(preview_cache_, prefix + std::to_string(uid), t, kPreviewTtl) : nullptr;
        if (preview)
          page.messages.push_back(**preview);
        else
          complete = false;
      }
      if (complete) {
        auto shared = std::make_shared<const SharedPage>(std::move(page));
        sweep_if_due(t);
        // The page assembled from caches is stored as a listing of its own, so the same request
        // finds it whole next time.
        list_cache_[list_key] = {t, shared, session_id, mailbox, query};
        return shared;
      }
    }
  }

  MessagePage result;
  SharedPagePtr listed;
  with_connection(session_id, [&](Scope& scope) {
    if (select_folder(scope, mailbox, true) != "OK") {
      result = empty_page();
      return;
    }
    IdListPtr ids = cached_ids(scope, search_key);
    // The second turn runs only when fetch_page could not place the list. It then works from a
    // list made in the current view; if that fails as well, the page is empty.
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (!ids) {
        ids = by_sequence ? list_from_view(scope) : search_ids(scope, query);
        if (!ids) {
          result = empty_page();
          return;
        }
        std::lock_guard lock(mu_);
        // Stored before the page is fetched, so the ids that fetch_page learns go into the cached
        // list, which is the same object.
        search_cache_[search_key] = {now(), ids, session_id, mailbox, query};
      }
      PageWindow window;
      {
        std::lock_guard lock(mu_);
        window = page_window(ids->total, page_size, page_token);
      }
      if (window.past_end) {
        result = empty_page(ids->total);
        return;
      }
      std::vector<FreshRecord> fresh;
      if (std::optional<MessagePage> page = fetch_page(scope, mailbox, ids, window, fresh)) {
        // Cached while the session's lock is held, so a change that follows
        // drops them. The previews are copies: a preview outlives its page
        // (10 minutes against 2), and must not keep the whole page and its
        // text alive with it.
        listed = std::make_shared<const SharedPage>(std::move(*page));
        std::lock_guard lock(mu_);
        const TimePoint t = now();
        sweep_if_due(t);
        for (FreshRecord& r : fresh)
          preview_cache_.insert_or_assign(std::move(r.key),
                                          Entry<std::shared_ptr<const MailMessage>>{
                                              t, std::make_shared<const MailMessage>(listed->page().messages[r.index])});
        list_cache_[list_key] = {t, listed, session_id, mailbox, query};
        return;
      }
      // The list's positions cannot be placed in this view any more (it was
      // reselected and a message below the newest known one went): list anew.
      std::lock_guard lock(mu_);
      // Only this very list is removed, not one that another call has stored under the key since.
      if (auto it = search_cache_.find(search_key); it != search_cache_.end() && it->second.value == ids)
        search_cache_.erase(it);
      ids = nullptr;
    }
    result = empty_page();
  });
  return listed ? listed : std::make_shared<const SharedPage>(std::move(result));
}

std::map<std::string, MailMessage> ImapService::fetch_message_previews(Scope& scope, const std::string& mailbox,
                                                                       const std::vector<std::string>& ids) {
  std::map<std::string, MailMessage> out;
  std::string set;
  // Ids that are not numbers are left out of the command, and with none left no command is sent:
  // an empty set would not be a valid one.
  for (const std::string& id : ids) {
    if (!all_digits(id)) continue;
    if (!set.empty()) set += ',';
    set += id;
  }
  if (set.empty()) return out;
  imap::Response r = scope.conn.command("UID FETCH", {Arg::atom(set), Arg::atom(kPreviewItems)});
  const std::set<std::string> wanted(ids.begin(), ids.end());
  read_previews(mailbox, r, [&](std::int64_t, const std::string& uid, const PreviewReply& reply) {
    // Replies for ids that were not asked for are ignored, and so is a second reply once a
    // readable one was kept. After an unreadable one a later reply still gets its chance.
    if (!wanted.count(uid) || out.count(uid)) return;
    MailMessage m;
    if (reply.read_into(m)) out.emplace(uid, std::move(m));
  });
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
  // "unread" is not a folder on the server but the unseen messages of the inbox. Other names are
  // translated for the provider, and the empty query lists everything.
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
  // Checked before anything is sent, because the id goes into the command as a bare atom. The
  // caller sees the same error as for a message that does not exist.
  if (!all_digits(id)) throw ImapClientError("Message " + id + " not found");
  // PEEK: opening a message never marks it read, whatever the selection mode.
  imap::Response r = scope.conn.command("UID FETCH", {Arg::atom(id), Arg::atom("(UID FLAGS BODY.PEEK[])")});
  if (r.ok()) {
    for (const imap::Untagged& u : r.untagged) {
      std::optional<FetchItems> items = fetch_items(u, flags != nullptr);
      // The reply must name the id and carry a body, so an unrequested flag update for the same
      // message is not taken for it.
      if (!items || items->uid != id || !items->has_body) continue;
      if (flags) *flags = items->flags;
      // The copy is needed: the body may be a view into `r`, which ends with this function.
      return std::string(items->body());
    }
  }
  throw ImapClientError("Message " + id + " not found");
}

MailMessage ImapService::get_message(const std::string& session_id, const std::string& message_id,
                                     const std::optional<std::string>& folder) {
  // The cache key uses the folder as the caller wrote it, since its real name is worked out only
  // once a session is at hand. Preview keys use the real mailbox name.
  const std::string cache_folder = folder && !folder->empty() ? *folder : "INBOX";
  const std::string message_key = session_id + ":" + cache_folder + ":" + message_id;
  const std::string tag = "[imap_service.get_message] ";
  {
    std::unique_lock lock(mu_);
    if (const MailMessage* hit = cache_find(message_cache_, message_key, now(), kMessageTtl)) {
      // Copied under the lock because the pointer into the cache is valid no longer than that; the
      // logging then runs without holding up others.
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
    // The inbox is the fallback when the message is not in the folder named, and it is not tried
    // twice. The list is therefore never empty, and `last` is set whenever the loop runs out.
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
          sweep_if_due(t);
          // The full record takes the preview's place, so pages built later show it in full. It is
          // stored under the mailbox where it was found, while the message entry keeps the folder
          // the caller named.
          preview_cache_[session_id + ":" + mailbox + ":" + message_id] = {t, std::make_shared<const MailMessage>(m)};
          message_cache_[message_key] = {t, m};
        }
        log::info(kLogger, tag + "sid=" + session_id + " message_id=" + message_id + " selected_folder=" + mailbox +
                               " summary=" + summary(&m));
        result = std::move(m);
        return;
      } catch (const imap::StreamError&) {
        // A broken stream would fail for the next folder as well, so it is passed on at once. This
        // handler has to stand before the general one, which would otherwise be free to swallow
        // it.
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

// Fetches and parses the whole message on each call, without using the caches. Unlike get_message
// it looks only in the folder given, or in the inbox when none is.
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
      // A missing message is reported with the same error type as a missing attachment, so callers
      // handle both in one place.
      throw AttachmentNotFoundError<ImapClientError>(e.what());  // "Message <id> not found"
    }
    MessageRef parsed(parse_mime(raw));
    std::vector<imap_parts::Attachment> parts;
    if (parsed.message) parts = imap_parts::read_content(parsed.message, raw, true).attachments;
    // Points into `parts`, which must stay unchanged until the fields are copied out below.
    const imap_parts::Attachment* match = nullptr;
    for (const auto& part : parts) {
      // Either the id or the index is enough, and the first part that fits is taken. The `listed`
      // mark is not tested here, so a part that fill_message leaves out of its list can still be
      // fetched.
      if ((attachment_id && part.info.attachment_id == *attachment_id) ||
          (attachment_index && part.info.attachment_index && *part.info.attachment_index == *attachment_index)) {
        match = &part;
        break;
      }
    }
    // The name is used only when neither id nor index found anything, since several parts may
    // share one; the first of them is taken.
    if (!match && filename) {
      for (const auto& part : parts)
        if (part.info.filename == *filename) {
          match = &part;
          break;
        }
    }
    if (!match) throw AttachmentNotFoundError<ImapClientError>("Attachment not found");
    payload.filename = match->info.filename;
    // A part that states no type is given the general one for binary data.
    payload.mime_type = match->info.mime_type.empty() ? "application/octet-stream" : match->info.mime_type;
    payload.data = match->data;
  });
  return payload;
}

}  // namespace postwarden
