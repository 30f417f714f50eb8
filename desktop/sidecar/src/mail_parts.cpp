/*
 * Turns a tree of message parts into what a reader shows: two bodies, further text after them, and
 * the parts to list as attachments. plan_reading drives it: one walk picks the bodies and
 * remembers which alternative groups they came from, a second collects the leaves, and two passes
 * over those leaves append text or list files. The bodies must be settled first, since
 * append_further_part only adds to a body that already has text. The HTML helpers serve that
 * appending, and the two file name functions stand apart from the plan.
 */
#include "mail_parts.h"

#include <array>
#include <cctype>
#include <cstdint>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "mail_charsets.h"
#include "mail_records.h"
#include "text_util.h"

namespace postwarden {

namespace {

bool blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }

// Position of `needle` in `hay`, ASCII letters in any case; npos when absent.
std::size_t find_nocase(std::string_view hay, std::string_view needle, std::size_t from = 0) {
  // Only `hay` is lowered during the comparison, so `needle` must already be in lower case;
  // "</BODY" would never match.
  if (needle.empty() || hay.size() < needle.size()) return std::string_view::npos;
  for (std::size_t i = from; i + needle.size() <= hay.size(); ++i) {
    std::size_t k = 0;
    while (k < needle.size() && std::tolower(static_cast<unsigned char>(hay[i + k])) == needle[k]) ++k;
    if (k == needle.size()) return i;
  }
  return std::string_view::npos;
}

std::size_t rfind_nocase(std::string_view hay, std::string_view needle) {
  // Searches again from one character after each hit and keeps the last. Closing tags are looked
  // up this way because the same letters may occur earlier in the document.
  std::size_t found = std::string_view::npos;
  for (std::size_t at = find_nocase(hay, needle); at != std::string_view::npos; at = find_nocase(hay, needle, at + 1))
    found = at;
  return found;
}

// The content of the body element when the text is a whole document.
std::string_view body_content(std::string_view html) {
  // Anything without a complete body start tag comes back whole, so fragments pass through
  // unchanged. The result is a view into `html` and lives only as long as that buffer.
  const std::size_t open = find_nocase(html, "<body");
  if (open == std::string_view::npos) return html;
  const std::size_t start = html.find('>', open);
  if (start == std::string_view::npos) return html;
  std::string_view inner = html.substr(start + 1);
  const std::size_t close = rfind_nocase(inner, "</body");
  return close == std::string_view::npos ? inner : inner.substr(0, close);
}

// Inserts `block` where a reader of the document meets it last: before the
// closing body (or html) tag, else at the end.
void insert_at_end(std::string& html, std::string_view block) {
  std::size_t at = rfind_nocase(html, "</body");
  if (at == std::string::npos) at = rfind_nocase(html, "</html");
  if (at == std::string::npos) at = html.size();
  html.insert(at, block);
}


// "&...;" at `i`: appends the character and gives the length read; 0 when
// it is no entity this reader knows.
std::size_t read_entity(std::string_view html, std::size_t i, std::string& out) {
  const std::size_t end = html.find(';', i);
  // Limits the name to 9 characters, so a bare "&" in prose is not joined to a semicolon much
  // further on.
  if (end == std::string_view::npos || end - i > 10) return 0;
  const std::string_view name = html.substr(i + 1, end - i - 1);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNamed = {{
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", " "}}};
  for (const auto& [n, value] : kNamed)
    if (name == n) {
      out += value;
      return end - i + 1;
    }
  if (name.size() < 2 || name[0] != '#') return 0;
  // For "&#x41;" the name is "#x41", the digits are "41", and cp becomes 4 * 16 + 1 = 65, the
  // letter A; the return value is 6, the whole entity with its semicolon.
  const bool hex = name[1] == 'x' || name[1] == 'X';
  char32_t cp = 0;
  const std::string_view digits = name.substr(hex ? 2 : 1);
  if (digits.empty()) return 0;
  for (char c : digits) {
    const int v = hex ? text::hex_value(c) : (c >= '0' && c <= '9' ? c - '0' : -1);
    if (v < 0) return 0;
    // Tested before each multiplication, so cp is at most 0x10FFFF when it is multiplied by 16 and
    // cannot overflow 32 bits.
    if (cp > 0x10FFFF) return 0;
    cp = cp * (hex ? 16 : 10) + static_cast<char32_t>(v);
  }
  append_utf8(out, cp);
  return end - i + 1;
}

// Line breaks a tag stands for at its place: 2 for a paragraph (a blank
// line), 1 for a line of its own, 0 for none.
int breaks_for(std::string_view tag) {
  static constexpr std::array<std::string_view, 12> kParagraphs = {
      "p", "h1", "h2", "h3", "h4", "h5", "h6", "blockquote", "table", "ul", "ol", "pre"};
  static constexpr std::array<std::string_view, 8> kLines = {"div", "li", "tr", "dd", "dt", "section", "article", "hr"};
  for (std::string_view t : kParagraphs)
    if (tag == t) return 2;
  for (std::string_view t : kLines)
    if (tag == t) return 1;
  return 0;
}

}  // namespace

// Copies visible characters in one pass, while `space` and `newlines` hold back white space until
// it is known to be needed. "<p>One</p> <p>Two</p>" gives "One", two line breaks at the first end
// tag, nothing for the blank or the next start tag because two breaks are already there, then
// "Two"; the breaks after it are trimmed at the end.
std::string html_to_text(std::string_view html) {
  std::string out;
  out.reserve(html.size() / 2);
  bool space = false;  // a blank is owed before the next word
  int newlines = 2;    // line breaks at the end of `out` (2: at the start)
  // Tops up to `want` breaks rather than adding that many, so nested or adjacent blocks do not
  // pile up empty lines. A blank still owed is dropped, which keeps lines from starting or ending
  // with it.
  auto break_line = [&](int want) {
    while (newlines < want) {
      out.push_back('\n');
      ++newlines;
    }
    space = false;
  };
  for (std::size_t i = 0; i < html.size();) {
    const char c = html[i];
    if (c == '<') {
      if (html.compare(i, 4, "<!--") == 0) {
        const std::size_t end = html.find("-->", i + 4);
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      const std::size_t end = html.find('>', i);
      // A "<" with no ">" after it ends the reading; the text gathered so far is kept.
      if (end == std::string_view::npos) break;
      std::size_t n = i + 1;
      const bool closing = n < end && html[n] == '/';
      if (closing) ++n;
      std::string name;
      while (n < end && std::isalnum(static_cast<unsigned char>(html[n])))
        name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(html[n++]))));
      const bool self_closing = html[end - 1] == '/';
      i = end + 1;
      if (!closing && !self_closing && (name == "script" || name == "style" || name == "head" || name == "title")) {
        // What these hold is not text: on to their end tag.
        const std::size_t close = find_nocase(html, "</" + name, i);
        // The search starts after the start tag and ignores markup in between, so a "<" inside a
        // script is not read as a tag. Without an end tag the rest of the input is skipped.
        const std::size_t gt = close == std::string_view::npos ? close : html.find('>', close);
        i = gt == std::string_view::npos ? html.size() : gt + 1;
        continue;
      }
      if (name == "br") {
        // Each br adds one break to those already there, up to two: "a<br>b" gives one line break,
        // and three in a row still leave a single blank line.
        const int want = newlines + 1;
        break_line(want > 2 ? 2 : want);
      } else if (const int want = breaks_for(name)) {
        break_line(want);
      } else if (name == "td" || name == "th") {
        // Cells of a row are parted by a blank, but the first cell of a line gets none because
        // `newlines` is not 0 there.
        space = newlines == 0;
      }
      continue;
    }
    if (blank(c)) {
      space = newlines == 0;
      ++i;
      continue;
    }
    if (space) out.push_back(' ');
    space = false;
    newlines = 0;
    if (c == '&') {
      // Decoded characters go straight to `out` and are not scanned again, so "&lt;b&gt;" reads as
      // the text "<b>". When nothing is recognised, the "&" itself is written below.
      if (std::size_t used = read_entity(html, i, out)) {
        i += used;
        continue;
      }
    }
    out.push_back(c);
    ++i;
  }
  while (!out.empty() && blank(out.back())) out.pop_back();
  return out;
}

namespace {

// Bounds the recursion of walk: the root has depth 0, and parts nested deeper than 64 levels are
// not visited.
constexpr std::size_t kMaxDepth = 64;
using Path = std::vector<const PartNode*>;

// An attached message counts as a leaf even though it has children. A multipart without children
// does not, so an empty container is never listed.
bool is_leaf(const PartNode& n) { return n.message || (n.children.empty() && n.type.rfind("multipart/", 0) != 0); }

// Visits a part before its children, which gives document order. `path` holds the ancestors from
// the root inwards, without the part itself, and is valid only during the call to `visit`. Unless
// `enter_messages` is set, an attached message is visited but its content is not.
template <class Visit>
void walk(const PartNode& n, bool enter_messages, const Visit& visit, Path& path) {
  if (path.size() > kMaxDepth) return;
  visit(n, path);
  if (n.message && !enter_messages) return;
  path.push_back(&n);
  for (const PartNode& child : n.children) walk(child, enter_messages, visit, path);
  path.pop_back();
}

template <class Visit>
void walk(const PartNode& n, bool enter_messages, const Visit& visit) {
  Path path;
  walk(n, enter_messages, visit, path);
}

// Calling an empty std::function throws, so a part without a reader counts as having no text.
std::optional<std::string> text_of(const PartNode& n) { return n.text ? n.text() : std::nullopt; }

bool blank_text(std::string_view text) { return text::strip(text).empty(); }

// Points into the tree given to plan_reading, so nodes must not be moved or copied while a plan is
// being made.
struct Chosen {
  std::unordered_set<const PartNode*> parts;
  std::unordered_set<const PartNode*> groups;  // every multipart/alternative that holds a body
};

// Fills each body from the first part of its type that has text; the two may come from different
// places in the tree. A part with empty text leaves its slot open for the next one. File names are
// not looked at here, so a named text part that is not marked as an attachment can still become a
// body.
void choose_bodies(const PartNode& root, bool enter_messages, MessageBodies& bodies, Chosen& chosen) {
  walk(root, enter_messages, [&](const PartNode& n, const Path& path) {
    if (!is_leaf(n) || n.message || n.disposition.find("attachment") != std::string::npos) return;
    std::string* slot = n.type == "text/plain" ? &bodies.text : n.type == "text/html" ? &bodies.html : nullptr;
    if (!slot || !slot->empty()) return;
    std::optional<std::string> text = text_of(n);
    if (!text || text->empty()) return;
    *slot = std::move(*text);
    chosen.parts.insert(&n);
    // Remembers all enclosing alternatives, not just the nearest, so that other forms of the body
    // are recognised at any nesting level.
    for (const PartNode* a : path)
      if (a->type == "multipart/alternative") chosen.groups.insert(a);
  });
}

// Text the reader may be shown inline: unnamed and not marked as a file.
bool unnamed_text(const PartNode& n) {
  return !n.message && n.type.rfind("text/", 0) == 0 && n.filename.empty() && !n.content_id &&
         n.disposition.find("attachment") == std::string::npos;
}

}  // namespace

// The returned attachments point into `root`, which must outlive the plan and stay unchanged. A
// leaf inside an attached message never appears among them; the message itself does, even when the
// bodies were taken from inside it.
ReadingPlan plan_reading(const PartNode& root, bool bodies_from_messages) {
  ReadingPlan plan;
  Chosen chosen;
  // Disposition and file name do not matter for a single part: a lone text/calendar part becomes
  // the plain text body, and only text/html goes to the HTML body.
  if (is_leaf(root) && !root.message) {
    // A message of one part is its body when it is text of any kind.
    if (root.type.rfind("text/", 0) == 0) {
      std::optional<std::string> text = text_of(root);
      if (text && !text->empty()) {
        (root.type == "text/html" ? plan.bodies.html : plan.bodies.text) = std::move(*text);
        chosen.parts.insert(&root);
      }
    }
  } else {
    choose_bodies(root, false, plan.bodies, chosen);
    // Runs only when the first walk found nothing, so text outside attached messages takes
    // precedence over text within them.
    if (chosen.parts.empty() && bodies_from_messages) choose_bodies(root, true, plan.bodies, chosen);
  }

  struct Leaf {
    const PartNode* node;
    const PartNode* group;  // the outermost multipart/alternative around it
    bool body_alternative;
  };
  std::vector<Leaf> leaves;
  walk(root, false, [&](const PartNode& n, const Path& path) {
    if (!is_leaf(n)) return;
    Leaf leaf{&n, nullptr, false};
    // The path starts at the root, so the first alternative met is the outermost one. The loop
    // goes on after finding it because an inner one may be the group that holds a body.
    for (const PartNode* a : path) {
      if (a->type != "multipart/alternative") continue;
      if (!leaf.group) leaf.group = a;
      if (chosen.groups.count(a)) leaf.body_alternative = true;
    }
    leaves.push_back(leaf);
  });

  // An alternative group beside the body is shown once, in both forms when
  // it has both.
  struct Group {
    std::string plain, html;
    bool shown = false;
  };
  // Texts are gathered before anything is appended, because the first leaf of a group has to bring
  // along the form that a later leaf holds.
  std::unordered_map<const PartNode*, Group> groups;
  for (const Leaf& leaf : leaves) {
    const PartNode& n = *leaf.node;
    if (!leaf.group || leaf.body_alternative || n.listed_before || !unnamed_text(n)) continue;
    if (n.type != "text/plain" && n.type != "text/html") continue;
    Group& group = groups[leaf.group];
    std::string& slot = n.type == "text/plain" ? group.plain : group.html;
    // The first text of each kind with visible characters wins; a blank one leaves room for a
    // later part.
    if (!slot.empty()) continue;
    if (std::optional<std::string> text = text_of(n); text && !blank_text(*text)) slot = std::move(*text);
  }

  for (const Leaf& leaf : leaves) {
    const PartNode& n = *leaf.node;
    // Keeps parts from being given twice, as a body or by the provider's own list, and leaves out
    // parts with no bytes or no means of telling.
    if (n.listed_before || chosen.parts.count(&n) || !n.has_content || !n.has_content()) continue;
    if (unnamed_text(n)) {
      if (leaf.body_alternative) continue;  // another form of the body
      if (leaf.group) {
        Group& group = groups[leaf.group];
        // With a plain and an HTML leaf in one group, the first appends both forms and sets
        // `shown`, and the second only moves on. If neither form has text, the leaves fall through
        // to the attachment list, apart from text/calendar.
        if (!group.plain.empty() || !group.html.empty()) {
          if (!group.shown) append_further_part(plan.bodies, group.plain, group.html);
          group.shown = true;
          continue;
        }
        if (n.type == "text/calendar") continue;  // offered as an invitation
      } else if (n.type == "text/plain" || n.type == "text/html") {
        std::optional<std::string> text = text_of(n);
        // Blank text outside a group is dropped entirely: neither shown nor listed. Other unnamed
        // text types, such as text/csv, do not reach this branch and are listed.
        if (text && !blank_text(*text))
          append_further_part(plan.bodies, n.type == "text/plain" ? *text : "", n.type == "text/html" ? *text : "");
        continue;
      }
    }
    plan.attachments.push_back(&n);
  }
  return plan;
}

void append_further_part(MessageBodies& bodies, std::string_view plain, std::string_view html) {
  if (plain.empty() && html.empty()) return;
  if (!bodies.text.empty()) {
    // Ensures a blank line between the parts: "Hi" followed by "Bye" becomes "Hi", an empty line,
    // "Bye", and a body that already ends in a line break gets only one more.
    if (bodies.text.back() != '\n') bodies.text += "\n";
    bodies.text += "\n";
    if (!plain.empty()) bodies.text += plain;
    else bodies.text += html_to_text(html);
  }
  if (!bodies.html.empty()) {
    std::string block = "\n<hr>\n";
    if (!html.empty()) {
      block += "<div>";
      // Only the inside of the body element is taken, since the block lands within a document that
      // has its own html and body tags.
      block += body_content(html);
      block += "</div>\n";
    } else {
      block += "<div style=\"white-space: pre-wrap\">";
      // Escaping keeps a "<" in plain text from being read as markup in the HTML body.
      block += text::html_escape(plain);
      block += "</div>\n";
    }
    insert_at_end(bodies.html, block);
  }
}

std::string unnamed_part_filename(std::string_view mime_type, std::int64_t index) {
  const std::string type = text::lower(text::strip(mime_type));
  const std::string n = std::to_string(index);
  // Each pattern must contain a "#": replace throws when find returns npos. For text/calendar and
  // index 3 the result is "invite-3.ics".
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kKinds = {{
      {"message/delivery-status", "delivery-status-#.txt"},
      {"message/disposition-notification", "read-receipt-#.txt"},
      {"text/rfc822-headers", "message-headers-#.txt"},
      {"application/pgp-signature", "signature-#.asc"},
      {"application/pkcs7-signature", "smime-#.p7s"},
      {"application/x-pkcs7-signature", "smime-#.p7s"},
      {"text/calendar", "invite-#.ics"},
  }};
  for (const auto& [kind, pattern] : kKinds) {
    if (type != kind) continue;
    std::string name(pattern);
    name.replace(name.find('#'), 1, n);
    return name;
  }
  // The count must match the rows. A larger one still compiles and leaves empty rows, and an empty
  // type would then match one and end in a bare dot.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 36> kExtensions = {{
      {"application/pdf", "pdf"}, {"image/png", "png"}, {"image/jpeg", "jpg"}, {"image/jpg", "jpg"},
      {"image/pjpeg", "jpg"}, {"image/gif", "gif"}, {"image/webp", "webp"}, {"image/bmp", "bmp"},
      {"image/tiff", "tif"}, {"image/svg+xml", "svg"}, {"image/heic", "heic"}, {"text/plain", "txt"},
      {"text/html", "html"}, {"text/csv", "csv"}, {"text/vcard", "vcf"}, {"text/x-vcard", "vcf"},
      {"text/xml", "xml"}, {"application/xml", "xml"}, {"application/json", "json"}, {"application/zip", "zip"},
      {"application/gzip", "gz"}, {"application/rtf", "rtf"}, {"text/rtf", "rtf"}, {"audio/mpeg", "mp3"},
      {"audio/wav", "wav"}, {"audio/ogg", "ogg"}, {"video/mp4", "mp4"}, {"application/ics", "ics"},
      {"message/rfc822", "eml"}, {"application/msword", "doc"}, {"application/vnd.ms-excel", "xls"},
      {"application/vnd.ms-powerpoint", "ppt"},
      {"application/vnd.openxmlformats-officedocument.wordprocessingml.document", "docx"},
      {"application/vnd.openxmlformats-officedocument.spreadsheetml.sheet", "xlsx"},
      {"application/vnd.openxmlformats-officedocument.presentationml.presentation", "pptx"},
      {"application/vnd.oasis.opendocument.text", "odt"},
  }};
  std::string name = "attachment-" + n;
  for (const auto& [kind, extension] : kExtensions)
    if (type == kind) return name + "." + std::string(extension);
  return name;
}

// "Re: a/b?" becomes "Re a-b.eml": the colon and question mark go, the slash turns into a dash.
std::string attached_message_filename(std::string_view subject) {
  // Path separators read as dashes; marks that file systems refuse go; a
  // screen reader then says the subject, not its punctuation.
  std::string name;
  name.reserve(subject.size());
  for (char c : subject) {
    // Compared as unsigned, because the bytes of non-ASCII characters can be negative as plain
    // char and would then pass for controls.
    const auto b = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\') c = '-';
    else if (b < 0x20 || b == 0x7F) c = ' ';
    else if (c == ':' || c == '*' || c == '?' || c == '"' || c == '<' || c == '>' || c == '|') continue;
    // Runs after the replacements above, so blanks that came from controls or surround a dropped
    // mark are joined too: "a : b" gives "a b".
    if (c == ' ' && !name.empty() && name.back() == ' ') continue;
    name.push_back(c);
  }
  name = utf8_prefix(to_valid_utf8(name), 120);
  // Trimmed after the shortening, which may itself leave a blank or dot at the end. A subject of
  // dots and blanks alone ends up empty and takes the fixed name.
  std::string_view kept = name;
  while (!kept.empty() && (blank(kept.front()) || kept.front() == '.')) kept.remove_prefix(1);
  while (!kept.empty() && (blank(kept.back()) || kept.back() == '.')) kept.remove_suffix(1);
  if (kept.empty()) return "forwarded-message.eml";
  return std::string(kept) + ".eml";
}

}  // namespace postwarden
