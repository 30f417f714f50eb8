// Gmail replies as the mailbox reads them. First byte picks the reader:
// 0 a batch reply (Content-Type line, then the body), 1 a metadata answer to
// a preview, 2 a full payload to bodies, attachments and invitations.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calendar_invites.h"
#include "gmail_api_service/batch.h"
#include "gmail_api_service/mailbox.h"
#include "mail_records.h"

namespace gmail = postwarden::gmail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode == 0) {
    std::size_t nl = text.find('\n');
    std::string_view content_type = text.substr(0, nl);
    std::string_view body = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    (void)gmail::boundary_of(content_type);
    try {
      auto items = gmail::parse_batch_response(content_type, body);
      if (items.size() > gmail::kMaxBatchParts * 4) std::abort();
    } catch (const std::exception&) {
    }
    return 0;
  }
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  try {
    if (mode == 1) {
      nlohmann::json out = gmail::message_to_preview(value);
      (void)out.dump();
    } else {
      auto bodies = gmail::extract_bodies(value);
      if (postwarden::to_valid_utf8(bodies.text) != bodies.text) std::abort();
      nlohmann::json attachments = gmail::extract_attachments(value);
      (void)attachments.dump();
      auto invites = postwarden::extract_gmail_calendar_invites(
          "m1", value, [](const std::string& id) -> std::string {
            if (id.size() % 2) throw std::runtime_error("attachment not found");
            return "BEGIN:VCALENDAR\r\nMETHOD:REQUEST\r\nBEGIN:VEVENT\r\nSUMMARY:" + id +
                   "\r\nEND:VEVENT\r\nEND:VCALENDAR\r\n";
          });
      (void)invites;
    }
  } catch (const nlohmann::json::exception&) {
    // Wrongly typed replies may be refused; a refusal is not a crash.
  }
  return 0;
}
