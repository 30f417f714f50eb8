// iCalendar texts from mail: the summary shown beside an invitation and the
// event built for a calendar import. A refusal is an exception with a
// message, never a crash.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>

#include <libical/ical.h>

#include "calendar_invites.h"
#include "gmail_api_service/calendar.h"
#include "mail_records.h"

// The iCalendar library keeps each thread's last 2500 temporary buffers.
// Until that ring is full, every input that uses one looks like a leak to
// libFuzzer, which then runs a whole leak check after it: fill it first.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  for (int i = 0; i < 2500; ++i) (void)icalmemory_tmp_buffer(1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const std::string hint = postwarden::summary_hint_from_ics(text);
  if (postwarden::to_valid_utf8(hint) != hint) std::abort();
  if (postwarden::utf8_prefix(hint, 500) != hint) std::abort();
  try {
    (void)postwarden::gmail::ics_to_google_event(text).dump(-1, ' ', false,
                                                            nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& e) {
    if (std::string(e.what()).empty()) std::abort();
  }
  return 0;
}
