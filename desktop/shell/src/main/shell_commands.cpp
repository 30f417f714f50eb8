// Bodies of restart_app and log_message.
#include <glib.h>

#include <cstdio>

#include "app_handle.h"
#include "commands.h"
#include "log_files.h"

namespace ostrafen::commands {

namespace {

bool is_unicode_space(gunichar c) { return c == 0x85 || g_unichar_isspace(c); }

std::string trim_unicode(const std::string& s) {
  const char* begin = s.c_str();
  const char* end = begin + s.size();
  while (begin < end && is_unicode_space(g_utf8_get_char(begin))) begin = g_utf8_next_char(begin);
  while (end > begin) {
    const char* prev = g_utf8_find_prev_char(begin, end);
    if (!prev || !is_unicode_space(g_utf8_get_char(prev))) break;
    end = prev;
  }
  return std::string(begin, end);
}

}  // namespace

CommandResult restart_app(AppHandle& app) {
  app.request_restart();
  return CommandResult::success("Restart requested");
}

std::string frontend_log_line(const std::string& message, const std::optional<std::string>& level,
                              const std::optional<std::string>& source,
                              const std::optional<std::string>& context) {
  std::string lv = trim_unicode(level.value_or("info"));
  std::string src = trim_unicode(source.value_or("frontend"));
  std::string msg = trim_unicode(message);
  std::string ctx = trim_unicode(context.value_or(""));
  std::string line = "[" + lv + "][" + src + "] " + msg;
  if (!ctx.empty()) line += " " + ctx;
  return line;
}

CommandResult log_message(AppHandle& app, const std::string& message,
                          const std::optional<std::string>& level,
                          const std::optional<std::string>& source,
                          const std::optional<std::string>& context) {
  std::string line = frontend_log_line(message, level, source, context);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  append_log_line(app, "frontend.log", line);
  return CommandResult::success();
}

}  // namespace ostrafen::commands
