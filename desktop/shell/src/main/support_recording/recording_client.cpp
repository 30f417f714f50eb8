/*
 * Runs the recorder program as a child process and carries out the start, stop and status
 * commands. Start settles the program, output file and window number first, then spawns the child
 * with three pipes, hands the pipe ends to reader threads and the input writer, stores the session
 * in the shared slot and starts the exit watcher. Stop only sends a line to the child's input; the
 * session stays until the exit watcher or the status command sees that the process has ended. Both
 * compare the start time before clearing, so that they do not remove a later session.
 */
#include "support_recording/recording_client.h"

#include <fcntl.h>
#include <gdk/gdkx.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include "app_handle.h"
#include "app_menu.h"
#include "log_files.h"
#include "paths.h"
#include "support_recording/recorder_threads.h"
#include "support_recording/records.h"
#include "support_recording/session.h"

extern char** environ;

namespace ostrafen {

namespace {

constexpr const char* kNoSlot = "Support recorder state is not available.";

// stat follows symbolic links, so a link to a regular file counts, while a folder of that name
// does not.
bool is_regular_file(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> executable_dir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return std::nullopt;
  // readlink writes no terminating NUL, so the returned length decides where the path ends.
  std::string exe(buf, static_cast<std::size_t>(n));
  auto slash = exe.rfind('/');
  if (slash == std::string::npos) return std::nullopt;
  // For "/app" the slash is at 0 and an empty substring would no longer name the root.
  return slash == 0 ? std::string("/") : exe.substr(0, slash);
}

// Resetting to -1 makes a second call on the same variable do nothing, which the Pipes destructor
// relies on.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// Closes whatever ends are left on each way out of the start command. An end handed to another
// owner must be set to -1 here, or it would be closed twice.
struct Pipes {
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  ~Pipes() {
    for (int* p : {in, out, err}) {
      close_fd(p[0]);
      close_fd(p[1]);
    }
  }
};

// Starts `program` with two arguments and three new pipes; the pid or errno.
int spawn_recorder(const std::string& program, const std::string& output, const std::string& window,
                   Pipes& pipes, pid_t* pid) {
  // The close-on-exec flag keeps the original descriptors out of the recorder; the copies made by
  // dup2 do not carry it. Otherwise the recorder would hold the write end of its own input and
  // never see it end.
  if (::pipe2(pipes.in, O_CLOEXEC) != 0 || ::pipe2(pipes.out, O_CLOEXEC) != 0 ||
      ::pipe2(pipes.err, O_CLOEXEC) != 0)
    return errno;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes.in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err[1], 2);
  // The shell ignores SIGPIPE; the recorder starts with the default.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t defaults, none;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // The signal mask is inherited from the calling thread, so an empty one is set explicitly.
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attributes, &defaults);
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  // posix_spawn wants mutable argument strings, hence the copies, which live until the call
  // returns.
  std::string argv0 = program, a1 = output, a2 = window;
  char* argv[] = {argv0.data(), a1.data(), a2.data(), nullptr};
  // The error number is the return value; errno is not the place to look for it.
  int rc = ::posix_spawn(pid, program.c_str(), &actions, &attributes, argv, environ);
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here, whether or not the spawn worked. While this process held the
  // write ends of out and err, the reader threads would never reach the end of their pipes.
  close_fd(pipes.in[0]);
  close_fd(pipes.out[1]);
  close_fd(pipes.err[1]);
  return rc;
}

}  // namespace

std::string os_error_text(int err) {
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

// Tries the folder itself first and climbs only when a parent is missing. For "/d/a/b" with "a"
// missing, the first mkdir gives ENOENT, the call for "/d/a" creates the parent and the second
// mkdir creates "b".
int make_folders(const std::string& path) {
  if (path.empty()) return ENOENT;
  if (::mkdir(path.c_str(), 0777) == 0) return 0;
  int err = errno;
  struct stat st{};
  if (err == ENOENT) {
    // Parents first, then this folder again.
    auto end = path.find_last_not_of('/');
    // Trailing slashes are skipped before the parent is cut off: in "a/b/" end is 2 and slash is
    // 1, so the parent is "a".
    auto slash = end == std::string::npos ? std::string::npos : path.rfind('/', end);
    if (slash != std::string::npos && slash > 0) {
      if (int e = make_folders(path.substr(0, slash))) return e;
      if (::mkdir(path.c_str(), 0777) == 0) return 0;
      err = errno;
    }
  }
  // A folder that already exists, or that another process made in between, is a success. For a
  // regular file of that name, the saved errno of mkdir is returned.
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return err;
}

// An empty folder yields the bare name, not a path below the root.
std::string join_path(const std::string& folder, const std::string& name) {
  if (folder.empty() || folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

WindowNumber native_window_number(GtkWindow* window) {
  GtkWidget* toplevel = window ? gtk_widget_get_toplevel(GTK_WIDGET(window)) : nullptr;
  // The native window exists only once the widget is realized; before that the look-up ends in an
  // error text.
  GdkWindow* native = toplevel ? gtk_widget_get_window(toplevel) : nullptr;
  if (!native) return std::string("The window has no native window handle.");
  // An XID exists only on the X11 backend, so the check must come before the macro below.
  if (!GDK_IS_X11_WINDOW(native)) return std::string("Could not resolve the macOS windowNumber selector.");
  return static_cast<std::int64_t>(GDK_WINDOW_XID(native));
}

std::vector<std::string> default_recorder_candidates() {
  std::vector<std::string> c;
  // A folder that cannot be determined drops its two entries; the others keep their order.
  if (auto res = paths::resource_dir()) {
    c.push_back(join_path(*res, kRecorderProgram));
    c.push_back(join_path(join_path(*res, "resources"), kRecorderProgram));
  }
  if (auto exe = executable_dir()) {
    c.push_back(join_path(*exe, kRecorderProgram));
    c.push_back(join_path(join_path(*exe, "../Resources"), kRecorderProgram));
  }
  return c;
}

CommandResult start_support_recording(AppHandle& app,
                                      const std::function<WindowNumber()>& window_number,
                                      const RecordingStartOptions& options) {
  SharedSlot slot = support_recording_slot();
  if (!slot) return CommandResult::failure(kNoSlot);
  {
    PoisonMutex::Guard guard(slot->mutex);
    if (guard.poisoned()) return CommandResult::failure("Could not check the support recorder state.");
    if (slot->session) return CommandResult::failure("A support recording is already in progress.");
  }

  std::string program;
  // The first regular file wins, so the order of the candidates is their priority.
  for (const auto& candidate : options.candidates) {
    if (is_regular_file(candidate)) {
      program = candidate;
      break;
    }
  }
  if (program.empty())
    return CommandResult::failure("Could not find the built-in support recorder helper inside the app.");

  auto downloads = options.downloads_dir ? options.downloads_dir() : paths::download_dir();
  if (!downloads) return CommandResult::failure("Could not find the Downloads folder: unknown path");
  if (int err = make_folders(*downloads))
    return CommandResult::failure("Could not create the Downloads folder " + lossy_text(*downloads) +
                                  ": " + os_error_text(err));

  auto now = [&] { return options.clock_ms ? options.clock_ms() : unix_millis_now(); };
  const std::string name = "Ostrafen-support-recording-" + std::to_string(now()) + ".mp4";
  const std::string output_path = join_path(*downloads, name);
  auto file_name = file_name_text(output_path);
  if (!file_name) return CommandResult::failure("Could not determine the support recording file name.");

  // Asked before anything is spawned, so a failed look-up leaves no process or pipe to undo.
  WindowNumber number = window_number();
  if (auto* error = std::get_if<std::string>(&number)) return CommandResult::failure(*error);
  const std::string window = std::to_string(std::get<std::int64_t>(number));

  append_log_line(app, kSupportRecordingLog,
                  "start helper=" + lossy_text(program) + " window_id=" + window +
                      " output=" + lossy_text(output_path));

  Pipes pipes;
  pid_t pid = -1;
  if (int rc = spawn_recorder(program, output_path, window, pipes, &pid))
    return CommandResult::failure("Could not start the support recorder helper: " + os_error_text(rc));

  auto child = std::make_shared<Locked<RecorderChild>>(RecorderChild(pid));
  auto input = std::make_shared<Locked<std::unique_ptr<RecorderStdin>>>(
      std::make_unique<RecorderStdin>(pipes.in[1]));
  // The writer now owns this end; Pipes must not close it too.
  pipes.in[1] = -1;
  // The clock is read again after the spawn, so this value can differ from the number in the file
  // name. It serves as the identity of the session.
  const std::uint64_t started_at_ms = now();
  auto terminal_event_seen = std::make_shared<std::atomic<bool>>(false);

  AppHandle* handle = &app;
  try {
    // The descriptor is copied for the thread, and Pipes gives it up only once the thread has
    // started. If the constructor throws, Pipes still owns the end and closes it.
    int out = pipes.out[0];
    std::thread([handle, terminal_event_seen, out] {
      read_support_recorder_stdout(*handle, terminal_event_seen, out);
    }).detach();
    pipes.out[0] = -1;
    int err = pipes.err[0];
    std::thread([handle, err] { read_support_recorder_stderr(*handle, err); }).detach();
    pipes.err[0] = -1;
  } catch (const std::system_error& e) {
    // Nothing would watch the recorder: closing its input stops it.
    return CommandResult::failure(std::string("Could not start the support recorder helper: ") + e.what());
  }

  {
    PoisonMutex::Guard guard(slot->mutex);
    if (guard.poisoned()) return CommandResult::failure("Could not update the support recorder state.");
    // The child is shared with the exit watcher and the input with the stop command, so both stay
    // valid for them after the session is reset.
    slot->session = SupportRecordingSession{started_at_ms, output_path, child, input};
  }
  update_support_recording_menu_item(app, true);

  // Started last on purpose. With a recorder that exits at once, an earlier watcher would find no
  // session to clear, and the dead one would then be stored; its menu update could also be
  // overtaken by the one above.
  ExitWatch watch{slot, started_at_ms, output_path, child, terminal_event_seen};
  try {
    spawn_support_recording_wait_monitor(app, std::move(watch));
  } catch (const std::system_error&) {
    // The status command still notices the exit and clears the session.
  }

  SupportRecordingResult result{lossy_text(*downloads), *file_name, lossy_text(output_path)};
  return CommandResult::success(to_ordered_json(result));
}

CommandResult stop_support_recording(AppHandle& app) {
  SharedSlot slot = support_recording_slot();
  if (!slot) return CommandResult::failure(kNoSlot);
  std::string output_path;
  SharedStdin input;
  {
    // Only the path and the shared input are copied under the lock, so the event and the write,
    // which may block, run without holding up the other users of the slot.
    PoisonMutex::Guard guard(slot->mutex);
    if (guard.poisoned()) return CommandResult::failure("Could not read the support recorder state.");
    if (!slot->session) return CommandResult::failure("Support recording is not currently running.");
    output_path = slot->session->output_path;
    input = slot->session->child_stdin;
  }
  emit_support_recording_status(
      app, {"stopping", lossy_text(output_path), file_name_text(output_path), std::nullopt});
  PoisonMutex::Guard guard(input->mutex);
  if (guard.poisoned() || !input->value)
    return CommandResult::failure("Could not control the support recorder process.");
  std::string error;
  // The recorder ends by itself after this line; success means that the request was written, not
  // that the recording is finished.
  if (!input->value->write_all("stop\n", &error))
    return CommandResult::failure("Could not stop the support recording: " + error);
  return CommandResult::success();
}

CommandResult support_recording_status(AppHandle& app) {
  SharedSlot slot = support_recording_slot();
  if (!slot) return CommandResult::failure(kNoSlot);
  SupportRecordingStateResult idle;
  std::uint64_t finished_at = 0;
  {
    PoisonMutex::Guard guard(slot->mutex);
    if (guard.poisoned()) return CommandResult::failure("Could not read the support recorder state.");
    if (!slot->session) {
      update_support_recording_menu_item(app, false);
      return CommandResult::success(to_ordered_json(idle));
    }
    std::optional<int> status;
    {
      // Taken while the slot is locked. The exit watcher holds these two locks one after the
      // other, never together, so the order cannot deadlock with it.
      PoisonMutex::Guard child_guard(slot->session->child->mutex);
      if (child_guard.poisoned())
        return CommandResult::failure("Could not inspect the support recorder process.");
      std::string error;
      if (!slot->session->child->value.try_wait(&status, &error))
        return CommandResult::failure("Could not inspect the support recorder process status: " + error);
    }
    // No status means that the process still runs.
    if (!status) {
      update_support_recording_menu_item(app, true);
      const std::string& path = slot->session->output_path;
      return CommandResult::success(
          to_ordered_json(SupportRecordingStateResult{true, lossy_text(path), file_name_text(path)}));
    }
    // Remembered across the gap between the two locks, to recognize the session when the slot is
    // locked again.
    finished_at = slot->session->started_at_ms;
  }
  {
    PoisonMutex::Guard guard(slot->mutex);
    if (guard.poisoned())
      return CommandResult::failure("Could not clear the finished support recorder state.");
    // The exit watcher may have cleared it in between.
    if (slot->session && slot->session->started_at_ms == finished_at) slot->session.reset();
  }
  update_support_recording_menu_item(app, false);
  return CommandResult::success(to_ordered_json(idle));
}

}  // namespace ostrafen
