/*
 * Turns request text into pieces fit for a log line, in two independent steps. The redact
 * functions swap secret values for their decoded length and leave the rest of the text as it came.
 * The log functions then make control characters visible. Redaction does no escaping, and escaping
 * hides no secrets, so text that needs both must pass through both.
 */
#include "http/request_log.h"

#include <algorithm>
#include <array>

#include "http/frame.h"

namespace postwarden::http::inline server {

namespace {

// Compared with the decoded name, case included. The array size must grow with the list; a size
// larger than the list would leave empty entries, which match a parameter without a name.
constexpr std::array<std::string_view, 10> kSecretNames = {
    "code",         "state",         "exchange_id", "token",    "access_token",
    "refresh_token", "id_token",     "pending_token", "password", "client_secret"};

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" in two bytes counts
// as 1.
std::size_t utf8_length(std::string_view text) {
  return static_cast<std::size_t>(std::count_if(
      text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::string redact_query(std::string_view raw_query) {
  std::string out;
  out.reserve(raw_query.size());
  std::size_t start = 0;
  // The "<=" lets a trailing "&" yield one last empty item; an empty query passes through once and
  // stays empty.
  while (start <= raw_query.size()) {
    std::size_t end = raw_query.find('&', start);
    if (end == std::string_view::npos) end = raw_query.size();
    std::string_view item = raw_query.substr(start, end - start);
    std::size_t eq = item.find('=');
    // Decoding the name first means "%63ode=abc" is still recognised as "code" and logged as
    // "%63ode=<redacted len=3>". Without "=", the whole item is the name and is kept.
    std::string name = percent_decode(item.substr(0, eq), true);
    if (eq != std::string_view::npos &&
        std::find(kSecretNames.begin(), kSecretNames.end(), name) != kSecretNames.end()) {
      std::string value = percent_decode(item.substr(eq + 1), true);
      out.append(item.substr(0, eq + 1));
      out.append("<redacted len=" + std::to_string(utf8_length(value)) + ">");
    } else {
      out.append(item);
    }
    if (end == raw_query.size()) break;
    out.push_back('&');
    start = end + 1;
  }
  return out;
}

std::string redact_path(std::string_view path) {
  constexpr std::string_view kPoll = "/auth/poll/";
  const std::size_t at = path.find(kPoll);
  if (at == std::string_view::npos) return std::string(path);
  const std::size_t start = at + kPoll.size();
  // Only the segment after the marker is replaced: "/api/auth/poll/abc/x" becomes
  // "/api/auth/poll/<redacted len=3>/x".
  std::size_t end = path.find('/', start);
  if (end == std::string_view::npos) end = path.size();
  return std::string(path.substr(0, start)) + "<redacted len=" +
         std::to_string(utf8_length(path.substr(start, end - start))) + ">" + std::string(path.substr(end));
}

std::string log_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes from 0x80 up pass unchanged, which keeps UTF-8 text readable; a newline (0x0A) becomes
    // the four characters \x0a.
    if (byte < 0x20 || byte == 0x7f) {
      out += "\\x";
      out.push_back(kHex[byte >> 4]);
      out.push_back(kHex[byte & 0xf]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string log_value(std::string_view value) {
  return value.empty() ? std::string("-") : log_text(value);
}

}  // namespace postwarden::http::inline server
