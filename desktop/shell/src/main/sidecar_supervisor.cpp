/*
 * Launches the service as a child with piped streams, keeps its handle in a shared slot and passes
 * its output to the console, sidecar.log and page events. A start clears the port, spawns the
 * program, stores the handle and then begins monitoring. Two reader threads cut the pipes into
 * lines and queue them; the main loop drains that queue, so output is handled only while the loop
 * runs. The handle leaves the slot when the monitor sees the end of the child, or earlier through
 * a shutdown command.
 */
#include "sidecar_supervisor.h"

#include <glib.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <iostream>
#include <thread>

#include "app_handle.h"
#include "log_files.h"
#include "paths.h"
#include "port_holders.h"
#include "runtime_wipe.h"
#include "unicode_text.h"

namespace ostrafen {

namespace {

// Guards the pointer g_slot alone; the child inside has the slot's own mutex. Callers get a shared
// copy, so a slot in use outlives its removal from here.
std::mutex g_registry_mutex;
std::shared_ptr<SidecarSlot> g_slot;

// Held while a line is written, so lines from different threads do not mix. An installed writer
// must not call console_line or set_console_writer, since locking again would deadlock.
std::mutex g_console_mutex;
ConsoleWriter g_console;

void ignore_sigpipe_once() {
  // A write to a child that has gone must fail with EPIPE, not end the shell.
  static std::once_flag once;
  std::call_once(once, [] { signal(SIGPIPE, SIG_IGN); });
}

// Console and sidecar.log.
void report(AppHandle& app, const std::string& line) {
  console_line(false, line);
  append_log_line(app, "sidecar.log", line);
}

// stat follows links, so a link to a regular file counts; a missing path or a folder gives false.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// What the reader threads hand to the main loop, in arrival order.
struct MonitorItem {
  enum Kind { Stdout, Stderr, End } kind;
  std::string text;
};

// One per started child. Reader threads and the exit watcher fill the
// queue; the main loop drains it, so console, log and events keep the order
// in which lines arrived.
struct Monitor : std::enable_shared_from_this<Monitor> {
  AppHandle* app;
  std::shared_ptr<SidecarSlot> slot;
  pid_t pid;
  std::mutex mutex;
  std::deque<MonitorItem> queue;
  // True from the moment an idle callback is added until drain takes the queue, so at most one
  // callback is waiting per monitor.
  bool scheduled = false;
  bool ended = false;  // an event could not be sent: the task has stopped

  // Callable from any thread. Three lines pushed before the loop turns cost one idle callback,
  // which handles all three in order.
  void push(MonitorItem item) {
    std::lock_guard<std::mutex> lock(mutex);
    queue.push_back(std::move(item));
    if (scheduled) return;
    scheduled = true;
    // The heap copy of the shared pointer keeps the monitor alive until GLib removes the source
    // and runs the deleter, even if the threads have ended by then.
    auto* keep = new std::shared_ptr<Monitor>(shared_from_this());
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer p) -> gboolean {
          (*static_cast<std::shared_ptr<Monitor>*>(p))->drain();
          return G_SOURCE_REMOVE;
        },
        keep, [](gpointer p) { delete static_cast<std::shared_ptr<Monitor>*>(p); });
  }

  // Takes the whole queue under the lock and handles it outside, so slow logging does not block
  // the readers. A push made meanwhile finds scheduled false and adds a new callback.
  void drain() {
    std::deque<MonitorItem> items;
    {
      std::lock_guard<std::mutex> lock(mutex);
      items.swap(queue);
      scheduled = false;
    }
    for (auto& item : items) handle(item);
  }

  void handle(const MonitorItem& item) {
    if (ended) return;
    if (item.kind == MonitorItem::End) {
      ended = true;
      {
        std::lock_guard<std::mutex> lock(slot->mutex);
        // A newer child started after a shutdown stays in the slot.
        if (slot->child && slot->child->pid() == pid) slot->child.reset();
      }
      append_log_line(*app, "sidecar.log", "lifecycle sidecar process exited");
      console_line(false, "[hostkit] Sidecar process exited.");
      return;
    }
    bool err = item.kind == MonitorItem::Stderr;
    const char* stream = err ? "stderr" : "stdout";
    console_line(err, std::string("Sidecar ") + stream + ": " + item.text);
    // The text still carries its line ending, which is trimmed for the log alone; the event below
    // sends it as it came.
    append_log_line(*app, "sidecar.log", std::string(stream) + " " + std::string(trim_unicode_space_end(item.text)));
    std::string why;
    if (!app->emit_event(std::string("sidecar-") + stream, item.text, &why)) {
      console_line(true, std::string("Failed to emit sidecar ") + stream + " event: " + why);
      ended = true;
    }
  }
};

// Runs on a reader thread and owns one reference to the stream, released at the end. End of file
// and a read error both end the loop, after which an unfinished last line is still delivered.
void read_pipe(std::shared_ptr<Monitor> monitor, GInputStream* stream, MonitorItem::Kind kind) {
  LineSplitter splitter;
  auto push = [&](std::string bytes) {
    monitor->push(MonitorItem{kind, decode_service_line(bytes)});
  };
  char buf[8192];
  for (;;) {
    gssize n = g_input_stream_read(stream, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    splitter.feed(buf, static_cast<std::size_t>(n), push);
  }
  splitter.finish(push);
  g_object_unref(stream);
}

void start_monitor(AppHandle& app, std::shared_ptr<SidecarSlot> slot, GSubprocess* process) {
  auto monitor = std::make_shared<Monitor>();
  // A bare pointer: the application must outlive the monitor and its queued callbacks.
  monitor->app = &app;
  monitor->slot = std::move(slot);
  const char* id = g_subprocess_get_identifier(process);
  monitor->pid = id ? static_cast<pid_t>(std::atoi(id)) : 0;
  // The pipe getters lend their streams, so each reader needs a reference of its own.
  auto* out = G_INPUT_STREAM(g_object_ref(g_subprocess_get_stdout_pipe(process)));
  auto* err = G_INPUT_STREAM(g_object_ref(g_subprocess_get_stderr_pipe(process)));
  g_object_ref(process);
  std::thread([monitor, process, out, err] {
    std::thread out_reader(read_pipe, monitor, out, MonitorItem::Stdout);
    std::thread err_reader(read_pipe, monitor, err, MonitorItem::Stderr);
    // Both readers are joined before End is queued, which makes it the last item: no output line
    // can arrive after it.
    out_reader.join();
    err_reader.join();
    g_subprocess_wait(process, nullptr, nullptr);
    g_object_unref(process);
    monitor->push(MonitorItem{MonitorItem::End, {}});
  }).detach();
}

// Signals only holders that is_stale_service accepts for this user and leaves others running. It
// returns no verdict, so the caller must test the port again.
void free_port(AppHandle& app, std::uint16_t port, const SupervisorOptions& options) {
  const std::string p = std::to_string(port);
  std::string error;
  auto holders = listening_processes(port, &error);
  if (!holders) {
    report(app, "[hostkit] Failed to inspect port " + p +
                    " via /proc before spawning bundled sidecar: " + error);
  } else {
    uid_t self = getuid();
    for (const auto& h : *holders) {
      const std::string pid = std::to_string(h.pid);
      if (!is_stale_service(h, self)) {
        report(app, "[hostkit] Port " + p + " is held by pid=" + pid + " (" +
                        (h.exe.empty() ? std::string("unknown") : h.exe) +
                        "), which is not a stale sidecar; leaving it running.");
        continue;
      }
      if (kill(h.pid, SIGTERM) == 0) {
        report(app, "[hostkit] Terminated existing process on port " + p + ": pid=" + pid);
      } else {
        report(app, "[hostkit] Failed to terminate pid=" + pid + " on port " + p +
                        "; kill error: " + std::strerror(errno));
      }
    }
  }
  // SIGTERM takes effect with a delay: up to 20 waits of 150 ms, 3 seconds in total, ending early
  // once the port is free.
  for (int i = 0; i < 20; ++i) {
    if (!is_local_port_occupied(port)) break;
    if (options.sleep) options.sleep(150);
    else std::this_thread::sleep_for(std::chrono::milliseconds(150));
  }
}

}  // namespace

// Takes its own reference; the caller keeps and must release the one it passed in.
SidecarChild::SidecarChild(GSubprocess* process)
    : process_(G_SUBPROCESS(g_object_ref(process))) {
  const char* id = g_subprocess_get_identifier(process_);
  pid_ = id ? static_cast<pid_t>(std::atoi(id)) : 0;
}

// Closes the child's standard input and drops the reference. Neither step kills the process.
SidecarChild::~SidecarChild() {
  if (GOutputStream* in = g_subprocess_get_stdin_pipe(process_))
    g_output_stream_close(in, nullptr, nullptr);
  g_object_unref(process_);
}

// Blocks until the pipe has taken all bytes. A missing pipe leaves err null, hence the fixed text
// for that case.
bool SidecarChild::write(const std::string& bytes, std::string* error) {
  ignore_sigpipe_once();
  GOutputStream* in = g_subprocess_get_stdin_pipe(process_);
  GError* err = nullptr;
  gsize written = 0;
  if (!in || !g_output_stream_write_all(in, bytes.data(), bytes.size(), &written, nullptr, &err) ||
      !g_output_stream_flush(in, nullptr, &err)) {
    if (error) *error = err ? err->message : "the standard input is closed";
    if (err) g_error_free(err);
    return false;
  }
  return true;
}

std::shared_ptr<SidecarSlot> sidecar_slot() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  return g_slot;
}

void register_sidecar_slot() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  // A second call keeps the existing slot and with it the handle of a running child.
  if (!g_slot) g_slot = std::make_shared<SidecarSlot>();
}

void unregister_sidecar_slot_for_tests() {
  std::lock_guard<std::mutex> lock(g_registry_mutex);
  g_slot.reset();
}

// An empty writer brings back standard output and standard error.
void set_console_writer(ConsoleWriter writer) {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  g_console = std::move(writer);
}

void console_line(bool to_stderr, const std::string& line) {
  std::lock_guard<std::mutex> lock(g_console_mutex);
  if (g_console) {
    g_console(to_stderr, line);
    return;
  }
  std::ostream& os = to_stderr ? std::cerr : std::cout;
  os << line << '\n';
  os.flush();
}

// Pieces keep their terminator, and a line feed anywhere ahead wins over an earlier carriage
// return: "a\rb\nc\rd" gives "a\rb\n", then "c\r", and "d" waits in the buffer for the next call.
void LineSplitter::feed(const char* data, std::size_t n,
                        const std::function<void(std::string)>& line) {
  buffer_.append(data, n);
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = buffer_.find('\n', start);
    std::size_t end;
    if (lf != std::string::npos) {
      end = lf;
    } else {
      std::size_t cr = buffer_.find('\r', start);
      if (cr == std::string::npos) break;
      end = cr;
    }
    line(buffer_.substr(start, end + 1 - start));
    start = end + 1;
  }
  buffer_.erase(0, start);
}

void LineSplitter::finish(const std::function<void(std::string)>& line) {
  if (!buffer_.empty()) line(std::move(buffer_));
  // A moved-from string has no specified content, so it is cleared explicitly.
  buffer_.clear();
}

// Invalid bytes become U+FFFD, since the text goes on as JSON, which needs valid UTF-8. It works
// on whole pieces, so a character split between two reads is already joined.
std::string decode_service_line(const std::string& bytes) {
  gchar* valid = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
  std::string out(valid);
  g_free(valid);
  return out;
}

// No value means success, including the case where a child is already held; otherwise the text
// says why nothing is being monitored.
std::optional<std::string> spawn_and_monitor_sidecar(AppHandle& app,
                                                     const SupervisorOptions& options) {
  ignore_sigpipe_once();
  if (auto slot = sidecar_slot()) {
    std::lock_guard<std::mutex> lock(slot->mutex);
    if (slot->child) {
      console_line(false, "[hostkit] Sidecar is already running. Skipping spawn.");
      return std::nullopt;
    }
  }
  const std::uint16_t port = options.port;
  if (is_local_port_occupied(port)) free_port(app, port, options);
  // Tested anew because the holder may have been left alone, or may not have gone within the wait.
  if (is_local_port_occupied(port)) {
    std::string text = "[hostkit] Port " + std::to_string(port) +
                       " is still occupied after cleanup. Refusing to reuse a stale sidecar process.";
    report(app, text);
    return text;
  }

  console_line(false, "[hostkit] Launching sidecar binary: postwarden");
  std::string dir = options.program_dir;
  if (dir.empty()) {
    auto own = paths::resource_dir();
    if (!own) return std::string("the folder of the running program could not be determined");
    dir = *own;
  }
  GSubprocessLauncher* launcher = g_subprocess_launcher_new(static_cast<GSubprocessFlags>(
      G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE |
      G_SUBPROCESS_FLAGS_STDERR_PIPE));
  if (auto data = sidecar_runtime_data_dir())
    g_subprocess_launcher_setenv(launcher, "OSTRAFEN_DATA_DIR", data->c_str(), TRUE);
  std::string resources = options.resource_dir;
  if (resources.empty()) resources = paths::resource_dir().value_or("");
  if (!resources.empty()) {
    // The first file found wins. With neither present, both variables stay as the shell inherited
    // them.
    for (const std::string& candidate :
         {resources + "/sidecar.production.env", resources + "/resources/sidecar.production.env"}) {
      if (!is_regular_file(candidate)) continue;
      console_line(false, "[hostkit] Using bundled production sidecar env: " + candidate);
      g_subprocess_launcher_setenv(launcher, "OSTRAFEN_ENV", "production", TRUE);
      g_subprocess_launcher_setenv(launcher, "OSTRAFEN_ENV_FILE", candidate.c_str(), TRUE);
      break;
    }
  }
  std::string program = dir + "/postwarden";
  const gchar* argv[] = {program.c_str(), nullptr};
  GError* err = nullptr;
  GSubprocess* process = g_subprocess_launcher_spawnv(launcher, argv, &err);
  g_object_unref(launcher);
  if (!process) {
    std::string text = err ? err->message : "the service could not be started";
    if (err) g_error_free(err);
    return text;
  }

  auto slot = sidecar_slot();
  if (!slot) {
    // The handle goes; the child is not stopped.
    SidecarChild dropped(process);
    g_object_unref(process);
    return std::string("Failed to access app state");
  }
  {
    // Stored before monitoring starts, so that the End item of a child that exits at once finds
    // its handle here and clears it.
    std::lock_guard<std::mutex> lock(slot->mutex);
    slot->child = std::make_unique<SidecarChild>(process);
  }
  start_monitor(app, slot, process);
  // Releases the reference from the spawn; the slot's handle and the monitor thread hold their
  // own.
  g_object_unref(process);
  return std::nullopt;
}

// Leaves the handle in the slot, unlike the shutdown command, and ignores a failed write.
void write_shutdown_line_at_exit() {
  auto slot = sidecar_slot();
  if (!slot) return;
  std::lock_guard<std::mutex> lock(slot->mutex);
  if (!slot->child) return;
  slot->child->write(kServiceShutdownLine, nullptr);
  console_line(false, "[hostkit] Sidecar closed.");
}

}  // namespace ostrafen
