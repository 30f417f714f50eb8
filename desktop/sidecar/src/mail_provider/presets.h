// Server settings of the mail providers that have a fixed home.
#pragma once

#include <string>
#include <string_view>

namespace postwarden::mail_provider {

struct ProviderPreset {
  std::string imap_host;  // IMAP always runs over implicit TLS
  int imap_port = 0;
  std::string smtp_host;
  int smtp_port = 0;
  bool smtp_starttls = false;  // true: plain connection upgraded; false: implicit TLS
  bool empty() const { return imap_host.empty() && smtp_host.empty(); }
  bool operator==(const ProviderPreset&) const = default;
};

// The preset of a provider id; an empty preset for ids without one ("other").
ProviderPreset get_provider_config(std::string_view provider);

}  // namespace postwarden::mail_provider
