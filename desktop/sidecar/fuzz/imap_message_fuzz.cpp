// The preview and full-message builders on arbitrary server bytes (header
// blocks and whole messages), GMime included. First byte: bit 0 preview,
// bit 1 \Seen, bit 2 \Flagged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <gmime/gmime.h>

#include <set>

#include "imap_service/imap_wire.h"
#include "imap_service/mime_parts.h"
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
  if (mode & 1) return 0;

  // What a download reads: each attachment once, by an index of its own,
  // with as many bytes as its record says (an attached message is cut from
  // the raw text, so this also checks that cut stays inside it).
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!message) return 0;
  const postwarden::imap_parts::Content content = postwarden::imap_parts::read_content(message, raw, true);
  g_object_unref(message);
  std::set<std::int64_t> indexes;
  std::size_t listed = 0;
  for (const auto& part : content.attachments) {
    if (!part.info.attachment_index || !indexes.insert(*part.info.attachment_index).second) std::abort();
    if (part.info.size != static_cast<std::int64_t>(part.data.size())) std::abort();
    if (!valid_utf8(part.info.filename) || part.info.filename.empty()) std::abort();
    listed += part.listed ? 1 : 0;
  }
  if (listed != m.attachments.size()) std::abort();
  return 0;
}
