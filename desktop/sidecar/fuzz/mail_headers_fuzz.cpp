// Header texts from mail: encoded words and MIME parameters decoded (always
// valid UTF-8), address lists read into correspondents (each one judged by
// the classifier), and attachment names and types written back into reply
// headers, which must never carry a line break or a quote.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db_correspondents.h"
#include "mail_headers.h"
#include "mail_records.h"
#include "routers/attachments.h"
#include "routers/correspondent_filter.h"

namespace {

bool valid_utf8(const std::string& s) { return postwarden::to_valid_utf8(s) == s; }

bool header_safe(std::string_view value, bool quotes_allowed) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F || (c == '"' && !quotes_allowed)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (!valid_utf8(postwarden::decode_header_value(text))) std::abort();
  for (const char* name : {"filename", "name"})
    if (auto value = postwarden::mime_parameter(text, name); value && !valid_utf8(*value)) std::abort();
  (void)postwarden::quote_encoded_words(text);
  const std::size_t nl = text.find('\n');
  std::vector<std::optional<std::string>> headers = {text.substr(0, nl)};
  if (nl != std::string::npos) headers.emplace_back(text.substr(nl + 1));
  headers.emplace_back(std::nullopt);
  for (const auto& row : postwarden::db::rows_from_headers(headers)) {
    if (row.email.find('@') == std::string::npos) std::abort();
    (void)postwarden::routers::is_normal_correspondent_contact(row.email, row.display_name);
  }
  (void)postwarden::routers::is_normal_correspondent_contact(text.substr(0, nl), nl == std::string::npos ? "" : text.substr(nl + 1));
  (void)postwarden::routers::is_likely_bulk_or_newsletter_sender(text);
  (void)postwarden::routers::is_likely_non_human_correspondent_mailbox(text);

  const std::string disposition = postwarden::routers::attachment_content_disposition(text);
  if (!header_safe(disposition, false)) std::abort();
  if (!header_safe(postwarden::routers::download_content_type(text), true)) std::abort();
  (void)postwarden::routers::type_from_extension(text);
  return 0;
}
