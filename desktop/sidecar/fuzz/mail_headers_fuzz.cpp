// Header texts from mail: encoded words and MIME parameters decoded (always
// valid UTF-8, never a control character), charsets read (ISO-2022 escapes
// never passed on), address lists read into correspondents (each one judged
// by the classifier), and attachment names and types written back into
// reply headers, which must never carry a line break or a quote.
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

// C0 controls, DEL, and C1 controls as UTF-8 writes them (C2 80 to C2 9F).
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F || (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0))
      return true;
  }
  return false;
}

bool header_safe(std::string_view value, bool quotes_allowed) {
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7F || (c == '"' && !quotes_allowed)) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string decoded = postwarden::decode_header_value(text);
  if (!valid_utf8(decoded) || has_control(decoded)) std::abort();
  for (const char* name : {"filename", "name"})
    if (auto value = postwarden::mime_parameter(text, name); value && (!valid_utf8(*value) || has_control(*value)))
      std::abort();
  // The rest of an address list passes as written: what comes out clean
  // and valid went in so, or was decoded.
  const std::string quoted = postwarden::quote_encoded_words(text);
  if (!has_control(text) && has_control(quoted)) std::abort();
  if (valid_utf8(text) && !valid_utf8(quoted)) std::abort();

  // A charset picked by the first byte, the rest as a body in it.
  static const char* kCharsets[] = {"iso-2022-jp", "csISO2022JP", "iso-2022-kr", "utf-16", "utf-16be", "shift_jis",
                                    "euc-kr", "gb2312", "big5", "us-ascii", "iso-8859-1", "x-no-such-charset", ""};
  if (size > 0) {
    const char* charset = kCharsets[data[0] % (sizeof kCharsets / sizeof *kCharsets)];
    const std::optional<std::string> body = postwarden::convert_charset(text.substr(1), charset);
    if (!body || !valid_utf8(*body)) std::abort();
    if (std::string_view(charset).find("2022") != std::string_view::npos &&
        body->find_first_of("\x1B\x0E\x0F") != std::string::npos)
      std::abort();
  }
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
