// The MIME walk for invitations on arbitrary message bytes, and the
// Content-Type and file-name tests it relies on. Runs under a watchdog: a
// parsed message must never reach code that loops forever in GMime.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include <gmime/gmime.h>

#include "calendar_invites.h"
#include "mail_records.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  postwarden::ensure_gmime_initialized();
  const std::string raw(reinterpret_cast<const char*>(data), size);
  GMimeStream* stream = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* parser = g_mime_parser_new_with_stream(stream);
  g_mime_parser_set_format(parser, GMIME_FORMAT_MESSAGE);
  GMimeMessage* message = g_mime_parser_construct_message(parser, nullptr);
  g_object_unref(parser);
  g_object_unref(stream);
  if (message) {
    try {
      for (const auto& invite : postwarden::extract_calendar_invites_from_mime(GMIME_OBJECT(message)))
        (void)postwarden::summary_hint_from_ics(invite.ics_text);
    } catch (const std::exception&) {
    }
    g_object_unref(message);
  }

  std::string_view text(raw);
  std::string method = postwarden::method_from_content_type(text);
  for (char c : method)
    if (c >= 'a' && c <= 'z') std::abort();
  std::size_t nl = text.find('\n');
  (void)postwarden::is_calendar_mime(text.substr(0, nl),
                                     nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1));
  if (postwarden::ics_fingerprint(text).size() != 32) std::abort();
  return 0;
}
