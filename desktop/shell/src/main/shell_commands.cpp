// Bodies of restart_app and log_message.
#include <cstdio>

#include "app_handle.h"
#include "commands.h"
#include "log_files.h"
#include "unicode_text.h"

namespace ostrafen::commands {

CommandResult restart_app(AppHandle& app) {
  app.request_restart();
  return CommandResult::success("Restart requested");
}

// Defaults stand in for absent values, not for empty ones: message " saved ", no level, source
// "ui" and context "  " give "[info][ui] saved", while a level of "" gives "[]".
std::string frontend_log_line(const std::string& message, const std::optional<std::string>& level,
                              const std::optional<std::string>& source,
                              const std::optional<std::string>& context) {
  auto trimmed = [](const std::string& s) { return std::string(trim_unicode_space(s)); };
  std::string ctx = trimmed(context.value_or(""));
  std::string line = "[" + trimmed(level.value_or("info")) + "][" +
                     trimmed(source.value_or("frontend")) + "] " + trimmed(message);
  // Tested after trimming, so a context of spaces adds no trailing blank to the line.
  if (!ctx.empty()) line += " " + ctx;
  return line;
}

CommandResult log_message(AppHandle& app, const std::string& message,
                          const std::optional<std::string>& level,
                          const std::optional<std::string>& source,
                          const std::optional<std::string>& context) {
  std::string line = frontend_log_line(message, level, source, context);
  // Written by length rather than as a C string, so a NUL inside the message does not cut the
  // line; the flush makes it appear at once when standard output is a pipe.
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  append_log_line(app, "frontend.log", line);
  return CommandResult::success();
}

}  // namespace ostrafen::commands
