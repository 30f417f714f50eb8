/*
 * Turns Gmail's JSON message resources into the program's own mail records and loads the bytes of
 * single attachments. Both jobs go through attachment_parts, which numbers the attachments of a
 * payload tree and can also hand back the text and HTML bodies chosen by plan_reading. Because
 * listing and download number parts with the same code, an index given out with a message finds
 * the same part later. Mailbox::get_message answers from the message cache when it can, and after
 * a full fetch fills both the message and the preview cache. The JSON helpers return empty values
 * for missing or misshapen fields.
 */
#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "attachment_errors.h"
#include "calendar_invites.h"
#include "gmail_api_service/api_client.h"
#include "gmail_api_service/cache.h"
#include "gmail_api_service/mailbox.h"
#include "logging/logging.h"
#include "mail_headers.h"
#include "mail_parts.h"
#include "text_util.h"

namespace postwarden::gmail {
namespace {

constexpr const char* kLogger = "gmail_api_service";
using Json = nlohmann::json;

std::string lower(std::string s) {
  // The unsigned char parameter matters: tolower is undefined for negative values, which a plain
  // char can hold for bytes above 0x7F.
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

std::string trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  // For a string of blanks only, b has run up to e, so the result is empty: two blanks give
  // substr(2, 0).
  return s.substr(b, e - b);
}

// Gives an empty string when `j` is no object, the key is missing or the value is not a string.
// Callers therefore need no type checks, but cannot tell a missing field from an empty one.
std::string text_of(const Json& j, const char* key) {
  if (!j.is_object()) return {};
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

const Json& parts_of(const Json& part) {
  // Static, because the function returns a reference and the fallback must outlive the call. On
  // the normal path the reference points into `part`, which has to stay alive and unchanged while
  // it is used.
  static const Json empty = Json::array();
  if (!part.is_object()) return empty;
  auto it = part.find("parts");
  return it != part.end() && it->is_array() ? *it : empty;
}

const Json& body_of(const Json& part) {
  static const Json empty = Json::object();
  if (!part.is_object()) return empty;
  auto it = part.find("body");
  return it != part.end() && it->is_object() ? *it : empty;
}

// Names are stored in lower case because senders vary the case, so header_value must be asked with
// lower-case names. When a header is repeated, the last value replaces the earlier ones.
std::map<std::string, std::string> headers_of(const Json& part) {
  std::map<std::string, std::string> out;
  if (!part.is_object()) return out;
  if (auto list = part.find("headers"); list != part.end() && list->is_array())
    for (const auto& h : *list)
      if (h.is_object()) out[lower(text_of(h, "name"))] = text_of(h, "value");
  return out;
}

std::optional<std::string> header_value(const std::map<std::string, std::string>& headers, const char* name) {
  auto it = headers.find(name);
  if (it == headers.end()) return std::nullopt;
  return it->second;
}

// A text part's base64url data as UTF-8 text: the bytes come as the sender
// wrote them, so they are read in the charset the part's Content-Type names.
// Without a charset, nothing when they are not UTF-8; nothing when the data
// does not decode.
std::optional<std::string> decode_text(const Json& part) {
  const Json& body = body_of(part);
  auto it = body.find("data");
  if (it == body.end() || !it->is_string()) return std::nullopt;
  auto bytes = base64url_decode_padded(it->get<std::string>());
  if (!bytes) return std::nullopt;
  const std::optional<std::string> charset =
      mime_parameter(header_value(headers_of(part), "content-type").value_or(""), "charset");
  // A charset parameter that is present but blank counts as absent, which sends the bytes on to
  // the UTF-8 check.
  if (charset && !trim(*charset).empty()) return convert_charset(*bytes, *charset);
  if (to_valid_utf8(*bytes) != *bytes) return std::nullopt;
  return bytes;
}

// A name or an attachmentId is enough by itself. A content id counts just for parts that are not
// text: an unnamed image/png with a Content-ID is an attachment, an unnamed text/html with one is
// not. A part without a mimeType counts as not text here.
bool counts_as_attachment(const Json& part, const std::map<std::string, std::string>& headers) {
  if (!trim(text_of(part, "filename")).empty()) return true;
  if (body_of(part).contains("attachmentId")) return true;
  const bool has_cid = headers.count("content-id") || headers.count("x-attachment-id");
  return has_cid && lower(text_of(part, "mimeType")).rfind("text/", 0) != 0;
}

// Content-ID wins, but when normalizing it leaves nothing the X-Attachment-Id header gets its
// turn, so a malformed first header does not hide a usable second one.
Nullable<std::string> content_id_of(const std::map<std::string, std::string>& headers) {
  if (auto cid = header_value(headers, "content-id")) {
    auto n = normalize_content_id(*cid);
    if (n) return n;
  }
  if (auto xid = header_value(headers, "x-attachment-id")) return normalize_content_id(*xid);
  return std::nullopt;
}

// Depth first below `part`, each part before its children.
template <class Visit>
bool walk_below(const Json& part, Visit&& visit) {
  // A visitor that returns true ends the whole walk at once, and false carries on. `part` itself
  // is not visited, which is why get_attachment_bytes has a separate case for a message made of a
  // single part.
  for (const auto& child : parts_of(part)) {
    if (!child.is_object()) continue;
    if (visit(child)) return true;
    if (walk_below(child, visit)) return true;
  }
  return false;
}

std::string summary_of(const MailMessage& m) {
  // Bodies and snippet enter the log as lengths only, so the mail text itself stays out of it.
  return "{present=True id=" + m.id + " is_preview=" + log::boolean(m.is_preview) +
         " body_text_len=" + std::to_string(m.body_text.size()) + " body_html_len=" +
         std::to_string(m.body_html.size()) + " has_body=" +
         log::boolean(!m.body_text.empty() || !m.body_html.empty()) + " snippet_len=" +
         std::to_string(m.snippet.size()) + " attachments=" + std::to_string(m.attachments.size()) +
         " labels=" + log::repr_list(m.labels) + "}";
}

std::string fetch_attachment_data(GmailService& service, const AccountContext& account, const std::string& message_id,
                                  const std::string& attachment_id) {
  Json reply = gmail_json(service, account, "GET",
                          message_path(message_id) + "/attachments/" + url_encode(attachment_id));
  const std::string data = text_of(reply, "data");
  // A reply without data, or with empty data, counts as an attachment of zero bytes; only text
  // that fails to decode is an error.
  if (data.empty()) return {};
  auto bytes = base64url_decode_padded(data);
  if (!bytes) throw GmailServiceError("Attachment data is not valid Base64url");
  return *bytes;
}

}  // namespace

namespace {

// The reader's view of a part tree. Parts of an attached message that
// Gmail gives no bytes for are read as parts of their own.
PartNode part_node(const Json& part, std::vector<const Json*>& parts, const std::set<const Json*>& listed,
                   int depth = 0) {
  PartNode n;
  // The handle is this part's position in `parts`, taken just before the push. The root gets 0 and
  // a part comes before its children. attachment_parts uses the handle to get from a planned node
  // back to its JSON.
  n.handle = parts.size();
  parts.push_back(&part);
  const auto headers = headers_of(part);
  n.type = lower(text_of(part, "mimeType"));
  n.disposition = lower(header_value(headers, "content-disposition").value_or(""));
  n.filename = trim(text_of(part, "filename"));
  n.content_id = content_id_of(headers).has_value();
  // Marks the parts that the first pass of attachment_parts has already numbered, so that the
  // planner can tell them from the rest.
  n.listed_before = listed.count(&part) > 0;
  const Json& body = body_of(part);
  const bool fetched_apart = body.contains("attachmentId");
  // The lambdas hold a reference to the JSON part and decode only when called, so the payload must
  // outlive the tree. Content that Gmail serves under an attachmentId counts as present without
  // being downloaded; inline data counts if it decodes to at least one byte.
  n.has_content = [&part, fetched_apart] {
    if (fetched_apart) return true;
    auto it = body_of(part).find("data");
    if (it == body_of(part).end() || !it->is_string()) return false;
    auto bytes = base64url_decode_padded(it->get<std::string>());
    return bytes && !bytes->empty();
  };
  n.text = [&part] { return decode_text(part); };
  // An attached message is flagged only if its bytes can be fetched by id. Otherwise its child
  // parts are the only way to its content.
  n.message = (n.type == "message/rfc822" || n.type == "message/global") && fetched_apart;
  // Bounds the recursion for deeply nested mail. With the root at depth 0, nodes at depth 64 are
  // still built but get no children.
  if (depth < 64)
    for (const auto& child : parts_of(part))
      if (child.is_object()) n.children.push_back(part_node(child, parts, listed, depth + 1));
  return n;
}

// `part` points into the payload given to attachment_parts, so that JSON must live, unmoved and
// unmodified, for as long as the entry is used.
struct GmailPart {
  const Json* part;
  AttachmentInfo info;
};

// Attachments by index: the parts the earlier rule counts, in walk order,
// then every other part with content that is not read as the body.
std::vector<GmailPart> attachment_parts(const Json& payload, MessageBodies* bodies) {
  std::vector<GmailPart> out;
  std::set<const Json*> listed;
  // The first pass numbers the parts that counts_as_attachment accepts. Each index is the size of
  // `out` before the push, so the numbers run from 0 without gaps. The visitor returns false in
  // every case, as the whole tree has to be seen.
  walk_below(payload, [&](const Json& part) {
    const auto headers = headers_of(part);
    if (!counts_as_attachment(part, headers)) return false;
    AttachmentInfo info;
    const auto index = static_cast<std::int64_t>(out.size());
    info.filename = attachment_filename(trim(text_of(part, "filename")), index);
    const std::string type = text_of(part, "mimeType");
    info.mime_type = type.empty() ? "application/octet-stream" : type;
    const Json& body = body_of(part);
    if (auto size = body.find("size"); size != body.end() && size->is_number_integer()) info.size = size->get<std::int64_t>();
    if (auto id = body.find("attachmentId"); id != body.end() && id->is_string()) info.attachment_id = id->get<std::string>();
    info.attachment_index = index;
    info.content_id = content_id_of(headers);
    // Either an inline disposition or a content id makes the part inline, because HTML refers to
    // embedded images by that id even when the disposition is missing.
    info.is_inline = lower(header_value(headers, "content-disposition").value_or("")).find("inline") != std::string::npos ||
                     info.content_id.has_value();
    info.content_location = header_value(headers, "content-location");
    out.push_back({&part, std::move(info)});
    listed.insert(&part);
    return false;
  });
  // Without an object as payload the walk has found nothing, and `bodies` is left as the caller
  // set it.
  if (!payload.is_object()) return out;

  std::vector<const Json*> parts;
  const PartNode tree = part_node(payload, parts, listed);
  // The plan's attachments are pointers to nodes inside `tree`, so `tree` must stay in scope until
  // the loop is done.
  ReadingPlan plan = plan_reading(tree, false);
  for (const PartNode* n : plan.attachments) {
    const Json& part = *parts.at(n->handle);
    AttachmentInfo info;
    // Numbering continues after the first pass: if that listed two parts, the first one added here
    // gets index 2. Parts from the first pass keep their indices whatever the planner adds.
    const auto index = static_cast<std::int64_t>(out.size());
    const std::string type = text_of(part, "mimeType");
    info.mime_type = type.empty() ? "application/octet-stream" : type;
    // The part's own name comes first, then a fixed name for an attached message, then a name made
    // from the type and index.
    info.filename = !n->filename.empty() ? n->filename
                    : n->message         ? attached_message_filename("")
                                         : unnamed_part_filename(info.mime_type, index);
    const Json& body = body_of(part);
    if (auto size = body.find("size"); size != body.end() && size->is_number_integer()) info.size = size->get<std::int64_t>();
    if (auto id = body.find("attachmentId"); id != body.end() && id->is_string()) info.attachment_id = id->get<std::string>();
    info.attachment_index = index;
    info.is_inline = n->disposition.find("inline") != std::string::npos;
    info.content_location = header_value(headers_of(part), "content-location");
    out.push_back({&part, std::move(info)});
  }
  if (bodies) *bodies = std::move(plan.bodies);
  return out;
}

}  // namespace

ExtractedBodies extract_bodies(const Json& payload) {
  MessageBodies bodies;
  // The returned list is dropped here, yet the full pass is still needed: which parts are the body
  // is decided together with which are attachments.
  attachment_parts(payload, &bodies);
  return {std::move(bodies.text), std::move(bodies.html)};
}

std::vector<AttachmentInfo> extract_attachments(const Json& payload) {
  std::vector<AttachmentInfo> out;
  for (auto& part : attachment_parts(payload, nullptr)) out.push_back(std::move(part.info));
  return out;
}

MailMessage Mailbox::get_message(const std::string& message_id) {
  GmailCaches& caches = gmail_caches();
  // The ns_ prefix keeps equal message ids under different ns_ values apart in the shared caches.
  const std::string key = ns_ + ":" + message_id;
  if (auto cached = caches.messages.get(key)) {
    log::info(kLogger, "[gmail_api_service.get_message] cache_hit message_id=" + message_id +
                           " summary=" + summary_of(*cached));
    return std::move(*cached);
  }
  log::info(kLogger, "[gmail_api_service.get_message] cache_miss message_id=" + message_id);

  Json message = gmail_json(*service_, account_, "GET", message_path(message_id) + "?format=full");
  static const Json empty = Json::object();
  const Json& payload = message.contains("payload") && message["payload"].is_object() ? message["payload"] : empty;
  const auto headers = headers_of(payload);

  MailMessage m;
  m.id = text_of(message, "id");
  m.thread_id = text_of(message, "threadId");
  // The placeholder stands in for a missing header only; a Subject header that is present but
  // empty stays empty.
  m.subject = header_value(headers, "subject").value_or("(No Subject)");
  m.from = header_value(headers, "from").value_or("");
  m.to = header_value(headers, "to").value_or("");
  m.cc = header_value(headers, "cc").value_or("");
  m.bcc = header_value(headers, "bcc").value_or("");
  m.date = header_value(headers, "date").value_or("");
  m.snippet = text_of(message, "snippet");

  MessageBodies bodies;
  m.attachments.clear();
  for (auto& part : attachment_parts(payload, &bodies)) m.attachments.push_back(std::move(part.info));
  // Used only when both bodies are empty. A message with just an HTML part keeps its empty
  // body_text.
  if (bodies.text.empty() && bodies.html.empty() && !m.snippet.empty()) {
    log::info(kLogger, "[gmail_api_service._get_message_sync] empty extracted body, using snippet fallback message_id=" +
                           message_id + " snippet_len=" + std::to_string(m.snippet.size()));
    bodies.text = m.snippet;
  }
  m.body_text = std::move(bodies.text);
  m.body_html = std::move(bodies.html);

  GmailService& service = *service_;
  const AccountContext account = account_;
  // The callback lets the invite reader load calendar data that Gmail holds apart from the
  // message. It captures references to locals, so it is valid only during this call.
  m.calendar_invites = extract_gmail_calendar_invites(
      message_id, payload, [&service, &account, &message_id](const std::string& attachment_id) {
        return fetch_attachment_data(service, account, message_id, attachment_id);
      });

  if (auto labels = message.find("labelIds"); labels != message.end() && labels->is_array())
    for (const auto& l : *labels)
      if (l.is_string()) m.labels.push_back(l);
  if (auto size = message.find("sizeEstimate"); size != message.end() && size->is_number_integer())
    m.size_estimate = size->get<std::int64_t>();
  // Must follow the loop that copies the labels, since the flags are worked out from what `m`
  // holds.
  flags_from_labels(m, true);
  m.timestamp = timestamp_from_date_header(header_value(headers, "date"));
  m.is_preview = false;

  // Stored last, so an exception from any earlier request or parse leaves no half-built message in
  // the caches. The same full message also takes the place of a preview.
  caches.messages.put(key, m);
  caches.previews.put(key, m);
  return m;
}

AttachmentPayload get_attachment_bytes(GmailService& service, const std::string& session_id,
                                       const std::string& message_id,
                                       const std::optional<std::string>& attachment_id,
                                       const std::optional<std::int64_t>& attachment_index,
                                       const std::optional<std::string>& filename) {
  ActivationResult activation = service.authenticate_user(session_id);
  if (!activation) throw GmailServiceError("Invalid Gmail session");
  const AccountContext& account = *activation.context;

  Json message = gmail_json(service, account, "GET", message_path(message_id));
  static const Json empty = Json::object();
  const Json& payload = message.contains("payload") && message["payload"].is_object() ? message["payload"] : empty;

  // The three criteria are alternatives, and those not given are skipped. Parts are tried in index
  // order and the first that meets any one of them is taken.
  auto matches = [&](const Json& part, std::int64_t position) {
    const Json& body = body_of(part);
    // The contains check matters for an empty attachment_id: text_of gives an empty string for a
    // missing field, so without it every part lacking an id would match.
    if (attachment_id && text_of(body, "attachmentId") == *attachment_id && body.contains("attachmentId")) return true;
    if (attachment_index && position == *attachment_index) return true;
    if (filename && trim(text_of(part, "filename")) == *filename) return true;
    return false;
  };

  // Points into `message`, which therefore stays in scope until the bytes have been read.
  const Json* match = nullptr;
  const std::vector<GmailPart> listed = attachment_parts(payload, nullptr);
  for (const GmailPart& p : listed)
    if (matches(*p.part, *p.info.attachment_index)) {
      match = p.part;
      break;
    }
  // A message of one part that is read as its body: its content is there
  // by index 0 all the same.
  if (!match && listed.empty() && counts_as_attachment(payload, headers_of(payload)) && matches(payload, 0))
    match = &payload;
  if (!match) throw AttachmentNotFoundError<GmailServiceError>("Attachment not found");

  const Json& body = body_of(*match);
  std::string data;
  // Small parts carry their bytes in the message itself, which saves a second request. The
  // attachmentId is followed only when there is no data string.
  if (auto it = body.find("data"); it != body.end() && it->is_string()) {
    auto bytes = base64url_decode_padded(it->get<std::string>());
    if (!bytes) throw GmailServiceError("Attachment data is not valid Base64url");
    data = std::move(*bytes);
  } else if (auto id = body.find("attachmentId"); id != body.end() && id->is_string()) {
    data = fetch_attachment_data(service, account, message_id, id->get<std::string>());
  } else {
    throw GmailServiceError("Attachment payload is missing attachment data.");
  }

  AttachmentPayload out;
  const std::string part_name = text_of(*match, "filename");
  // The part's own name wins, then the name the caller asked for, then a fixed word, so the result
  // is never nameless.
  out.filename = !part_name.empty() ? part_name : (filename && !filename->empty() ? *filename : "attachment");
  const std::string type = text_of(*match, "mimeType");
  out.mime_type = type.empty() ? "application/octet-stream" : type;
  out.data = std::move(data);
  return out;
}

}  // namespace postwarden::gmail
