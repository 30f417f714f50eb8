// The preview and full-message builders on arbitrary server bytes (header
// blocks and whole messages), GMime included. First byte: bit 0 preview,
// bit 1 \Seen, bit 2 \Flagged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "imap_service/imap_wire.h"
#include "mail_records.h"
#include "models/attachments.h"
#include <nlohmann/json.hpp>
// The builders are the service's private members: open them to this target only.
#define private public
#include "imap_service/imap_service.h"
#undef private

namespace {

bool valid_utf8(const std::string& s) { return postwarden::to_valid_utf8(s) == s; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  static postwarden::ImapService service;
  const std::uint8_t mode = data[0];
  const std::string raw(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::vector<std::string> flags;
  if (mode & 2) flags.push_back("\\Seen");
  if (mode & 4) flags.push_back("\\Flagged");
  postwarden::MailMessage m = service.parse_message("42", "INBOX", raw, flags, (mode & 1) != 0);
  // Every text handed to the web interface is valid UTF-8 and serialises.
  if (!valid_utf8(m.subject) || !valid_utf8(m.snippet) || !valid_utf8(m.body_text)) std::abort();
  nlohmann::json j = m;
  (void)j.dump();
  return 0;
}
