/*
 * Logs a shutdown together with the stored sign-in sessions, sorts lines of standard input into
 * commands, and builds the start-up summary of the Gmail sign-in settings. The functions keep no
 * state between calls; sessions and the redirect address are read anew each time. The summary uses
 * the character counter to report lengths in place of the values.
 */
#include "app/lifecycle.h"

#include <unistd.h>

#include <cstdlib>
#include <exception>

#include "config/config.h"
#include "db/store.h"
#include "logging/logging.h"

namespace postwarden::app {
namespace {
constexpr const char* kLogger = "main";

std::string strip(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}
}  // namespace

void log_shutdown(std::string_view source) {
  const std::string pid = std::to_string(::getpid());
  std::string sessions;
  try {
    std::string out = "[";
    bool first = true;
    for (const db::PersistedSession& s : db::list_auth_sessions(5)) {
      if (!first) out += ", ";
      first = false;
      out += "{'session_id': " + log::repr(s.session_id) + ", 'provider': " + log::repr(s.provider) +
             ", 'user_email': " + log::repr(s.user_email) + "}";
    }
    sessions = out + "]";
  } catch (const std::exception& e) {
    // A store failure ends here as a warning with the same source and pid, and the return below
    // keeps the normal line from following it.
    log::warning(kLogger, "Sidecar shutdown source=" + std::string(source) + " pid=" + pid +
                              " could not inspect persisted sessions: " + e.what());
    return;
  }
  log::warning(kLogger, "Sidecar shutdown source=" + std::string(source) + " pid=" + pid +
                            " persisted_sessions=" + sessions);
}

StdinCommand classify_stdin_line(std::string_view line, std::string* stripped) {
  std::string text = strip(line);
  if (stripped) *stripped = text;
  if (text.empty()) return StdinCommand::Empty;
  // The match is exact after stripping: " sidecar shutdown\r\n" is a command, while "Sidecar
  // shutdown" is ignored.
  return text == "sidecar shutdown" ? StdinCommand::Shutdown : StdinCommand::Ignored;
}

std::size_t utf8_length(std::string_view text) {
  std::size_t n = 0;
  // Continuation bytes have the form 10xxxxxx and are skipped, so "é" (C3 A9) counts as 1.
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string oauth_summary_line() {
  // Only these two names each: the summary shows what the Gmail sign-in
  // itself will find.
  std::string id = env_or_empty("GMAIL_OAUTH_CLIENT_ID");
  // A variable set to an empty string falls back just like an unset one, because both arrive here
  // as "".
  if (id.empty()) id = env_or_empty("GMAIL_CLIENT_ID");
  std::string secret = env_or_empty("GMAIL_OAUTH_CLIENT_SECRET");
  if (secret.empty()) secret = env_or_empty("GMAIL_CLIENT_SECRET");
  const bool configured = !id.empty() && !secret.empty();
  return std::string("OAuth env summary: configured=") + log::boolean(configured) +
         " client_id_len=" + std::to_string(utf8_length(id)) +
         " client_secret_len=" + std::to_string(utf8_length(secret)) +
         " redirect=" + config::current().gmail_redirect_uri;
}

}  // namespace postwarden::app
