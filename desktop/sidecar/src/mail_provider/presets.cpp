/*
 * Looks up fixed IMAP and SMTP settings by scanning a small table that is built on first use, and
 * hands back a copy.
 */
#include "mail_provider/presets.h"

#include <array>
#include <utility>

namespace postwarden::mail_provider {

namespace {
// The keys are views of string literals, so they stay valid for the whole run.
const std::array<std::pair<std::string_view, ProviderPreset>, 6>& provider_configs() {
  static const std::array<std::pair<std::string_view, ProviderPreset>, 6> table = {{
      {"outlook", {"outlook.office365.com", 993, "smtp.office365.com", 587, true}},
      {"yahoo", {"imap.mail.yahoo.com", 993, "smtp.mail.yahoo.com", 587, true}},
      {"icloud", {"imap.mail.me.com", 993, "smtp.mail.me.com", 587, true}},
      {"apple_mail", {"imap.mail.me.com", 993, "smtp.mail.me.com", 587, true}},
      // The local bridge speaks plain SMTP on loopback.
      {"proton", {"127.0.0.1", 1143, "127.0.0.1", 1025, false}},
      {"gmail", {"imap.gmail.com", 993, "smtp.gmail.com", 587, true}},
  }};
  return table;
}
}  // namespace

ProviderPreset get_provider_config(std::string_view provider) {
  // Ids match exactly, case included: "Gmail" finds nothing and falls through to the empty preset.
  for (const auto& [id, preset] : provider_configs())
    if (id == provider) return preset;
  return {};
}

}  // namespace postwarden::mail_provider
