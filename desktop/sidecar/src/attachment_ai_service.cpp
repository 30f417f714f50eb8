/*
 * Checks that an attachment is an image or a PDF, sends it to the administration service for
 * analysis, and turns failures of that call into this module's own error types. The type check
 * comes first, so an unsupported file causes no request. The client is the process-wide one unless
 * a test has put another in its place.
 */
#include "attachment_ai_service.h"

#include <algorithm>
#include <atomic>
#include <cctype>

#include "admin_backend_client.h"
#include "config/config.h"
#include "text_util.h"

namespace postwarden::attachment_ai {
namespace {

// Not owned: a client set here must outlive its use. Null selects the process-wide client.
std::atomic<admin_backend::AdminBackendClient*> g_client{nullptr};

using text::lower;
using text::strip;

}  // namespace

bool supports_attachment(std::string_view mime_type) {
  const std::string type = lower(std::string(mime_type));
  // Matches any image subtype as a prefix, whereas the PDF names below must match in full.
  if (type.rfind("image/", 0) == 0) return true;
  static const char* const pdf[] = {"text/pdf", "application/pdf", "application/x-pdf", "application/acrobat",
                                    "applications/vnd.pdf"};
  return std::any_of(std::begin(pdf), std::end(pdf), [&](const char* name) { return type == name; });
}

bool is_configured() { return !strip(config::current().admin_backend_url).empty(); }

std::string failure_text(long status, const std::string& body) {
  std::string text = strip(body);
  if (text.empty()) return "HTTP " + std::to_string(status);
  // With exceptions turned off, a body that is not JSON yields a discarded value, which is not an
  // object, so the plain text is returned at the end.
  Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_object()) {
    auto it = parsed.find("detail");
    if (it != parsed.end() && !it->is_null()) {
      // {"detail": "Too large"} gives Too large, and a non-empty list or object is returned as
      // JSON text. An empty string, list or object falls through to the whole body.
      if (it->is_string()) {
        if (!it->get<std::string>().empty()) return it->get<std::string>();
      } else if (!it->empty()) {
        return it->dump();
      }
    }
  }
  return text;
}

Json analyze_attachment(const std::string& /*user_email*/, const std::string& token, const std::string& filename,
                        const std::string& mime_type, const std::string& data) {
  // A missing type becomes application/octet-stream, which the next check rejects.
  const std::string type = lower(mime_type.empty() ? std::string("application/octet-stream") : mime_type);
  if (!supports_attachment(type)) throw AttachmentAiBadRequest(kUnsupportedText);

  admin_backend::AdminBackendClient* client = g_client.load();
  if (!client) client = &admin_backend::client();
  try {
    return client->analyze_attachment_via_admin(token, filename, type, data);
  } catch (const admin_backend::AdminBackendError& e) {
    // Status 0 and 200 to 299 carry no error answer to interpret, so the exception's own text is
    // used. Other statuses take their text from the body, and the status picks the error type.
    const long status = e.status();
    // No reply, or a success reply that was not a JSON object.
    if (status == 0 || (status >= 200 && status < 300)) throw AttachmentAiError(e.what());
    const std::string text = failure_text(status, e.body());
    switch (status) {
      case 400: throw AttachmentAiBadRequest(text);
      case 403: throw AttachmentAiAccessError(text);
      case 429: throw AttachmentAiLimitError(text);
      case 503: throw AttachmentAiConfigurationError(text);
      default: throw AttachmentAiError(text);
    }
  }
}

void set_client_for_tests(admin_backend::AdminBackendClient* client) { g_client.store(client); }

}  // namespace postwarden::attachment_ai
