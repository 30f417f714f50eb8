// Starts the mail API service postwarden as a child of the shell, keeps its
// handle in the shared slot, forwards its output lines (console, sidecar.log,
// the page's "sidecar-stdout"/"sidecar-stderr" events) and writes its
// shutdown line.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace ostrafen {

class AppHandle;

inline constexpr std::uint16_t kServicePort = 8009;
inline constexpr const char* kServiceShutdownLine = "sidecar shutdown\n";

// The running service child: the process and the writer of its standard
// input. Dropping it closes the service's standard input; it neither stops
// nor waits for the process.
class SidecarChild {
 public:
  explicit SidecarChild(GSubprocess* process);  // takes a reference
  ~SidecarChild();
  SidecarChild(const SidecarChild&) = delete;
  SidecarChild& operator=(const SidecarChild&) = delete;

  pid_t pid() const { return pid_; }
  // Writes all of `bytes`; false with the error's description on failure.
  bool write(const std::string& bytes, std::string* error);

 private:
  GSubprocess* process_;
  pid_t pid_ = 0;
};

// One mutex around the optional child handle.
struct SidecarSlot {
  std::mutex mutex;
  std::unique_ptr<SidecarChild> child;
};

// The slot registered by setup for the life of the application; null until
// then. Tests register and clear it themselves.
std::shared_ptr<SidecarSlot> sidecar_slot();
void register_sidecar_slot();
void unregister_sidecar_slot_for_tests();

// Where the console lines of the supervisor go (standard output or error);
// replaceable for tests.
using ConsoleWriter = std::function<void(bool to_stderr, const std::string& line)>;
void set_console_writer(ConsoleWriter writer);
void console_line(bool to_stderr, const std::string& line);

struct SupervisorOptions {
  std::uint16_t port = kServicePort;
  // Folder that holds postwarden; empty: the folder of the own executable.
  std::string program_dir;
  // Folder searched for sidecar.production.env; empty: the resource folder.
  std::string resource_dir;
  // Sleep between port probes while a stale holder stops.
  std::function<void(int ms)> sleep;
};

// Frees the port of a stale copy of the service, starts postwarden and its
// monitor. Returns nothing on success, else the error text.
std::optional<std::string> spawn_and_monitor_sidecar(AppHandle& app,
                                                     const SupervisorOptions& options = {});

// The exit request: writes the shutdown line to the child in the slot; the
// child stays there.
void write_shutdown_line_at_exit();

// Splits the bytes read from a pipe into lines: up to and including a line
// feed, or, when the buffered data holds no line feed, up to and including a
// carriage return. What stays is kept for the next read (or flushed at the end).
class LineSplitter {
 public:
  void feed(const char* data, std::size_t n, const std::function<void(std::string)>& line);
  void finish(const std::function<void(std::string)>& line);

 private:
  std::string buffer_;
};

// Bytes to text: invalid UTF-8 sequences become U+FFFD.
std::string decode_service_line(const std::string& bytes);

}  // namespace ostrafen
