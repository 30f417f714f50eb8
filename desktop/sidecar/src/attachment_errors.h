#pragma once
// The one failure kind every mail client throws when a message or one of its
// attachments cannot be found, so the attachment routes can answer it alike
// whatever the provider (download 404, analysis 400, visuals a warning).

#include <stdexcept>

namespace postwarden {

class AttachmentNotFound : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace postwarden
