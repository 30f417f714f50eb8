// Microsoft Graph replies as the mailbox maps them: message resources to
// preview and full records (invitations included), and ICS texts to the
// event resource of an import. First byte picks the reader.
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "calendar_invites.h"
#include "http/frame.h"
#include "microsoft_graph_mail_service/mailbox.h"

namespace graph = postwarden::graph;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const int mode = data[0] % 3;
  const std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode == 2) {
    try {
      (void)postwarden::http::dump_json(graph::graph_event_from_ics(text));
    } catch (const std::exception& e) {
      if (std::string(e.what()).empty()) std::abort();
    }
    return 0;
  }
  nlohmann::json value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return 0;
  try {
    postwarden::MailMessage m = mode == 0 ? graph::graph_message_to_preview(value) : graph::graph_message_to_full(value);
    (void)postwarden::http::dump_json(nlohmann::json(m));
    (void)postwarden::extract_graph_calendar_invites(value);
  } catch (const nlohmann::json::exception&) {
    // Wrongly typed replies may be refused; a refusal is not a crash.
  }
  return 0;
}
