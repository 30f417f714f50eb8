#pragma once
// Service log: plain text lines on standard error.
//
// After setup() every line is "LEVEL:logger:message" (INFO, WARNING, ERROR);
// before it (only the configuration's warnings are written then) a line is
// the bare message. Level is info: debug lines are dropped. Each line,
// continuation lines included, leaves in one write(2) so lines of different
// threads never interleave.

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace postwarden::log {

enum class Level { Debug, Info, Warning, Error };

// Switch from bare lines to "LEVEL:logger:message". Idempotent.
void setup();
bool is_setup();
// Test seam: back to bare lines, as before setup().
void reset_for_tests();

// Write one record. A message holding line breaks is written as is (its
// later lines follow the first one within the same write).
void write(Level level, std::string_view logger, std::string_view message);

inline void debug(std::string_view logger, std::string_view message) { write(Level::Debug, logger, message); }
inline void info(std::string_view logger, std::string_view message) { write(Level::Info, logger, message); }
inline void warning(std::string_view logger, std::string_view message) { write(Level::Warning, logger, message); }
inline void error(std::string_view logger, std::string_view message) { write(Level::Error, logger, message); }

// An error followed by the failure on the next line ("Traceback: <what>"),
// for the places that log a failure "followed by the stack trace".
// Without an exception (or with an empty pointer) only the error is written.
void exception(std::string_view logger, std::string_view message,
               std::exception_ptr failure = std::current_exception());

// Booleans are written the way the log readers expect them.
inline const char* boolean(bool value) { return value ? "True" : "False"; }

// Texts and lists in log lines are written the way a reader of Python-style
// logs expects them: 'text' in single quotes (double quotes when the text
// holds a single quote and no double one), backslashes and control
// characters escaped; a list as ['a', 'b'].
std::string repr(std::string_view text);
std::string repr_list(const std::vector<std::string>& items);

// Test seam: while a sink is set, every formatted line (without its line
// end) goes to the sink instead of standard error. Pass {} to restore.
using Sink = std::function<void(std::string_view line)>;
void set_sink(Sink sink);

// Test seam: the descriptor lines are written to (default 2).
void set_fd(int fd);

}  // namespace postwarden::log
