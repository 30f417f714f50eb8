// Helpers for the per-request log lines.
#pragma once

#include <string>
#include <string_view>

namespace postwarden::http::inline server {

// The raw query text with the values of secret-bearing parameters (OAuth
// codes, tokens, passwords) replaced by "<redacted len=N>", N being the
// decoded value's length in characters. Everything else stays as sent.
std::string redact_query(std::string_view raw_query);

// The decoded path with the pending sign-in token of a poll path
// (".../auth/poll/<token>") replaced by "<redacted len=N>".
std::string redact_path(std::string_view path);

// Request-controlled text for a log line: control characters (a decoded
// "%0A" in a path, say) are written as \xNN so nobody can forge log lines.
std::string log_text(std::string_view text);

// A header value for a log line: "-" when absent or empty, else log_text.
std::string log_value(std::string_view value);

}  // namespace postwarden::http::inline server
