// Sending one message over SMTP with libcurl: STARTTLS required or implicit
// TLS, certificate checks as for IMAP, login, then the envelope.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

namespace postwarden {

struct SmtpTarget {
  std::string host;
  int port = 587;
  bool starttls = true;  // false: implicit TLS
  std::string user;
  std::string password;
  long connect_timeout_ms = 15000;
  long low_speed_time_s = 60;  // below 1 byte/s for this long fails the send
};

// A refused or failed send; what() is "<curl text> (<reply code>)", never a secret.
class SmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The addr-specs of the to, cc and bcc texts, in order. Pieces may carry
// display names and quoted commas. Throws SmtpError when any text holds
// CR, LF or NUL.
std::vector<std::string> envelope_recipients(const std::string& to, const std::string& cc, const std::string& bcc);

// Sends `mime` (CRLF line ends). One accepted recipient is success.
void smtp_send(const SmtpTarget& target, const std::string& from, const std::vector<std::string>& recipients,
               const std::string& mime);

}  // namespace postwarden
