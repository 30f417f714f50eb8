#pragma once
// The MIME text of an outgoing Gmail message (Gmail adds From, Date and
// Message-ID itself).

#include <string>
#include <string_view>
#include <vector>

#include "models/attachments.h"

namespace postwarden::gmail {

struct OutgoingMessage {
  std::string to;
  std::string subject;
  std::string body;
  std::string cc;
  std::string bcc;
  bool is_html = false;
  std::vector<models::OutgoingAttachment> attachments;
};

// Control characters (CR and LF included) become blanks, so a value can
// never start a header line of its own.
std::string header_safe(std::string_view value);

// multipart/mixed: the body part, then one Base64 part per attachment.
std::string build_mime_message(const OutgoingMessage& message);

// Base64url of the whole text, "=" padding kept.
std::string base64url_with_padding(std::string_view bytes);

}  // namespace postwarden::gmail
