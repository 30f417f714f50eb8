/*
 * Turns a parsed GMime message and its raw text into message bodies and an attachment list.
 * read_content first lets earlier_list fill the list by header rules, then has Reader build a
 * PartNode tree over the same GMime objects, gives that tree to plan_reading and appends the
 * attachments the plan returns. The passes share the set of objects already listed, and an
 * attachment's index is the list's size when it is appended, so their order fixes the numbering.
 * Reader decodes content on demand and caches it; attached messages are cut from the raw text at
 * offsets that map_spans works out.
 */
#include "imap_service/mime_parts.h"

#include <gmime/gmime.h>

#include <functional>
#include <optional>
#include <unordered_map>
#include <unordered_set>

#include "mail_headers.h"
#include "text_util.h"

namespace postwarden::imap_parts {

namespace {

// Bounds the recursion of walk, map_spans and Reader::node, so deeply nested mail cannot exhaust
// the stack.
constexpr int kMaxDepth = 64;

using Ancestors = std::vector<GMimeObject*>;
using Visit = std::function<void(GMimeObject*, const Ancestors&)>;

// Depth first, each object before its children. Attached messages are
// entered only when asked: otherwise they are leaves.
void walk(GMimeObject* object, bool enter_messages, const Visit& visit, Ancestors& ancestors) {
  // The ancestor count is the depth: the root has 0, an object at depth 64 is still visited and
  // one at 65 is not.
  if (!object || static_cast<int>(ancestors.size()) > kMaxDepth) return;
  visit(object, ancestors);
  // Pushed after the visit and popped after the children, so a visitor sees the enclosing objects
  // but never the object itself among them.
  ancestors.push_back(object);
  if (GMIME_IS_MULTIPART(object)) {
    GMimeMultipart* multipart = GMIME_MULTIPART(object);
    const int count = g_mime_multipart_get_count(multipart);
    for (int i = 0; i < count; ++i) walk(g_mime_multipart_get_part(multipart, i), enter_messages, visit, ancestors);
  } else if (enter_messages && GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    if (inner) walk(g_mime_message_get_mime_part(inner), enter_messages, visit, ancestors);
  }
  ancestors.pop_back();
}

void walk(GMimeObject* object, bool enter_messages, const Visit& visit) {
  Ancestors ancestors;
  walk(object, enter_messages, visit, ancestors);
}

// Writing the wrapper to a stream undoes the transfer encoding. The result is nullopt when the
// part has no content object, but an empty string when the write fails.
std::optional<std::string> decoded_content(GMimePart* part) {
  GMimeDataWrapper* content = g_mime_part_get_content(part);
  if (!content) return std::nullopt;
  GMimeStream* decoded = g_mime_stream_mem_new();
  std::string bytes;
  if (g_mime_data_wrapper_write_to_stream(content, decoded) >= 0) {
    // The array belongs to the memory stream, so its bytes are copied out before the stream is
    // released.
    GByteArray* array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(decoded));
    bytes.assign(reinterpret_cast<const char*>(array->data), array->len);
  }
  g_object_unref(decoded);
  return bytes;
}

std::string mime_type_of(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  if (!type) return "text/plain";
  // GMime allocates this text for the caller, hence the g_free below, which also accepts null.
  char* text = g_mime_content_type_get_mime_type(type);
  std::string out = text ? text::lower(text) : "text/plain";
  g_free(text);
  return out;
}

std::string charset_of(GMimeObject* object) {
  GMimeContentType* type = g_mime_object_get_content_type(object);
  const char* cs = type ? g_mime_content_type_get_parameter(type, "charset") : nullptr;
  return cs ? cs : "";
}

// Ancestors exclude the object itself, so an attached message is not inside a message merely by
// being one.
bool inside_message(const Ancestors& ancestors) {
  for (GMimeObject* a : ancestors)
    if (GMIME_IS_MESSAGE_PART(a)) return true;
  return false;
}

bool blank_text(std::string_view text) { return text::strip(text).empty(); }

// --- Where each part's bytes lie in the raw text ----------------------------

struct Span {
  std::size_t body = 0;  // past the header block
  std::size_t end = 0;   // before the line break that precedes the next delimiter
};
using Spans = std::unordered_map<GMimeObject*, Span>;

// Past the first empty line of the entity at `begin`; `end` when it has none.
std::size_t body_start(std::string_view raw, std::size_t begin, std::size_t end) {
  // Accepts both LF and CRLF. For "A: b\r\n\r\nHi" the first line has length 4 without its CR, the
  // second has length 0, and the result is 8, the offset of "H".
  for (std::size_t line = begin; line < end;) {
    const std::size_t nl = raw.find('\n', line);
    if (nl == std::string_view::npos || nl >= end) return end;
    std::size_t length = nl - line;
    if (length > 0 && raw[nl - 1] == '\r') --length;
    if (length == 0) return nl + 1;
    line = nl + 1;
  }
  return end;
}

// The delimiter lines of a multipart body cut it into its parts (RFC 2046:
// the line break before a delimiter belongs to the delimiter). The tree
// GMime built gives the boundaries and the order; positions come from here.
void map_spans(GMimeObject* object, std::string_view raw, std::size_t begin, std::size_t end, Spans& out,
               int depth = 0) {
  if (!object || depth > kMaxDepth) return;
  // Both offsets count from the start of the whole raw text, at every depth, so spans can be cut
  // from it directly.
  const Span span{body_start(raw, begin, end), end};
  out[object] = span;
  if (GMIME_IS_MESSAGE_PART(object)) {
    GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
    // The inner message's header block starts where the wrapper's body does. Its top part shares
    // that block, so the recursive call skips it with the same body_start.
    if (inner) map_spans(g_mime_message_get_mime_part(inner), raw, span.body, end, out, depth + 1);
    return;
  }
  if (!GMIME_IS_MULTIPART(object)) return;
  const std::optional<std::string> boundary = mime_parameter(raw_mime_header(object, "Content-Type"), "boundary");
  // Without a boundary the children get no spans, and Reader::bytes gives empty text for an
  // attached message below this point.
  if (!boundary || boundary->empty()) return;
  const std::string delimiter = "--" + *boundary;
  std::vector<std::pair<std::size_t, std::size_t>> children;
  constexpr std::size_t kNone = std::string_view::npos;
  std::size_t child = kNone;  // where the part being read began
  for (std::size_t line = span.body; line < end;) {
    const std::size_t nl = raw.find('\n', line);
    // A line break at or past the end lies outside this entity, so the last line is clipped there
    // and the loop stops.
    const std::size_t line_end = nl == std::string_view::npos || nl >= end ? end : nl;
    const std::size_t next = line_end == end ? end : line_end + 1;
    std::string_view text = raw.substr(line, line_end - line);
    // A matching prefix is not enough. With the boundary "ab", the line "--abc" leaves "c" and is
    // ordinary text, while "--ab--" leaves nothing after the closing dashes and ends the
    // multipart.
    if (text.substr(0, delimiter.size()) == delimiter) {
      std::string_view rest = text.substr(delimiter.size());
      const bool close = rest.substr(0, 2) == "--";
      if (close) rest.remove_prefix(2);
      if (blank_text(rest)) {
        if (child != kNone) {
          // Drops the line break that belongs to the delimiter. In "--ab\r\nX\r\n--ab--" the part
          // begins at 6 and the delimiter line at 9, so stop moves back to 7 and only "X" remains.
          // The checks against child keep an empty part from ending before it begins.
          std::size_t stop = line;
          if (stop > child && raw[stop - 1] == '\n') --stop;
          if (stop > child && raw[stop - 1] == '\r') --stop;
          children.emplace_back(child, stop);
        }
        child = kNone;
        // Text after the closing delimiter belongs to no part, just as text before the first one
        // is passed over while child is kNone.
        if (close) break;
        child = next;
      }
    }
    line = next;
  }
  if (child != kNone) children.emplace_back(child, end);  // no closing delimiter
  GMimeMultipart* multipart = GMIME_MULTIPART(object);
  const int count = g_mime_multipart_get_count(multipart);
  // Parts are paired with GMime's children by position. If the counts differ, the surplus on
  // either side gets no span.
  for (int i = 0; i < count && i < static_cast<int>(children.size()); ++i)
    map_spans(g_mime_multipart_get_part(multipart, i), raw, children[i].first, children[i].second, out, depth + 1);
}

std::string undo_transfer_encoding(std::string_view bytes, std::string_view encoding_header) {
  const std::string name = text::lower(text::strip(encoding_header));
  GMimeContentEncoding encoding = GMIME_CONTENT_ENCODING_DEFAULT;
  // Encodings other than these two are returned as an unchanged copy.
  if (name == "base64") encoding = GMIME_CONTENT_ENCODING_BASE64;
  else if (name == "quoted-printable") encoding = GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE;
  else return std::string(bytes);
  GMimeEncoding state;
  g_mime_encoding_init_decode(&state, encoding);
  // The buffer has 16 bytes more than GMime's estimate and is cut afterwards to what was written.
  // The flush is needed because the decoder may still hold an incomplete group after the step.
  std::string out(g_mime_encoding_outlen(&state, bytes.size()) + 16, '\0');
  std::size_t n = g_mime_encoding_step(&state, bytes.data(), bytes.size(), out.data());
  n += g_mime_encoding_flush(&state, bytes.data(), 0, out.data() + n);
  out.resize(n);
  return out;
}

// --- The list that earlier versions built -----------------------------------

// Kept: an attachment or inline disposition, or a content id; and a file
// name or a content id. Attached messages were entered.
void earlier_list(GMimeObject* root, bool keep_data, Content& out, std::unordered_set<GMimeObject*>& indexed) {
  // When the whole message is a single leaf part this pass lists nothing and leaves it to the
  // reading plan.
  if (GMIME_IS_PART(root)) return;
  walk(root, true, [&](GMimeObject* object, const Ancestors& ancestors) {
    if (!GMIME_IS_PART(object)) return;
    const std::string disposition = text::lower(raw_mime_header(object, "Content-Disposition"));
    const std::string raw_cid = raw_mime_header(object, "Content-ID");
    Nullable<std::string> content_id =
        raw_cid.empty() ? std::nullopt : normalize_content_id(decode_header_value(raw_cid));
    // A content id alone makes a part inline, even when its disposition is "attachment".
    const bool is_inline = disposition.find("inline") != std::string::npos || content_id.has_value();
    if (disposition.find("attachment") == std::string::npos && !is_inline) return;
    const std::string filename = mime_part_filename(object);
    if (filename.empty() && !content_id) return;
    std::string bytes = decoded_content(GMIME_PART(object)).value_or("");
    const auto index = static_cast<std::int64_t>(out.attachments.size());
    Attachment part;
    part.info.attachment_id = "imap-" + std::to_string(index);
    part.info.attachment_index = index;
    part.info.filename = attachment_filename(filename, index);
    part.info.mime_type = mime_type_of(object);
    part.info.size = static_cast<std::int64_t>(bytes.size());
    part.info.content_id = content_id;
    part.info.is_inline = is_inline;
    const std::string location = text::strip(decode_header_value(raw_mime_header(object, "Content-Location")));
    if (!location.empty()) part.info.content_location = location;
    if (keep_data) part.data = std::move(bytes);
    // Parts inside an attached message still take a place and an index here; only this flag sets
    // them apart.
    part.listed = !inside_message(ancestors);
    out.attachments.push_back(std::move(part));
    // Reader::node turns membership in this set into listed_before, which tells the plan what the
    // list already holds.
    indexed.insert(object);
  });
}

// --- The reader's tree ---------------------------------------------------------

class Reader {
 public:
  // Keeps only borrowed pointers and a view, so the message and its raw text must outlive the
  // Reader. The Reader in turn must outlive its nodes, whose callbacks use it.
  Reader(GMimeObject* root, std::string_view raw) : root_(root), raw_(raw) {}

  PartNode node(GMimeObject* object, const std::unordered_set<GMimeObject*>& listed, int depth = 0) {
    PartNode n;
    // The handle is the object's position in objects_, which lets object() lead from a planned
    // node back to GMime.
    n.handle = objects_.size();
    objects_.push_back(object);
    n.type = mime_type_of(object);
    n.disposition = text::lower(raw_mime_header(object, "Content-Disposition"));
    n.filename = mime_part_filename(object);
    n.content_id = !text::strip(raw_mime_header(object, "Content-ID")).empty();
    n.listed_before = listed.count(object) > 0;
    // Nothing is decoded while the tree is built. Both callbacks go through bytes(), so asking for
    // content and then for text decodes the part once.
    n.has_content = [this, object] { return !bytes(object).empty(); };
    if (GMIME_IS_PART(object))
      n.text = [this, object] { return convert_charset(bytes(object), charset_of(object)); };
    // A node at the limit is kept without children, which matches where walk stops.
    if (depth >= kMaxDepth) return n;
    if (GMIME_IS_MULTIPART(object)) {
      GMimeMultipart* multipart = GMIME_MULTIPART(object);
      const int count = g_mime_multipart_get_count(multipart);
      for (int i = 0; i < count; ++i)
        if (GMimeObject* child = g_mime_multipart_get_part(multipart, i))
          n.children.push_back(node(child, listed, depth + 1));
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      n.message = true;
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      if (GMimeObject* content = inner ? g_mime_message_get_mime_part(inner) : nullptr)
        n.children.push_back(node(content, listed, depth + 1));
    }
    return n;
  }

  GMimeObject* object(std::size_t handle) const { return objects_.at(handle); }

  // A part's decoded content; an attached message's exact text.
  const std::string& bytes(GMimeObject* object) {
    // One call both looks up and reserves the entry. References into an unordered_map survive
    // later insertions, so a returned string stays valid as long as the Reader.
    auto [at, added] = bytes_.try_emplace(object);
    if (!added) return at->second;
    if (GMIME_IS_PART(object)) {
      at->second = decoded_content(GMIME_PART(object)).value_or("");
    } else if (GMIME_IS_MESSAGE_PART(object)) {
      // The raw text is scanned on the first request for an attached message, and the offsets
      // serve all later ones.
      if (!spans_) {
        spans_.emplace();
        map_spans(root_, raw_, 0, raw_.size(), *spans_);
      }
      auto span = spans_->find(object);
      // The span leaves out the wrapper's headers but is still in transfer-encoded form, so that
      // encoding is undone here.
      if (span != spans_->end() && span->second.end > span->second.body)
        at->second = undo_transfer_encoding(raw_.substr(span->second.body, span->second.end - span->second.body),
                                            raw_mime_header(object, "Content-Transfer-Encoding"));
    }
    return at->second;
  }

 private:
  GMimeObject* root_;
  std::string_view raw_;
  std::vector<GMimeObject*> objects_;
  std::unordered_map<GMimeObject*, std::string> bytes_;
  std::optional<Spans> spans_;
};

}  // namespace

Content read_content(GMimeMessage* message, std::string_view raw, bool keep_data) {
  Content out;
  GMimeObject* root = message ? g_mime_message_get_mime_part(message) : nullptr;
  if (!root) return out;

  std::unordered_set<GMimeObject*> listed;
  earlier_list(root, keep_data, out, listed);

  Reader reader(root, raw);
  const PartNode tree = reader.node(root, listed);
  // The plan refers to attachments by node pointer, so the tree has to stay alive until the loop
  // below is done.
  ReadingPlan plan = plan_reading(tree, true);
  out.bodies = std::move(plan.bodies);
  for (const PartNode* n : plan.attachments) {
    GMimeObject* object = reader.object(n->handle);
    // Numbering goes on from the first pass: after two entries there, the next part gets index 2
    // and the id "imap-2".
    const auto index = static_cast<std::int64_t>(out.attachments.size());
    std::string filename = n->filename;
    // An attached message without a file name is named after its own subject, or after an empty
    // one when no message was parsed inside it.
    if (filename.empty() && n->message) {
      GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
      filename = attached_message_filename(
          inner ? text::strip(decode_header_value(raw_mime_header(GMIME_OBJECT(inner), "Subject"))) : "");
    }
    // A reference into the reader's cache. The size is recorded in any case, while the bytes are
    // copied only when keep_data asks for them.
    const std::string& bytes = reader.bytes(object);
    Attachment part;
    part.info.attachment_id = "imap-" + std::to_string(index);
    part.info.attachment_index = index;
    part.info.filename = filename.empty() ? unnamed_part_filename(n->type, index) : std::move(filename);
    part.info.mime_type = n->type;
    part.info.size = static_cast<std::int64_t>(bytes.size());
    part.info.is_inline = n->disposition.find("inline") != std::string::npos;
    const std::string location = text::strip(decode_header_value(raw_mime_header(object, "Content-Location")));
    if (!location.empty()) part.info.content_location = location;
    if (keep_data) part.data = bytes;
    out.attachments.push_back(std::move(part));
  }
  return out;
}

}  // namespace postwarden::imap_parts
