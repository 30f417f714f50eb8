/*
 * Turns log records into text and sends each to the installed sink or, without one, to a file
 * descriptor. A record is first formatted, bare or with its level and logger depending on the
 * setup flag, then emitted. The flags and the descriptor are atomics that threads read without a
 * lock; the sink itself is guarded by a mutex. A separate part quotes texts and lists for use
 * inside messages.
 */
#include "logging/logging.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <unistd.h>

namespace postwarden::log {
namespace {

std::atomic<bool> g_setup{false};
std::atomic<int> g_fd{2};
std::mutex g_sink_mutex;
Sink g_sink;
// Lets emit skip the mutex while no sink is set; set_sink updates it under the lock, after the
// sink itself.
std::atomic<bool> g_has_sink{false};

const char* level_name(Level level) {
  switch (level) {
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warning: return "WARNING";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void emit(std::string line) {
  if (g_has_sink.load(std::memory_order_acquire)) {
    std::lock_guard lock(g_sink_mutex);
    // Checked again because set_sink may have cleared the sink between the flag's load and the
    // lock; the line then goes to the descriptor. The sink runs with the mutex held, so it must
    // not log or call set_sink.
    if (g_sink) {
      g_sink(line);
      return;
    }
  }
  line.push_back('\n');
  const int fd = g_fd.load(std::memory_order_relaxed);
  const char* data = line.data();
  size_t left = line.size();
  // A pipe write up to PIPE_BUF is atomic; longer lines may be split by the
  // kernel, so finish a short write instead of dropping the rest.
  while (left > 0) {
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::string format(Level level, std::string_view logger, std::string_view message) {
  std::string line;
  if (!g_setup.load(std::memory_order_acquire)) {
    line.assign(message);
    return line;
  }
  const char* name = level_name(level);
  // Ten covers the longest level name (WARNING, 7), two colons and the line end that emit adds.
  line.reserve(message.size() + logger.size() + 10);
  line.append(name).push_back(':');
  line.append(logger).push_back(':');
  line.append(message);
  return line;
}

}  // namespace

void setup() { g_setup.store(true, std::memory_order_release); }
bool is_setup() { return g_setup.load(std::memory_order_acquire); }
void reset_for_tests() { g_setup.store(false, std::memory_order_release); }

void write(Level level, std::string_view logger, std::string_view message) {
  if (level == Level::Debug) return;
  emit(format(level, logger, message));
}

void exception(std::string_view logger, std::string_view message, std::exception_ptr failure) {
  std::string text(message);
  if (failure) {
    std::string what;
    try {
      // Rethrowing is the only portable way to reach the object behind an exception_ptr.
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown failure";
    }
    text.append("\nTraceback: ").append(what);
  }
  emit(format(Level::Error, logger, text));
}

void set_sink(Sink sink) {
  std::lock_guard lock(g_sink_mutex);
  g_sink = std::move(sink);
  g_has_sink.store(static_cast<bool>(g_sink), std::memory_order_release);
}

void set_fd(int fd) { g_fd.store(fd, std::memory_order_relaxed); }

}  // namespace postwarden::log

namespace postwarden::log {

std::string repr(std::string_view text) {
  const bool has_single = text.find('\'') != std::string_view::npos;
  const bool has_double = text.find('"') != std::string_view::npos;
  const char quote = (has_single && !has_double) ? '"' : '\'';
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back(quote);
  static const char* hex = "0123456789abcdef";
  // Unsigned, so bytes of UTF-8 sequences compare above 0x7f and are copied; as signed chars they
  // would pass the test for control characters.
  for (unsigned char c : text) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == static_cast<unsigned char>(quote)) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      // High half first: 0x1b comes out as \x1b.
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 0xf]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  out.push_back(quote);
  return out;
}

std::string repr_list(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) out += ", ";
    out += repr(items[i]);
  }
  out += "]";
  return out;
}

}  // namespace postwarden::log
