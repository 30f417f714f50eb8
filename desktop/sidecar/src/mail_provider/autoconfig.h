// IMAP and SMTP settings for any address, looked up in the public provider
// settings database (autoconfiguration format v1.1).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace postwarden::mail_provider {

inline constexpr std::size_t MAX_RESPONSE_BYTES = 256000;
inline constexpr double REQUEST_TIMEOUT_S = 10.0;
inline constexpr const char* AUTOCONFIG_USER_AGENT = "Ostrafen-Desktop/2.0";

struct MailAutoconfigResult {
  bool ok = false;
  std::string message;  // only when !ok
  std::string imap_host;
  std::int64_t imap_port = 0;
  std::string smtp_host;
  std::int64_t smtp_port = 0;
  bool smtp_starttls = true;
  std::string source;
  std::string domain;
};

// With `ok` true the eight settings keys; with `ok` false only `ok` and `message`.
void to_json(nlohmann::json& j, const MailAutoconfigResult& r);

struct AutoconfigOptions {
  std::string base_url;  // service root; the lookup asks for /v1.1/<domain>
  double timeout_s = REQUEST_TIMEOUT_S;
  std::size_t max_response_bytes = MAX_RESPONSE_BYTES;
};

// Options from the service's settings.
AutoconfigOptions default_autoconfig_options();

// Blocks for one HTTP request. Every failure is a result with `ok` false and
// a user-facing message, never an exception. Nothing is cached.
MailAutoconfigResult fetch_mail_autoconfig(const std::string& address,
                                           const AutoconfigOptions& options);
MailAutoconfigResult fetch_mail_autoconfig(const std::string& address);

// The settings in one document the lookup answered for `domain`; a result
// with `ok` false and a message when it holds none that can be used.
MailAutoconfigResult read_mail_autoconfig_document(const std::string& domain, std::string_view body);

}  // namespace postwarden::mail_provider
