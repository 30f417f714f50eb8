#pragma once
// Pieces of the service's start and stop that tests reach in-process.

#include <string>
#include <string_view>

namespace postwarden::app {

// The shutdown line: up to five persisted sessions, newest first, or the
// "could not inspect" form when the store cannot be read.
void log_shutdown(std::string_view source);

// Outcome of one line of standard input.
enum class StdinCommand { Ignored, Empty, Shutdown };
// Strips blanks (CR included); only "sidecar shutdown" exactly is a command.
StdinCommand classify_stdin_line(std::string_view line, std::string* stripped = nullptr);

// Characters (not bytes) of a UTF-8 text.
std::size_t utf8_length(std::string_view text);

// The Google OAuth summary line of the start.
std::string oauth_summary_line();

}  // namespace postwarden::app
