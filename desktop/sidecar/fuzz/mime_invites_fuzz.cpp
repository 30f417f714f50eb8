// The MIME walk for invitations on arbitrary message bytes, and the
// Content-Type and file-name tests it relies on. Bit 0 of the first byte
// picks one of the two for the rest of the input. Runs under a watchdog: a
// parsed message must never reach code that loops forever in GMime.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gmime/gmime.h>

#include "calendar_invites.h"
#include "mail_records.h"

namespace {

void walk_message(std::string_view raw) {
  postwarden::ensure_gmime_initialized();
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (!message) return;
  try {
    for (const auto& invite : postwarden::extract_calendar_invites_from_mime(GMIME_OBJECT(message)))
      (void)postwarden::summary_hint_from_ics(invite.ics_text);
  } catch (const std::exception&) {
  }
  g_object_unref(message);
}

// A Content-Type value, or a type on the first line and a file name after it.
void header_tests(std::string_view text) {
  std::string method = postwarden::method_from_content_type(text);
  for (char c : method)
    if (c >= 'a' && c <= 'z') std::abort();
  std::size_t nl = text.find('\n');
  (void)postwarden::is_calendar_mime(text.substr(0, nl),
                                     nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  if (postwarden::ics_fingerprint(text).size() != 32) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] & 1)
    header_tests(rest);
  else
    walk_message(rest);
  return 0;
}
