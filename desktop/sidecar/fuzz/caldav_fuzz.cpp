// CalDAV replies (multistatus XML from the calendar server) and the ICS
// pieces of an import. First line: the base address; the rest: the reply.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "icloud_caldav_calendar.h"
#include "mail_records.h"

namespace icloud = postwarden::icloud;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::size_t nl = text.find('\n');
  const std::string base = text.substr(0, nl);
  const std::string body = nl == std::string::npos ? std::string() : text.substr(nl + 1);

  // An unreadable reply is the server's error, reported as such.
  try {
    for (const auto& calendar : icloud::parse_calendar_collections(body, base))
      if (calendar.id.empty()) std::abort();
  } catch (const icloud::CaldavError&) {
  }
  try {
    (void)icloud::find_property_href(body, "current-user-principal");
    (void)icloud::find_property_href(body, "calendar-home-set");
  } catch (const icloud::CaldavError&) {
  }
  (void)icloud::resolve_href(base, body.substr(0, body.find('\n')));
  (void)icloud::calendar_summary_text(body.substr(0, 200), base);

  const std::string without = icloud::without_method_line(text);
  if (without.size() > text.size()) std::abort();
  const std::string name = icloud::event_resource_name(text);
  if (name.size() < 5 || name.compare(name.size() - 4, 4, ".ics") != 0) std::abort();
  return 0;
}
