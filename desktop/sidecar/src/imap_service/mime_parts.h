// What a full IMAP record holds of a parsed message: its bodies and its
// attachment list. Every part with content ends up in one of the two.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "mail_parts.h"
#include "mail_records.h"

typedef struct _GMimeMessage GMimeMessage;

namespace postwarden::imap_parts {

struct Attachment {
  AttachmentInfo info;
  std::string data;     // decoded bytes, only when asked for
  bool listed = true;   // false: inside an attached message, which is listed whole
};

struct Content {
  MessageBodies bodies;
  // By attachment index. Parts that earlier versions listed keep their
  // index (record caches outlive an upgrade); parts they missed follow.
  std::vector<Attachment> attachments;
};

// `raw` is the text `message` was parsed from: an attached message is
// offered as its exact bytes, cut from it.
Content read_content(GMimeMessage* message, std::string_view raw, bool keep_data);

}  // namespace postwarden::imap_parts
