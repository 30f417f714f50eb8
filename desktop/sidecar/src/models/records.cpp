/*
 * Converts the service's records from and to JSON, field by field. Each read fills a fresh record
 * through the ObjectReader, whose method chosen for a key sets the rule: required, optional, with
 * a fallback, or one of a fixed choice. Each to_json builds an object with the same keys, using
 * opt for optional values and list_json for nested records. A read may return a record although
 * problems were noted, so it counts only once the caller has finished the issues, as read_record
 * does. A key renamed in one of the pair must be renamed in the other.
 */
#include "models/records.h"

namespace postwarden::models {

namespace {

// An absent value becomes an explicit null, so its key stays in the output.
template <class T>
Json opt(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// T needs a to_json of its own.
template <class T>
Json list_json(const std::vector<T>& items) {
  // A default Json is null, so without this start an empty vector would be written as null and not
  // as [].
  Json out = Json::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

}  // namespace

// Only provider has a fallback, the same as the member's default in the header; keep the two
// equal. Every other field is optional, so a request without email or password still reads.
LoginRequest LoginRequest::read(ObjectReader& r) {
  LoginRequest v;
  v.email = r.opt_text("email");
  v.provider = r.text_or("provider", "gmail");
  v.password = r.opt_text("password");
  v.redirect_url = r.opt_text("redirect_url");
  v.imap_server = r.opt_text("imap_server");
  v.smtp_server = r.opt_text("smtp_server");
  v.imap_port = r.opt_integer("imap_port");
  v.smtp_port = r.opt_integer("smtp_port");
  v.smtp_starttls = r.opt_flag("smtp_starttls");
  return v;
}

// The nested braces become an object because each inner list is a pair that starts with a string.
// The password is written as received, so the result is as secret as the request.
Json LoginRequest::to_json() const {
  return Json{{"email", opt(email)},           {"provider", provider},
              {"password", opt(password)},     {"redirect_url", opt(redirect_url)},
              {"imap_server", opt(imap_server)}, {"smtp_server", opt(smtp_server)},
              {"imap_port", opt(imap_port)},   {"smtp_port", opt(smtp_port)},
              {"smtp_starttls", opt(smtp_starttls)}};
}

// success and message are required; the other seven fields stay empty when absent.
AuthResponse AuthResponse::read(ObjectReader& r) {
  AuthResponse v;
  v.success = r.flag("success");
  v.message = r.text("message");
  v.auth_url = r.opt_text("auth_url");
  v.pending_token = r.opt_text("pending_token");
  v.session_id = r.opt_text("session_id");
  v.user_email = r.opt_text("user_email");
  v.token = r.opt_text("token");
  v.provider = r.opt_text("provider");
  v.mailbox = r.opt_object("mailbox");
  return v;
}

// mailbox already is Json, so opt copies the object in unchanged.
Json AuthResponse::to_json() const {
  return Json{{"success", success},
              {"message", message},
              {"auth_url", opt(auth_url)},
              {"pending_token", opt(pending_token)},
              {"session_id", opt(session_id)},
              {"user_email", opt(user_email)},
              {"token", opt(token)},
              {"provider", opt(provider)},
              {"mailbox", opt(mailbox)}};
}

// All four fields are required, expires_at included. That one is taken as text and not parsed as a
// date here.
SessionInfo SessionInfo::read(ObjectReader& r) {
  SessionInfo v;
  v.user_email = r.text("user_email");
  v.session_id = r.text("session_id");
  v.authenticated = r.flag("authenticated");
  v.expires_at = r.text("expires_at");
  return v;
}

Json SessionInfo::to_json() const {
  return Json{{"user_email", user_email},
              {"session_id", session_id},
              {"authenticated", authenticated},
              {"expires_at", expires_at}};
}

// An absent is_active counts as false and updated_at may be missing; the other three are required.
ConnectedAccountSummary ConnectedAccountSummary::read(ObjectReader& r) {
  ConnectedAccountSummary v;
  v.session_id = r.text("session_id");
  v.user_email = r.text("user_email");
  v.provider = r.text("provider");
  v.updated_at = r.opt_text("updated_at");
  v.is_active = r.flag_or("is_active", false);
  return v;
}

Json ConnectedAccountSummary::to_json() const {
  return Json{{"session_id", session_id},
              {"user_email", user_email},
              {"provider", provider},
              {"updated_at", opt(updated_at)},
              {"is_active", is_active}};
}

// active_session_id is optional and is not compared with the accounts here.
ConnectedAccountsResponse ConnectedAccountsResponse::read(ObjectReader& r) {
  ConnectedAccountsResponse v;
  v.active_session_id = r.opt_text("active_session_id");
  v.accounts = r.list<ConnectedAccountSummary>("accounts");
  return v;
}

// With no active id and no accounts this gives null for the first key and [] for the second.
Json ConnectedAccountsResponse::to_json() const {
  return Json{{"active_session_id", opt(active_session_id)}, {"accounts", list_json(accounts)}};
}

OAuthConfig OAuthConfig::read(ObjectReader& r) {
  OAuthConfig v;
  v.client_id = r.text("client_id");
  v.client_secret = r.text("client_secret");
  return v;
}

Json OAuthConfig::to_json() const {
  return Json{{"client_id", client_id}, {"client_secret", client_secret}};
}

// data stays Base64 text at this stage. decode_outgoing_attachments checks it later, which is why
// bad Base64 is answered with 400 and not as a 422 item.
EmailAttachmentUpload EmailAttachmentUpload::read(ObjectReader& r) {
  EmailAttachmentUpload v;
  v.filename = r.text("filename");
  v.mime_type = r.text_or("mime_type", "application/octet-stream");
  v.data = r.text("data");
  return v;
}

Json EmailAttachmentUpload::to_json() const {
  return Json{{"filename", filename}, {"mime_type", mime_type}, {"data", data}};
}

// opt_list keeps a missing list apart from an empty one. to, cc and bcc are single texts, not
// lists, and are not split here.
SendEmailRequest SendEmailRequest::read(ObjectReader& r) {
  SendEmailRequest v;
  v.to = r.text("to");
  v.subject = r.text("subject");
  v.body = r.text("body");
  v.cc = r.opt_text("cc");
  v.bcc = r.opt_text("bcc");
  v.is_html = r.flag_or("is_html", false);
  v.attachments = r.opt_list<EmailAttachmentUpload>("attachments");
  return v;
}

Json SendEmailRequest::to_json() const {
  // Starts as null so that a missing list is written as null, while an empty one becomes [].
  Json attached = nullptr;
  if (attachments) attached = list_json(*attachments);
  return Json{{"to", to},         {"subject", subject}, {"body", body},
              {"cc", opt(cc)},    {"bcc", opt(bcc)},    {"is_html", is_html},
              {"attachments", attached}};
}

CalendarImportBody CalendarImportBody::read(ObjectReader& r) {
  CalendarImportBody v;
  v.calendar_id = r.text("calendar_id");
  v.ics_text = r.text("ics_text");
  return v;
}

Json CalendarImportBody::to_json() const {
  return Json{{"calendar_id", calendar_id}, {"ics_text", ics_text}};
}

// No default folder is put in for a missing one; code that uses the action must handle the empty
// optional.
MessageAction MessageAction::read(ObjectReader& r) {
  MessageAction v;
  v.message_id = r.text("message_id");
  v.folder = r.opt_text("folder");
  return v;
}

Json MessageAction::to_json() const {
  return Json{{"message_id", message_id}, {"folder", opt(folder)}};
}

// An absent display_name becomes an empty string, so to_json writes "" for it and not null.
CorrespondentIngestRow CorrespondentIngestRow::read(ObjectReader& r) {
  CorrespondentIngestRow v;
  v.email = r.text("email");
  v.display_name = r.text_or("display_name", "");
  return v;
}

Json CorrespondentIngestRow::to_json() const {
  return Json{{"email", email}, {"display_name", display_name}};
}

CorrespondentIngestRequest CorrespondentIngestRequest::read(ObjectReader& r) {
  CorrespondentIngestRequest v;
  v.addresses = r.list<CorrespondentIngestRow>("addresses");
  return v;
}

// The doubled braces matter: Json{"addresses", x} would give a two-element array and not an
// object.
Json CorrespondentIngestRequest::to_json() const {
  return Json{{"addresses", list_json(addresses)}};
}

// Only message_id is required. The attachment can be given by id, index or filename, and a request
// with none of them still reads.
AttachmentRequest AttachmentRequest::read(ObjectReader& r) {
  AttachmentRequest v;
  v.message_id = r.text("message_id");
  v.attachment_id = r.opt_text("attachment_id");
  v.attachment_index = r.opt_integer("attachment_index");
  v.filename = r.opt_text("filename");
  v.folder = r.opt_text("folder");
  return v;
}

Json AttachmentRequest::to_json() const {
  return Json{{"message_id", message_id},
              {"attachment_id", opt(attachment_id)},
              {"attachment_index", opt(attachment_index)},
              {"filename", opt(filename)},
              {"folder", opt(folder)}};
}

// The fallbacks for cacheHit and supported repeat the member defaults in the header. The three
// result texts must be present even when supported is false.
AttachmentAnalysisResponse AttachmentAnalysisResponse::read(ObjectReader& r) {
  AttachmentAnalysisResponse v;
  v.filename = r.text("filename");
  v.mimeType = r.text("mimeType");
  v.cacheHit = r.flag_or("cacheHit", false);
  v.supported = r.flag_or("supported", true);
  v.description = r.text("description");
  v.summary = r.text("summary");
  v.transcript = r.text("transcript");
  return v;
}

Json AttachmentAnalysisResponse::to_json() const {
  return Json{{"filename", filename},       {"mimeType", mimeType}, {"cacheHit", cacheHit},
              {"supported", supported},     {"description", description},
              {"summary", summary},         {"transcript", transcript}};
}

// Keys mix two spellings: sourceId, sourceType and sourceLabel are camel case, but attachment_id,
// attachment_index and mime_type are not. The result item uses mimeType, so keys can't be copied
// from one record to the other.
MessageVisualSource MessageVisualSource::read(ObjectReader& r) {
  MessageVisualSource v;
  v.sourceId = r.text("sourceId");
  // The accepted kinds come from kVisualSourceTypes; a new kind must be added there before a
  // request can carry it.
  v.sourceType = r.choice("sourceType", kVisualSourceTypes);
  v.sourceLabel = r.opt_text("sourceLabel");
  v.url = r.opt_text("url");
  v.attachment_id = r.opt_text("attachment_id");
  v.attachment_index = r.opt_integer("attachment_index");
  v.filename = r.opt_text("filename");
  v.mime_type = r.opt_text("mime_type");
  return v;
}

Json MessageVisualSource::to_json() const {
  return Json{{"sourceId", sourceId},
              {"sourceType", sourceType},
              {"sourceLabel", opt(sourceLabel)},
              {"url", opt(url)},
              {"attachment_id", opt(attachment_id)},
              {"attachment_index", opt(attachment_index)},
              {"filename", opt(filename)},
              {"mime_type", opt(mime_type)}};
}

MessageVisualAnalysisRequest MessageVisualAnalysisRequest::read(ObjectReader& r) {
  MessageVisualAnalysisRequest v;
  v.message_id = r.text("message_id");
  v.folder = r.opt_text("folder");
  v.sources = r.list<MessageVisualSource>("sources");
  return v;
}

Json MessageVisualAnalysisRequest::to_json() const {
  return Json{{"message_id", message_id}, {"folder", opt(folder)}, {"sources", list_json(sources)}};
}

// Unlike in MessageVisualSource, sourceLabel and filename are required here, so code that builds
// an item from a source needs a text for a label or name the source lacks.
MessageVisualAnalysisItem MessageVisualAnalysisItem::read(ObjectReader& r) {
  MessageVisualAnalysisItem v;
  v.sourceId = r.text("sourceId");
  v.sourceType = r.choice("sourceType", kVisualSourceTypes);
  v.sourceLabel = r.text("sourceLabel");
  v.filename = r.text("filename");
  v.mimeType = r.text("mimeType");
  v.cacheHit = r.flag_or("cacheHit", false);
  v.supported = r.flag_or("supported", true);
  v.description = r.text("description");
  v.summary = r.text("summary");
  v.transcript = r.text("transcript");
  return v;
}

Json MessageVisualAnalysisItem::to_json() const {
  return Json{{"sourceId", sourceId},       {"sourceType", sourceType},
              {"sourceLabel", sourceLabel}, {"filename", filename},
              {"mimeType", mimeType},       {"cacheHit", cacheHit},
              {"supported", supported},     {"description", description},
              {"summary", summary},         {"transcript", transcript}};
}

MessageVisualAnalysisResponse MessageVisualAnalysisResponse::read(ObjectReader& r) {
  MessageVisualAnalysisResponse v;
  v.items = r.list<MessageVisualAnalysisItem>("items");
  // An absent list becomes an empty one, so after reading the two can't be told apart.
  v.warnings = r.opt_text_list("warnings").value_or(std::vector<std::string>{});
  return v;
}

// warnings goes in directly because a vector of strings converts to a JSON array by itself; only
// records need list_json.
Json MessageVisualAnalysisResponse::to_json() const {
  return Json{{"items", list_json(items)}, {"warnings", warnings}};
}

}  // namespace postwarden::models
