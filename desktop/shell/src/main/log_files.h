// The application's plain-text log files (frontend.log, sidecar.log,
// support-recording.log) in the log folder.
#pragma once

#include <string>
#include <string_view>

namespace ostrafen {

class AppHandle;

// Appends "[<seconds since 1970>] <text>\n" to `file_name` in the log
// folder, creating folder and file as needed. Never reports a failure.
void append_log_line(AppHandle& app, std::string_view file_name, std::string_view text);

// The same, into an explicit folder (the path resolver's folder above).
void append_log_line_in(const std::string& folder, std::string_view file_name,
                        std::string_view text);

// The line without its line feed, as written at `seconds`.
std::string format_log_line(long long seconds, std::string_view text);

}  // namespace ostrafen
