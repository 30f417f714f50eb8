#pragma once
// The one failure kind every mail client throws when a message or one of its
// attachments cannot be found, so the attachment routes can answer it alike
// whatever the provider (download 404, analysis 400, visuals a warning).
//
// A client throws its own error type marked as not-found, so its existing
// callers keep catching what they caught before:
//
//   throw AttachmentNotFoundError<ImapClientError>("Attachment not found");
//   ...
//   catch (const AttachmentNotFound& e) { ... e.what() ... }

#include <string>

namespace postwarden {

class AttachmentNotFound {
 public:
  virtual ~AttachmentNotFound() = default;
  virtual const char* what() const noexcept = 0;
};

template <class ClientError>
class AttachmentNotFoundError final : public ClientError, public AttachmentNotFound {
 public:
  explicit AttachmentNotFoundError(const std::string& text) : ClientError(text) {}
  const char* what() const noexcept override { return ClientError::what(); }
};

}  // namespace postwarden
