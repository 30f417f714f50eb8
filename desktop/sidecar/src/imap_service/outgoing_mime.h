// The message that sending and drafts build: multipart/mixed with the body
// first and one base64 part per attachment, CRLF line ends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "models/attachments.h"

namespace postwarden {

struct OutgoingMessage {
  std::string from;
  std::string to;
  std::string subject;
  std::string body;
  std::string cc;  // no header when empty
  bool is_html = false;
  std::vector<models::OutgoingAttachment> attachments;
};

// Headers in UTF-8 encoded words where needed, a non-ASCII body in base64.
// There is never a Bcc header.
std::string build_outgoing_mime(const OutgoingMessage& message);

// Every run of CR and LF becomes one blank, so header text cannot start a new header.
std::string collapse_line_breaks(std::string_view text);

}  // namespace postwarden
