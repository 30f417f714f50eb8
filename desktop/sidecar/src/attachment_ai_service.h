#pragma once
// Attachment descriptions from the remote administration service: which
// types can be described, and how the service's refusals map onto failure
// kinds the routes answer with their own statuses.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace postwarden::admin_backend {
class AdminBackendClient;
}

namespace postwarden::attachment_ai {

using Json = nlohmann::json;

inline constexpr int MAX_MESSAGE_VISUAL_SOURCES = 24;
inline constexpr const char* kUnsupportedText = "Only image and PDF attachments can be analyzed.";

// A plain failure (no reply at all, or a status without its own kind).
class AttachmentAiError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// The request cannot be described (unsupported type, a status 400 reply).
class AttachmentAiBadRequest : public AttachmentAiError {
 public:
  using AttachmentAiError::AttachmentAiError;
};
class AttachmentAiConfigurationError : public AttachmentAiError {
 public:
  using AttachmentAiError::AttachmentAiError;
};
class AttachmentAiAccessError : public AttachmentAiError {
 public:
  using AttachmentAiError::AttachmentAiError;
};
class AttachmentAiLimitError : public AttachmentAiError {
 public:
  using AttachmentAiError::AttachmentAiError;
};

// Any "image/..." type and the five PDF type names, compared lower-case.
bool supports_attachment(std::string_view mime_type);

// True when the remote service's address is not blank.
bool is_configured();

// The text of a failure reply: the body stripped; "HTTP <status>" when empty;
// a JSON object's non-empty `detail` when there is one.
std::string failure_text(long status, const std::string& body);

// Sends the bytes to be described with `token` as the caller's identity and
// answers the reply's JSON object. Throws one of the kinds above.
Json analyze_attachment(const std::string& user_email, const std::string& token, const std::string& filename,
                        const std::string& mime_type, const std::string& data);

// Test seam: the remote client used (null: the process-wide one).
void set_client_for_tests(admin_backend::AdminBackendClient* client);

}  // namespace postwarden::attachment_ai
