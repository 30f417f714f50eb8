#pragma once
// Attachment routes: download of an attachment of any connected mailbox,
// its description, and the descriptions of a message's images (attachments
// and images linked from the message).

#include <stdexcept>
#include <string>
#include <string_view>

#include "http/frame.h"
#include "mail_records.h"

namespace postwarden::routers {

void mount_attachment_routes(http::RouteGroup& api);

// "attachment; filename*=UTF-8''<name>": A-Z a-z 0-9 _ . - ~ / kept, every
// other byte %XX (capital hex). An empty name is "attachment".
std::string attachment_content_disposition(std::string_view filename);

// The reply type of a download: empty or holding a control character gives
// "application/octet-stream"; "text/..." without a charset gets
// "; charset=utf-8".
std::string download_content_type(std::string_view mime_type);

// An image linked from a message: http(s) only, redirects followed (http and
// https only, at most 20), 30 s, certificates checked, at most 32 MiB.
AttachmentPayload download_external_visual(const std::string& url);

// The type a file name's extension suggests (images and PDF), else "".
std::string type_from_extension(std::string_view filename);

// Failure of an image download answered with a failure status.
class VisualFetchStatus : public std::runtime_error {
 public:
  explicit VisualFetchStatus(long status)
      : std::runtime_error("HTTP " + std::to_string(status)), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

}  // namespace postwarden::routers
