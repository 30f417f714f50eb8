// The JSON records that the service's routes take and give. Each record reads
// itself from a request body (`read`, problems become 422 items) and writes
// every declared field, null included (`to_json`).
//
//   auto login = http::read_body<models::LoginRequest>(req);
//   return http::Response::json(reply.to_json());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/validation.h"

namespace postwarden::models {

using Json = nlohmann::json;
using http::ObjectReader;

// --- Sign-in and accounts ---------------------------------------------------

struct LoginRequest {
  std::optional<std::string> email;
  // read passes the same fallback; change both together.
  std::string provider = "gmail";
  std::optional<std::string> password;
  std::optional<std::string> redirect_url;
  std::optional<std::string> imap_server;
  std::optional<std::string> smtp_server;
  // Empty means that no port was given; no default port is filled in here.
  std::optional<std::int64_t> imap_port;
  std::optional<std::int64_t> smtp_port;
  // Three states: on, off and not given, which a plain bool could not tell apart.
  std::optional<bool> smtp_starttls;

  static LoginRequest read(ObjectReader& r);
  Json to_json() const;
};

struct AuthResponse {
  // Starts as false, so a reply that nobody filled in doesn't report success.
  bool success = false;
  std::string message;
  std::optional<std::string> auth_url;
  std::optional<std::string> pending_token;
  std::optional<std::string> session_id;
  std::optional<std::string> user_email;
  std::optional<std::string> token;
  std::optional<std::string> provider;
  std::optional<Json> mailbox;  // an object

  static AuthResponse read(ObjectReader& r);
  Json to_json() const;
};

// None of the four fields is optional, so to_json writes no null for this record.
struct SessionInfo {
  std::string user_email;
  std::string session_id;
  bool authenticated = false;
  std::string expires_at;  // ISO 8601 date and time, formatted by the caller

  static SessionInfo read(ObjectReader& r);
  Json to_json() const;
};

struct ConnectedAccountSummary {
  std::string session_id;
  std::string user_email;
  std::string provider;
  std::optional<std::string> updated_at;
  bool is_active = false;

  static ConnectedAccountSummary read(ObjectReader& r);
  Json to_json() const;
};

// The active account shows up twice, in active_session_id and in is_active of a row. Nothing here
// compares them, so code that fills the record must keep them in step.
struct ConnectedAccountsResponse {
  std::optional<std::string> active_session_id;
  std::vector<ConnectedAccountSummary> accounts;

  static ConnectedAccountsResponse read(ObjectReader& r);
  Json to_json() const;
};

// to_json writes client_secret as it is, so its result must be handled as a secret too.
struct OAuthConfig {
  std::string client_id;
  std::string client_secret;

  static OAuthConfig read(ObjectReader& r);
  Json to_json() const;
};

// --- Compose and message actions ----------------------------------------------

struct EmailAttachmentUpload {
  // May be an empty string; decode_outgoing_attachments then uses "attachment" as the name.
  std::string filename;
  // Parameters and upper case may stand here; they are removed when the attachment is decoded.
  std::string mime_type = "application/octet-stream";
  std::string data;  // standard Base64

  static EmailAttachmentUpload read(ObjectReader& r);
  Json to_json() const;
};

struct SendEmailRequest {
  std::string to;
  std::string subject;
  std::string body;
  std::optional<std::string> cc;
  std::optional<std::string> bcc;
  bool is_html = false;
  // Missing and empty stay distinct here and in to_json, but decode_outgoing_attachments returns
  // nothing for both.
  std::optional<std::vector<EmailAttachmentUpload>> attachments;

  static SendEmailRequest read(ObjectReader& r);
  Json to_json() const;
};

struct CalendarImportBody {
  std::string calendar_id;
  std::string ics_text;

  static CalendarImportBody read(ObjectReader& r);
  Json to_json() const;
};

struct MessageAction {
  std::string message_id;
  std::optional<std::string> folder;

  static MessageAction read(ObjectReader& r);
  Json to_json() const;
};

// --- Contacts ingest ----------------------------------------------------------

struct CorrespondentIngestRow {
  std::string email;
  // Empty when the row gave no name; unlike an optional field it is not written as null.
  std::string display_name;

  static CorrespondentIngestRow read(ObjectReader& r);
  Json to_json() const;
};

struct CorrespondentIngestRequest {
  std::vector<CorrespondentIngestRow> addresses;

  static CorrespondentIngestRequest read(ObjectReader& r);
  Json to_json() const;
};

// --- Attachments and their descriptions -----------------------------------------

struct AttachmentRequest {
  std::string message_id;
  // This id, the index and the filename are all optional and read demands none of them, so code
  // using the request must cope with all three being empty.
  std::optional<std::string> attachment_id;
  // 0 is a value like any other: test whether the optional is set, not whether the number is zero.
  std::optional<std::int64_t> attachment_index;
  std::optional<std::string> filename;
  std::optional<std::string> folder;

  static AttachmentRequest read(ObjectReader& r);
  Json to_json() const;
};

struct AttachmentAnalysisResponse {
  std::string filename;
  std::string mimeType;
  bool cacheHit = false;
  // Code that can't describe a file must set this to false itself.
  bool supported = true;
  std::string description;
  std::string summary;
  std::string transcript;

  static AttachmentAnalysisResponse read(ObjectReader& r);
  Json to_json() const;
};

// Kinds of a visual source.
inline const std::vector<std::string> kVisualSourceTypes = {"external_url", "attachment"};

// Only sourceId and sourceType are required. read doesn't tie url to "external_url" or
// attachment_id to "attachment", so code using a source must check that the field it needs is set.
struct MessageVisualSource {
  std::string sourceId;
  std::string sourceType;  // "external_url" or "attachment"
  std::optional<std::string> sourceLabel;
  std::optional<std::string> url;
  std::optional<std::string> attachment_id;
  std::optional<std::int64_t> attachment_index;
  std::optional<std::string> filename;
  std::optional<std::string> mime_type;

  static MessageVisualSource read(ObjectReader& r);
  Json to_json() const;
};

struct MessageVisualAnalysisRequest {
  std::string message_id;
  std::optional<std::string> folder;
  std::vector<MessageVisualSource> sources;

  static MessageVisualAnalysisRequest read(ObjectReader& r);
  Json to_json() const;
};

// Carries the result fields of AttachmentAnalysisResponse plus the id, kind and label of a source;
// sourceId is what links an item to its request entry.
struct MessageVisualAnalysisItem {
  std::string sourceId;
  std::string sourceType;
  std::string sourceLabel;
  std::string filename;
  std::string mimeType;
  bool cacheHit = false;
  bool supported = true;
  std::string description;
  std::string summary;
  std::string transcript;

  static MessageVisualAnalysisItem read(ObjectReader& r);
  Json to_json() const;
};

struct MessageVisualAnalysisResponse {
  std::vector<MessageVisualAnalysisItem> items;
  // Written as [] when there are none.
  std::vector<std::string> warnings;

  static MessageVisualAnalysisResponse read(ObjectReader& r);
  Json to_json() const;
};

// Reads a record from any JSON value (for instance a remote service's reply):
// ValidationError with locations starting at `loc` when it does not fit.
template <class T>
T read_record(const Json& value, Json loc = Json::array()) {
  // Declared before the reader that reports into it, so it outlives the reader.
  http::Issues issues;
  if (!value.is_object()) {
    // loc is passed on here without a move because the reader below still needs it on the normal
    // path.
    issues.add("model_attributes_type", loc,
               "Input should be a valid dictionary or object to extract fields from", value);
    // Throws, since a problem was just added; the reader below is therefore given nothing but
    // objects.
    issues.finish();
  }
  ObjectReader reader(value, std::move(loc), issues);
  T record = T::read(reader);
  // Must follow the reading of all fields: problems noted on the way are raised here together, and
  // a record that has some is not returned.
  issues.finish();
  return record;
}

}  // namespace postwarden::models
