// Turns the Base64 attachments of a compose request into bytes for the MIME
// builders of the provider clients.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "http/frame.h"
#include "models/records.h"

namespace postwarden::models {

struct OutgoingAttachment {
  std::string filename;
  std::string mime_type;
  std::string data;  // raw bytes
};

// Bad Base64 in an attachment: answered 400 with the message as detail when
// it escapes a route ("Invalid attachment data for '<name>': <reason>").
class AttachmentDataError : public http::HttpError {
 public:
  explicit AttachmentDataError(const std::string& message) : http::HttpError(400, message) {}
};

// Nothing for a missing or empty list; otherwise one item per upload, same
// order. Throws AttachmentDataError on the first undecodable item.
std::optional<std::vector<OutgoingAttachment>> decode_outgoing_attachments(
    const std::optional<std::vector<EmailAttachmentUpload>>& attachments);

// Standard Base64 after dropping every character outside the alphabet
// (blanks, line breaks, "-", "_"); length and padding are then strict.
// Returns the bytes, or nothing with *reason filled.
std::optional<std::string> decode_base64_lenient(const std::string& text, std::string* reason);

}  // namespace postwarden::models
