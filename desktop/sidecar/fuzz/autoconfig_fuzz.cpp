// Provider settings documents as the lookup reads them, the input being the
// body of the lookup service's answer for example.org. Every outcome is a
// result, ok or with a message for the user; never an exception or a crash.
// (The request itself is covered by the lookup's tests against a loopback
// server.)
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/frame.h"
#include "mail_provider/autoconfig.h"

namespace mp = postwarden::mail_provider;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  mp::MailAutoconfigResult result = mp::read_mail_autoconfig_document("example.org", body);
  if (!result.ok && result.message.empty()) std::abort();
  if (result.ok && (result.imap_host.empty() || result.domain != "example.org")) std::abort();
  // Replies are written by the service's one JSON writer, which must cope
  // with whatever bytes the document held.
  (void)postwarden::http::dump_json(nlohmann::json(result));
  return 0;
}
